// The command line, end to end: what each option prints on both streams,
// its exit status, and that the options which only tell something leave
// every file as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::Outcome;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kBanner;

const std::string kUsage =
    "Usage: prunetail [OPTION]...\r\n"
    "Hold the log files listed in Prunetal.CFG within their size limits: a file\r\n"
    "over its limit keeps only its newest whole lines, behind a one-line cut notice.\r\n"
    "Prunetal.CFG is read from the current directory; its lines that look like\r\n"
    "mistakes are told on standard error. Sizes are in KB, or 100K, 10M, 1G, 1T.\r\n"
    "\r\n"
    "  -n, --dry-run          show what a run would do, and change nothing\r\n"
    "  -v, --verbose          give the reason for every error line on standard error,\r\n"
    "                           also for a file that is missing\r\n"
    "  -w, --watch            stay, and cut each file as soon as it grows past its\r\n"
    "                           limit, until SIGTERM; SIGHUP rereads Prunetal.CFG\r\n"
    "  -C, --directory=DIR    change to DIR first, and read Prunetal.CFG there\r\n"
    "  -c, --config=FILE      read FILE in place of Prunetal.CFG, in FILE's directory\r\n"
    "      --journal          no report on standard output, but one plain line for\r\n"
    "                           each file cut (for the systemd journal)\r\n"
    "  -h, --help             show this help and exit\r\n"
    "  -V, --version          show the version and exit\r\n"
    "\r\n"
    "Exit status: 0 when every file over its limit was cut (a missing file is no\r\n"
    "failure); 1 when one was left uncut by an error or a refusal, or is there but\r\n"
    "could not be opened; 2 for a usage error; 255 when Prunetal.CFG could not be\r\n"
    "read.\r\n"
    "\r\n"
    "Full documentation: man prunetail\r\n";

const std::string kVersion =
    "prunetail 1.0\r\n"
    "Copyright (C) 2026 The Prunetail Authors\r\n";

std::string Unrecognized(const std::string& arg) {
  return "prunetail: unrecognized option '" + arg + "'\nTry 'prunetail --help'.\n";
}

// A usage error as getopt_long words it.
std::string Usage(const std::string& problem) {
  return "prunetail: " + problem + "\nTry 'prunetail --help'.\n";
}

const std::string kWatchDryRun = Usage("options '--watch' and '--dry-run' cannot be used together");

const std::string kNoConfig =
    kBanner +
    "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder As \"EXE\" \r\n"
    "\r\nPress 'Return' Key!\r\n";

// Every name in `dir` with its bytes (those of regular files only: a FIFO
// is never opened).
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : testutil::ListDir(dir)) {
    std::string path = dir;
    path.append("/").append(name);
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
    files.emplace_back(name, regular ? ReadFile(path).value_or("<gone>") : "<not a file>");
  }
  return files;
}

Outcome RunIn(const std::string& dir, const std::vector<std::string>& args,
              const std::string& input = "/dev/null") {
  return testutil::RunBinary(PRUNETAIL_BINARY, dir, args, input);
}

const std::string kConfig = "Log act.log 1\nCut a.log 1\nCut gone.log 1\n";
// What a run prints on that configuration, a.log being 3000 bytes: 880 of
// them kept behind the 104 bytes of the notice and the empty line.
const std::string kCutLines =
    "Cutting \"a.log\" Maximum Size - 1024 Current Size - 3000\r\n"
    "New File Size - 984\r\n"
    "Error Can't Open \"gone.log\"\r\n";
const std::string kRun = kBanner + kCutLines + "\r\nPrunetail Cut One File In This Session\r\n";
// The dry run keeps no activity log, but foresees the one the real run
// creates: within its limit, it shows nothing.
const std::string kDryRun = kRun + "Prunetail Changed Nothing In This Dry Run\r\n";
const std::string kGoneReason = "prunetail: gone.log: No such file or directory\n";
// Stands for the line that says where Prunetal.CFG was looked for.
const std::string kNoConfigLine = "<no Prunetal.CFG here>";

