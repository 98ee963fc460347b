// The command line, end to end: what each option prints on both streams,
// its exit status, and that the options which only tell something leave
// every file as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::Outcome;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kBanner =
    "                              Prunetail  V1.0\r\n"
    "                      Copyright (C) 2026 The Prunetail Authors\r\n\r\n";

const std::string kUsage =
    "Usage: prunetail [OPTION]...\r\n"
    "Hold the log files listed in Prunetal.CFG within their size limits: a file\r\n"
    "over its limit keeps only its newest whole lines, behind a one-line cut notice.\r\n"
    "Prunetal.CFG is read from the current directory.\r\n"
    "\r\n"
    "  -n, --dry-run          show what a run would do, and change nothing; also\r\n"
    "                           tell of configuration lines that look like mistakes\r\n"
    "  -v, --verbose          give the reason for every error line on standard error\r\n"
    "  -C, --directory=DIR    change to DIR first, and read Prunetal.CFG there\r\n"
    "  -h, --help             show this help and exit\r\n"
    "  -V, --version          show the version and exit\r\n"
    "\r\n"
    "Exit status: 0 when every file over its limit was cut; 1 when one was left\r\n"
    "uncut by an error or a refusal; 2 for a usage error; 255 when Prunetal.CFG\r\n"
    "could not be read.\r\n"
    "\r\n"
    "Full documentation: man prunetail\r\n";

const std::string kVersion =
    "prunetail 1.0\r\n"
    "Copyright (C) 2026 The Prunetail Authors\r\n";

std::string Unrecognized(const std::string& arg) {
  return "prunetail: unrecognized option '" + arg + "'\r\nTry 'prunetail --help'.\r\n";
}

const std::string kNoConfig =
    kBanner +
    "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder As \"EXE\" \r\n"
    "\r\nPress 'Return' Key!\r\n";

// Every name in `dir` with its bytes.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : testutil::ListDir(dir)) {
    std::string path = dir;
    path.append("/").append(name);
    files.emplace_back(name, ReadFile(path).value_or("<not a file>"));
  }
  return files;
}

Outcome RunIn(const std::string& dir, const std::vector<std::string>& args,
              const std::string& input = "/dev/null") {
  return testutil::RunBinary(PRUNETAIL_BINARY, dir, args, input);
}

// Options that only tell something, and usage errors: the same bytes and
// status whether or not a configuration is there, and nothing changes.
TEST(CommandLine, OptionsThatOnlyTellChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-V"}, 0, kVersion, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"-x"}, 2, "", Unrecognized("-x")},
      {{"--bogus"}, 2, "", Unrecognized("--bogus")},
      {{"-"}, 2, "", Unrecognized("-")},
      {{"--help=x"}, 2, "", Unrecognized("--help=x")},
      {{"--help", "-x"}, 2, "", Unrecognized("-x")},
      {{"--dry"}, 2, "", Unrecognized("--dry")},
      {{"-C"},
       2,
       "",
       "prunetail: option requires an argument -- 'C'\r\nTry 'prunetail --help'.\r\n"},
      {{"--directory"},
       2,
       "",
       "prunetail: option '--directory' requires an argument\r\nTry 'prunetail --help'.\r\n"},
      {{"-C", "missing"},
       2,
       "",
       "prunetail: cannot change to 'missing': No such file or directory\r\n"},
  };
  for (const bool withConfig : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + (withConfig ? " with a configuration" : " without one"));
      testutil::TempDir dir;
      if (withConfig) {
        WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
        WriteFile(dir / "Prunetal.CFG", "Log act.log 1\nCut a.log 1\n");
      }
      const auto before = Snapshot(dir.path());
      const Outcome run = RunIn(dir.path(), c.args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

// -C runs exactly as a run started in that directory, and leaves the
// directory it was started in alone.
TEST(CommandLine, DirectoryOptionRunsThere) {
  for (const std::string form : {"-C", "-CDIR", "--directory=DIR", "--directory"}) {
    SCOPED_TRACE(form);
    testutil::TempDir here, there, start;
    for (const auto* dir : {&here, &there}) {
      WriteFile(*dir / "a.log", testutil::NumberedLines(300, 10));
      WriteFile(*dir / "Prunetal.CFG", "Cut a.log 1\nCut gone.log 1\n");
    }
    std::vector<std::string> args;
    if (form == "-C" || form == "--directory") {
      args = {form, there.path()};
    } else {
      args = {form.substr(0, form.size() - 3) + there.path()};
    }
    const Outcome plain = RunIn(here.path(), {});
    const Outcome moved = RunIn(start.path(), args);
    EXPECT_EQ(moved.status, 0);
    EXPECT_EQ(moved.out, plain.out);
    EXPECT_EQ(moved.err, "");
    EXPECT_EQ(Snapshot(there.path()), Snapshot(here.path()));
    EXPECT_TRUE(testutil::ListDir(start.path()).empty());
  }
}

TEST(CommandLine, ExitStatusTellsWhetherEveryFileOverItsLimitWasCut) {
  struct Case {
    const char* what;
    const char* cfg;
    int status;
  };
  const std::vector<Case> cases = {
      {"a cut", "Cut a.log 1\n", 0},
      {"within its limit", "Cut a.log 100\n", 0},
      {"a missing file", "Cut gone.log 1\n", 0},
      {"a refusal", "Cut $$$-!!!.%%% 1\nCut a.log 1\n", 1},
      {"a refusal of the activity log's own cut", "Log $$$-!!!.%%% 1\n", 1},
      {"no configuration", nullptr, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
    WriteFile(dir / "$$$-!!!.%%%", testutil::NumberedLines(300, 10));
    if (c.cfg != nullptr) WriteFile(dir / "Prunetal.CFG", c.cfg);
    const Outcome run = RunIn(dir.path(), {});
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// Without a configuration the run reads one character; on a terminal the
// rest of what was typed ahead must not stay queued for the shell.
TEST(CommandLine, ReturnWaitLeavesNothingTypedAheadOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const std::string typed = "qecho LEFTOVER\nsecond line\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The terminal takes the typed lines in a moment of its own.
  int queued = 0;
  for (int i = 0; i < 1000 && queued < static_cast<int>(typed.size()); ++i) {
    ioctl(slave, FIONREAD, &queued);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(queued, static_cast<int>(typed.size()));

  testutil::TempDir dir;
  const Outcome run = RunIn(dir.path(), {}, terminal);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kNoConfig);
  ioctl(slave, FIONREAD, &queued);
  EXPECT_EQ(queued, 0);
  close(slave);
  close(master);
}

}  // namespace