// Every option, short and long, with and without a configuration: the bytes
// of both streams, the status, and for all but a real run, that nothing
// changed.
TEST(CommandLine, EachOptionWithAndWithoutAConfiguration) {
  struct Both {
    int status;
    std::string out;
    std::string err;
  };
  struct Case {
    std::vector<std::string> args;
    Both with;     // a configuration and a file to cut are there
    Both without;  // an empty directory
    bool changes = false;
  };
  const Both noConfig{255, kNoConfig, kNoConfigLine};
  const Both help{0, kUsage, ""};
  const Both version{0, kVersion, ""};
  const Both dry{0, kDryRun, ""};
  // -v names the way of each cut.
  const std::string byCopy = "prunetail: a.log: cut by copy\n";
  const Both verbose{0, kRun, byCopy + kGoneReason};
  const Both& verboseNoConfig = noConfig;
  auto usage = [](const std::string& err) { return Both{2, "", err}; };
  const std::vector<Case> cases = {
      {{}, {0, kRun, ""}, noConfig, true},
      {{"-h"}, help, help},
      {{"--help"}, help, help},
      {{"-V"}, version, version},
      {{"--version"}, version, version},
      {{"-n"}, dry, noConfig},
      {{"--dry-run"}, dry, noConfig},
      {{"-v"}, verbose, verboseNoConfig, true},
      {{"--verbose"}, verbose, verboseNoConfig, true},
      {{"-nv"}, {0, kDryRun, byCopy + kGoneReason}, verboseNoConfig},
      {{"--dry"}, dry, noConfig},
      {{"--verb"}, verbose, verboseNoConfig, true},
      {{"-x"}, usage(Usage("invalid option -- 'x'")), usage(Usage("invalid option -- 'x'"))},
      {{"-nw"}, usage(kWatchDryRun), usage(kWatchDryRun)},
      {{"--bogus"}, usage(Unrecognized("--bogus")), usage(Unrecognized("--bogus"))},
      {{"--ver"},
       usage(Usage("option '--ver' is ambiguous; possibilities: '--version' '--verbose'")),
       usage(Usage("option '--ver' is ambiguous; possibilities: '--version' '--verbose'"))},
      {{"-"}, usage(Unrecognized("-")), usage(Unrecognized("-"))},
      {{"--help=x"},
       usage(Usage("option '--help' doesn't allow an argument")),
       usage(Usage("option '--help' doesn't allow an argument"))},
      {{"--help", "-x"},
       usage(Usage("invalid option -- 'x'")),
       usage(Usage("invalid option -- 'x'"))},
      {{"-C"},
       usage("prunetail: option requires an argument -- 'C'\nTry 'prunetail --help'.\n"),
       usage("prunetail: option requires an argument -- 'C'\nTry 'prunetail --help'.\n")},
      {{"--directory"},
       usage("prunetail: option '--directory' requires an argument\nTry 'prunetail --help'.\n"),
       usage("prunetail: option '--directory' requires an argument\nTry 'prunetail --help'.\n")},
      {{"-C", "missing"},
       usage("prunetail: cannot change to 'missing': No such file or directory\n"),
       usage("prunetail: cannot change to 'missing': No such file or directory\n")},
  };
  for (const bool withConfig : {false, true}) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      SCOPED_TRACE(line + (withConfig ? "with a configuration" : "without one"));
      testutil::TempDir dir;
      if (withConfig) {
        WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
        WriteFile(dir / "Prunetal.CFG", kConfig);
      }
      const auto before = Snapshot(dir.path());
      const Outcome run = RunIn(dir.path(), c.args);
      const Both& expected = withConfig ? c.with : c.without;
      EXPECT_EQ(run.status, expected.status);
      EXPECT_EQ(run.out, expected.out);
      std::string err = expected.err;
      if (err == kNoConfigLine) {
        err = "prunetail: no Prunetal.CFG in " + std::filesystem::canonical(dir.path()).string() +
              " (use -C DIR, for example -C /etc/prunetail)\n";
      }
      EXPECT_EQ(run.err, err);
      if (!(withConfig && c.changes)) {
        EXPECT_EQ(Snapshot(dir.path()), before);
      }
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

// -c runs the file it names as a run in that file's directory runs its
// Prunetal.CFG, with every relative path counted from there; lint lines
// name it as it is named there.
TEST(CommandLine, ConfigOptionReadsThatFileInItsDirectory) {
  const std::string cfg = "Log act.log 1\nCut a.log 1\nCut gone.log 1\nDfault 1\n";
  testutil::TempDir here;
  WriteFile(here / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(here / "Prunetal.CFG", cfg);
  const Outcome plain = RunIn(here.path(), {});
  ASSERT_EQ(plain.err, "prunetail: Prunetal.CFG:4: 'Dfault' is no keyword; the line is ignored\n");
  testutil::TempDir top;
  const std::string there = top / "there";
  std::filesystem::create_directory(there);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", there + "/other.cfg"},
                                               {"--config=" + there + "/other.cfg"},
                                               {"-C", top.path(), "--conf", "there/other.cfg"}}) {
    SCOPED_TRACE(args.back());
    WriteFile(there + "/a.log", testutil::NumberedLines(300, 10));
    WriteFile(there + "/other.cfg", cfg);
    std::filesystem::remove(there + "/act.log");
    testutil::TempDir start;
    const Outcome run = RunIn(start.path(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, "prunetail: other.cfg:4: 'Dfault' is no keyword; the line is ignored\n");
    EXPECT_EQ(ReadFile(there + "/a.log"), ReadFile(here / "a.log"));
    EXPECT_TRUE(testutil::Exists(there + "/act.log"));
    EXPECT_TRUE(testutil::ListDir(start.path()).empty());
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  testutil::TempDir start;
  const std::string canonical = std::filesystem::canonical(start.path()).string();
  const std::vector<Case> cases = {
      {{"-c", "none.cfg"},
       255,
       kBanner + "Could'nt Open \"none.cfg\",Please Check Its In The Same Folder As \"EXE\" \r\n"
                 "\r\nPress 'Return' Key!\r\n",
       "prunetail: none.cfg in " + canonical + ": No such file or directory\n"},
      {{"-c", "gone/x.cfg"},
       2,
       "",
       "prunetail: cannot change to 'gone': No such file or directory\n"},
      {{"-c", "there/"}, 2, "", Usage("option '--config' names no file: 'there/'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome run = RunIn(start.path(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The activity log's lines without their time stamps.
std::string Unstamped(const std::string& log) {
  std::string lines;
  size_t begin = 0;
  while (begin < log.size()) {
    const size_t end = log.find('\n', begin);
    const std::string line = log.substr(begin, end == std::string::npos ? end : end - begin + 1);
    lines += line.substr(0, 1) + line.substr(std::min<size_t>(line.size(), 25));
    begin = end == std::string::npos ? log.size() : end + 1;
  }
  return lines;
}

// --journal: nothing of the console record, the activity log as ever, one
// plain line on standard output for each file cut, and standard error as
// in a run without it: one line for each problem, none for a missing log.
TEST(CommandLine, JournalGetsOnePlainLineForEachCutAndEachProblem) {
  const std::string cfg =
      "Log act.log 1\nCut $$$-!!!.%%% 1\nCut a.log 1\nCut gone.log 1\nCut b.log 100\nDfault\n";
  const std::string problems =
      "prunetail: Prunetal.CFG:6: 'Dfault' is no keyword; the line is ignored\n"
      "prunetail: $$$-!!!.%%%: it is the temporary file\n";
  const std::string cut =
      "prunetail: a.log: cut by copy from 3000 to 984 bytes (limit 1024 bytes)\n";
  testutil::TempDir plainDir, journalDir;
  for (const auto* dir : {&plainDir, &journalDir}) {
    WriteFile(*dir / "a.log", testutil::NumberedLines(300, 10));
    WriteFile(*dir / "b.log", testutil::NumberedLines(300, 10));
    WriteFile(*dir / "$$$-!!!.%%%", testutil::NumberedLines(300, 10));
    WriteFile(*dir / "Prunetal.CFG", cfg);
  }
  const Outcome dry = RunIn(journalDir.path(), {"--journal", "-n"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.out,
            "prunetail: a.log: would be cut by copy from 3000 to 984 bytes (limit 1024 "
            "bytes)\n");
  EXPECT_EQ(dry.err, problems);
  const Outcome plain = RunIn(plainDir.path(), {});
  const Outcome journal = RunIn(journalDir.path(), {"--journal"});
  EXPECT_EQ(journal.status, 1);
  EXPECT_EQ(journal.out, cut);
  EXPECT_EQ(journal.err, problems);
  EXPECT_EQ(plain.err, journal.err);
  EXPECT_EQ(plain.status, journal.status);
  EXPECT_NE(plain.out.find("Error Can't Open \"gone.log\"\r\n"), std::string::npos) << plain.out;
  for (const char* name : {"a.log", "b.log"}) {
    EXPECT_EQ(ReadFile(journalDir / name), ReadFile(plainDir / name)) << name;
  }
  const std::string log = ReadFile(journalDir / "act.log").value_or("");
  EXPECT_NE(log.find("Cutting"), std::string::npos) << log;
  EXPECT_EQ(Unstamped(log), Unstamped(ReadFile(plainDir / "act.log").value_or("")));
  // Without a configuration: the reason alone, and no prompt.
  testutil::TempDir empty;
  const Outcome none = RunIn(empty.path(), {"--journal"});
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "prunetail: no Prunetal.CFG in " +
                          std::filesystem::canonical(empty.path()).string() +
                          " (use -C DIR, for example -C /etc/prunetail)\n");
}

TEST(CommandLine, ExitStatusTellsWhetherEveryFileOverItsLimitWasCut) {
  struct Case {
    const char* what;
    const char* cfg;
    int status;
    std::string err = "";
  };
  const std::string refused = "prunetail: $$$-!!!.%%%: it is the temporary file\n";
  const std::vector<Case> cases = {
      {"a cut", "Cut a.log 1\n", 0},
      {"within its limit", "Cut a.log 100\n", 0},
      {"a missing file", "Cut gone.log 1\n", 0},
      {"a refusal", "Cut $$$-!!!.%%% 1\nCut a.log 1\n", 1, refused},
      {"a refusal of the activity log's own cut", "Log $$$-!!!.%%% 1\n", 1, refused},
      {"no configuration", nullptr, 255, kNoConfigLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
    WriteFile(dir / "$$$-!!!.%%%", testutil::NumberedLines(300, 10));
    if (c.cfg != nullptr) WriteFile(dir / "Prunetal.CFG", c.cfg);
    const Outcome run = RunIn(dir.path(), {});
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.err == kNoConfigLine) {
      EXPECT_NE(run.err.find("no Prunetal.CFG in"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// A dry run prints what the real run that follows it prints, line for line,
// save its last line, and changes nothing; the new sizes it gives are those
// the cut files then have.
TEST(CommandLine, DryRunShowsTheRunThatFollows) {
  testutil::TempDir dir;
  std::string bareLf;
  for (int i = 1; i <= 200; ++i) bareLf += "line " + std::to_string(i) + (i % 7 ? "\n" : "\n\n");
  WriteFile(dir / "bare.log", bareLf);  // every line end grows by a CR when written
  WriteFile(dir / "crlf.log", testutil::NumberedLines(300, 10) + "\x1a");
  WriteFile(dir / "small.log", "tiny\r\n");
  WriteFile(dir / "$$$-!!!.%%%", "left by a crash\r\n");  // a real run removes it
  WriteFile(dir / "held.log", testutil::NumberedLines(300, 10));
  ASSERT_EQ(symlink("crlf.log", (dir / "link.log").c_str()), 0);
  std::string cfg =
      "StartFromBlank\nCut bare.log 1\nCut crlf.log 1\nCut small.log 1\nCut gone.log 1\n"
      "Cut link.log 1\n";
  // A file another process writes is refused; it can be told only where
  // the file system gives leases.
  const bool leases = testutil::LeasesWork(dir.path());
  if (leases) cfg += "Cut held.log 1\n";
  WriteFile(dir / "Prunetal.CFG", cfg);
  const int writer = open((dir / "held.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  const auto before = Snapshot(dir.path());
  const Outcome dry = RunIn(dir.path(), {"-n"});
  EXPECT_EQ(Snapshot(dir.path()), before);
  const Outcome real = RunIn(dir.path(), {});
  close(writer);

  EXPECT_EQ(dry.out, real.out + "Prunetail Changed Nothing In This Dry Run\r\n");
  EXPECT_EQ(dry.status, real.status);
  // The link is refused, and so is the file written (where that is seen):
  // every writer appends, but a block and the notice would not fit.
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, real.err);
  // (Why the written file is refused depends on whether every process can
  // be looked at, which a test run outside a pid namespace of its own may
  // not: only the line's start is compared.)
  const std::string link = "prunetail: link.log: is a symbolic link\n";
  EXPECT_EQ(dry.err.substr(0, link.size()), link);
  EXPECT_EQ(dry.err.substr(link.size(), 21), leases ? "prunetail: held.log: " : "");
  EXPECT_EQ(std::count(dry.err.begin(), dry.err.end(), '\n'), leases ? 2 : 1) << dry.err;
  for (const char* name : {"bare.log", "crlf.log"}) {
    SCOPED_TRACE(name);
    const std::string cut = ReadFile(dir / name).value_or("");
    EXPECT_NE(cut, "");
    EXPECT_NE(dry.out.find("New File Size - " + std::to_string(cut.size()) + "\r\n"),
              std::string::npos)
        << dry.out;
  }
  for (const char* line : {"Error Can't Open \"gone.log\"\r\n", "Error Can't Open \"link.log\"\r\n",
                           "Prunetail Cut 2 Files In This Session\r\n"}) {
    EXPECT_NE(dry.out.find(line), std::string::npos) << line;
  }
  if (leases) {
    EXPECT_NE(dry.out.find("Error Can't Cut \"held.log\",It Is Open For Writing!\r\n"),
              std::string::npos);
  }
}

// The configuration lines that look like mistakes, told by every run.
TEST(CommandLine, EveryRunTellsOfDoubtfulConfigurationLines) {
  testutil::TempDir dir;
  WriteFile(dir / "Prunetal.CFG",
            "; every line below reads, but not as meant\r\n"
            "Dfault 100\r\n"
            "Cut a.log 1Mb2\r\n"
            "Cut b.log\t100\r\n"
            "Cut c.log 4294967297\r\n"
            "DefaultSize 0\r\n"
            "Cut d.log\r\n");
  const Outcome dry = RunIn(dir.path(), {"--dry-run"});
  EXPECT_EQ(dry.err,
            "prunetail: Prunetal.CFG:2: 'Dfault' is no keyword; the line is ignored\n"
            "prunetail: Prunetal.CFG:3: size '1Mb2' is read as 1 KB\n"
            "prunetail: Prunetal.CFG:4: a tab in the path 'b.log\\t100'; only a space ends a path\n"
            "prunetail: Prunetal.CFG:5: size '4294967297' wraps around to 1 KB\n"
            "prunetail: Prunetal.CFG:6: DefaultSize 0: Cut lines without a size never cut\n");
  EXPECT_EQ(dry.status, 0);
  const Outcome real = RunIn(dir.path(), {});
  EXPECT_EQ(real.err, dry.err);
  EXPECT_EQ(real.status, 0);
  EXPECT_EQ(dry.out, real.out + "Prunetail Changed Nothing In This Dry Run\r\n");
}

// -v adds the reason of every error line on standard error and changes no
// byte of standard output; a dry run meets the same refusals.
TEST(CommandLine, VerboseGivesTheReasonOfEveryErrorLine) {
  constexpr int kNobody = 65534;
  struct Case {
    const char* what;
    std::string cfg;
    std::string line;  // the console's error line
    std::string reason;
    int status;
    int uid = -1;
  };
  const std::vector<Case> cases = {
      {"missing", "Cut gone.log 1\n", "Error Can't Open \"gone.log\"",
       "prunetail: gone.log: No such file or directory", 0},
      {"a loop of links above it", "Cut loop/a.log 1\n", "Error Can't Open \"loop/a.log\"",
       "prunetail: loop/a.log: Too many levels of symbolic links", 1},
      {"a symbolic link", "Cut link.log 1\n", "Error Can't Open \"link.log\"",
       "prunetail: link.log: is a symbolic link", 1},
      {"a FIFO", "Cut fifo 1\n", "Error Can't Open \"fifo\"", "prunetail: fifo: not a regular file",
       1},
      {"the temporary file", "Cut $$$-!!!.%%% 1\n",
       "Error Can't Cut \"$$$-!!!.%%%\",It Is The TEMP File!",
       "prunetail: $$$-!!!.%%%: it is the temporary file", 1},
      {"no permission", "Cut private/a.log 1\n", "Error Can't Open \"private/a.log\"",
       "prunetail: private/a.log: Permission denied", 1, kNobody},
      {"a directory it may not write", "Cut ro/a.log 1\n", "Error Can't Open \"ro/$$$-!!!.%%%\"",
       "prunetail: ro/$$$-!!!.%%%: Permission denied", 1, kNobody},
  };
  bool rowsLeftOut = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid != -1 && geteuid() != 0) {
      rowsLeftOut = true;
      continue;
    }
    testutil::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
    WriteFile(dir / "$$$-!!!.%%%", testutil::NumberedLines(300, 10));
    ASSERT_EQ(symlink("a.log", (dir / "link.log").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    mkfifo((dir / "fifo").c_str(), 0644);
    mkdir((dir / "private").c_str(), 0700);
    WriteFile(dir / "private/a.log", testutil::NumberedLines(300, 10));
    mkdir((dir / "ro").c_str(), 0755);
    WriteFile(dir / "ro/a.log", testutil::NumberedLines(300, 10));
    chmod((dir / "ro/a.log").c_str(), 0644);
    WriteFile(dir / "Prunetal.CFG", c.cfg);
    // A copy of the program that the other user can reach.
    testutil::TempDir bin;
    chmod(bin.path().c_str(), 0755);
    std::filesystem::copy_file(PRUNETAIL_BINARY, bin / "prunetail");
    chmod((bin / "prunetail").c_str(), 0755);
    // The dry run foresees the same refusal, with the same reason.
    const auto before = Snapshot(dir.path());
    const Outcome dry =
        testutil::RunBinary(bin / "prunetail", dir.path(), {"-nv"}, "/dev/null", c.uid);
    EXPECT_EQ(Snapshot(dir.path()), before);
    const Outcome plain =
        testutil::RunBinary(bin / "prunetail", dir.path(), {}, "/dev/null", c.uid);
    const Outcome verbose =
        testutil::RunBinary(bin / "prunetail", dir.path(), {"-v"}, "/dev/null", c.uid);
    EXPECT_EQ(verbose.out, plain.out);
    EXPECT_EQ(dry.out, plain.out + "Prunetail Changed Nothing In This Dry Run\r\n");
    EXPECT_EQ(dry.err, verbose.err);
    EXPECT_EQ(dry.status, c.status);
    EXPECT_NE(verbose.out.find(c.line + "\r\n"), std::string::npos) << verbose.out;
    EXPECT_EQ(verbose.err, c.reason + "\n");
    // A file left unwatched says why on every run; a missing one only with -v.
    EXPECT_EQ(plain.err, c.status == 1 ? verbose.err : "");
    EXPECT_EQ(verbose.status, c.status);
    EXPECT_EQ(plain.status, c.status);
  }
  if (rowsLeftOut) GTEST_SKIP() << "the rows run as another user need root (CI runs as root)";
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
