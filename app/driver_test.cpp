#include "app/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "cutter/cutter.h"
#include "os/calls.h"
#include "tests/guard.h"
#include "tests/testutil.h"
#include "textio/textstream.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kBanner;

// Outlives the single test, so SetUp empties it.
std::vector<std::string> gEvents;

class DriverTest : public testutil::Guarded {
 protected:
  void SetUp() override {
    gEvents.clear();
    // The failure path reads standard input: give it an empty one.
    savedStdin = dup(STDIN_FILENO);
    const int empty = open("/dev/null", O_RDONLY);
    dup2(empty, STDIN_FILENO);
    close(empty);
  }
  void TearDown() override {
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    Guarded::TearDown();
  }
  int Run(const std::string& cfg, app::RunHooks hooks = {}, const app::RunMode& mode = {}) {
    WriteFile("Prunetal.CFG", cfg);
    return app::RunProgram(hooks, mode);
  }
  // A 3000-byte file that a 1 KB limit cuts.
  void Big(const std::string& name) { WriteFile(name, testutil::NumberedLines(300, 10)); }

  int savedStdin = -1;
  testutil::TempDir dir;
  testutil::ScopedChdir inDir{dir.path()};
  testutil::ConsoleCapture console;
};

TEST_F(DriverTest, ClosingCountTakesItsThreeForms) {
  struct Case {
    const char* cfg;
    const char* count;
  };
  const std::vector<Case> cases = {
      {"", "Did'nt Cut Any Files In This Session"},
      {"Cut a.log 1\n", "Cut One File In This Session"},
      {"Cut a.log 1\nCut b.log 1\nCut c.log 1\n", "Cut 3 Files In This Session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    // The round before may have cut these files, so each round starts from full-sized ones.
    Big("a.log");
    Big("b.log");
    Big("c.log");
    // The count adds up over runs in one process; left alone, the third case would follow on from
    // the second and not say 3.
    cutter::CutCount = 0;
    testutil::ConsoleCapture fresh;
    EXPECT_EQ(Run(c.cfg), app::kExitDone);
    const std::string text = fresh.Text();
    EXPECT_EQ(text.substr(0, kBanner.size()), kBanner);
    const std::string tail = std::string("\r\nPrunetail ") + c.count + "\r\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap around
    // to a huge position.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST_F(DriverTest, EntriesInOrderThenTheActivityLogByItsOwnLimit) {
  Big("a.log");
  Big("act.log");
  // The missing file is no failure, so the status stays 0. The second a.log entry finds the file
  // already within its limit, which leaves two cuts: a.log and act.log.
  EXPECT_EQ(Run("Log act.log 1\nCut missing.log 1\nCut a.log 1\nCut a.log 1\n"), 0);
  const std::string text = console.Text();
  const size_t missing = text.find("Error Can't Open \"missing.log\"");
  const size_t a = text.find("Cutting \"a.log\"");
  const size_t log = text.find("Cutting \"act.log\"");
  ASSERT_NE(missing, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(log, std::string::npos);
  EXPECT_LT(missing, a);
  EXPECT_LT(a, log);
  EXPECT_EQ(text.find("Cutting \"a.log\"", a + 1), std::string::npos);  // within its limit now
  EXPECT_NE(text.find("\r\nPrunetail Cut 2 Files In This Session\r\n"), std::string::npos);
}

TEST_F(DriverTest, MissingActivityLogIsReportedAtTheEnd) {
  // No hooks are given, so nothing opens the log during the run; the error comes from the log's
  // own cut at the end. A missing path does not count as left uncut, hence status 0.
  EXPECT_EQ(Run("Log nodir/act.log 1\n"), 0);
  EXPECT_EQ(console.Text(), kBanner +
                                "Error Can't Open \"nodir/act.log\"\r\n"
                                "\r\nPrunetail Did'nt Cut Any Files In This Session\r\n");
}

TEST_F(DriverTest, HooksComeAtTheirPointsOfTheRun) {
  // Static, so that the lambdas below can reach them without capturing.
  static testutil::ConsoleCapture* capture;
  static textio::Stream held;
  capture = &console;
  app::RunHooks hooks;
  hooks.Start = [] {
    // The console size shows that nothing but the banner was printed before Start.
    gEvents.push_back("start, log " + config::LogFileName + ", list " +
                      (config::CutList.First ? "full" : "empty") + ", console " +
                      std::to_string(capture->Text().size()));
    held = fs::OpenForAppending("held.txt");
  };
  // At this point the list is already released, but streams are still open.
  hooks.Finish = [] {
    gEvents.push_back(std::string("finish, list ") + (config::CutList.First ? "full" : "empty") +
                      ", cut " + std::to_string(cutter::CutCount) + ", held " +
                      (textio::IsOpen(*held) ? "open" : "closed"));
  };
  Big("a.log");
  Big("act.log");
  EXPECT_EQ(Run("Log act.log 1\nCut a.log 1\n", hooks), 0);
  EXPECT_EQ(gEvents, (std::vector<std::string>{
                         "start, log act.log, list full, console " + std::to_string(kBanner.size()),
                         "finish, list empty, cut 1, held open"}));
  EXPECT_FALSE(textio::IsOpen(*held));  // closed before the log's own cut
  // Finish saw 1; the log's own cut came after it and makes 2.
  EXPECT_EQ(cutter::CutCount, 2);
  // A static stream would otherwise live on into later tests.
  held.reset();
}

TEST_F(DriverTest, APatternIsExpandedOnceBeforeTheFirstCut) {
  Big("a.log");
  app::RunHooks hooks;
  // Made after the configuration was read: the pattern still finds it.
  hooks.Start = [] { WriteFile("b.log", testutil::NumberedLines(300, 10)); };
  // Made while the pattern's matches are cut: left for the next run.
  cutter::CutHooks cutHooks;
  cutHooks.Cutting = [](const std::string&, int64_t, int64_t) {
    WriteFile("c.log", testutil::NumberedLines(300, 10));
  };
  hooks.cut = cutHooks;
  EXPECT_EQ(Run("Cut *.log 1\n", hooks), 0);
  const std::string text = console.Text();
  EXPECT_NE(text.find("Cutting \"a.log\""), std::string::npos);
  EXPECT_NE(text.find("Cutting \"b.log\""), std::string::npos);
  EXPECT_EQ(text.find("c.log"), std::string::npos);
  EXPECT_EQ(ReadFile("c.log"), testutil::NumberedLines(300, 10));
}

// A file a stat shows within its limit is not opened, where this run's
// rights show it may read it: its owner bits, as rights that cannot be read
// leave them to tell here. Where they do not, its cut opens it, and tells
// when that fails.
TEST_F(DriverTest, AFileWithinItsLimitIsOpenedOnlyWhereTheStatCannotTell) {
  struct Case {
    const char* what;
    size_t size;
    mode_t mode;
    bool opened;
    const char* shows;  // on the console besides the banner and the count
  };
  const Case cases[] = {
      {"within, readable", 1000, 0644, false, ""},
      {"within, not readable by its owner", 1000, 0200, true, "Error Can't Open \"a.log\"\r\n"},
      {"over", 3000, 0644, true, "Cutting \"a.log\""},
  };
  static bool opened;
  for (const bool dryRun : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dryRun ? ", dry run" : ""));
      testutil::ConsoleCapture fresh;
      WriteFile("a.log", std::string(c.size, 'x'));
      ASSERT_EQ(chmod("a.log", c.mode), 0);
      cutter::CutCount = 0;
      os::ResetSys();
      os::SysTable().capget = [](void*, void*) {
        errno = EPERM;
        return -1;
      };
      opened = false;
      os::OnNthCall(
          os::Call::Openat, 1, [] { opened = true; }, os::OnFile("a.log"));
      // What this run may not read, here as anywhere.
      if (c.size < 1024) os::FailNthCall(os::Call::Openat, 1, EACCES, os::OnFile("a.log"));
      const int status = Run("Cut a.log 1\n", {}, {.dryRun = dryRun});
      EXPECT_EQ(opened, c.opened);
      EXPECT_EQ(status, c.opened && c.size < 1024 ? app::kExitUncut : app::kExitDone);
      const std::string text = fresh.Text();
      EXPECT_EQ(text.substr(kBanner.size(), std::string(c.shows).size()), c.shows);
      if (!c.opened) {
        EXPECT_EQ(os::CallCount(os::Call::Fcntl), 0);  // no lease either
      }
    }
  }
}

// A temporary file a crash left beside a file within its limit is found by
// the glance, and the file's cut removes it.
TEST_F(DriverTest, ALeftoverTemporaryFileBesideAFileWithinItsLimitGoes) {
  WriteFile("a.log", "small\r\n");
  WriteFile("$$$-!!!.%%%", "left by a crash");
  EXPECT_EQ(Run("Cut a.log 1\n"), app::kExitDone);
  EXPECT_FALSE(testutil::Exists("$$$-!!!.%%%"));
  EXPECT_EQ(ReadFile("a.log"), "small\r\n");
}

// Files the run itself changes before their turn are measured then, not
// taken as a glance before the first cut saw them (within 4 KB here): the
// activity log, and a file met again after it was seen over its limit.
TEST_F(DriverTest, FilesTheRunChangesAreMeasuredAtTheirTurn) {
  struct Case {
    const char* cfg;
    const char* grows;  // a cut adds 4000 bytes to it once a.log's is over
  };
  const Case cases[] = {
      {"Log act.log 100\nCut a.log 1\nCut act.log 4\n", "act.log"},
      {"Cut a.log 1\nCut b.log 1\nCut a.log 4\n", "a.log"},
  };
  static std::string grows;
  static int cutting;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    testutil::ConsoleCapture fresh;
    Big("a.log");
    Big("b.log");
    WriteFile("act.log", std::string(1500, 'x') + "\r\n");
    cutter::CutCount = 0;
    grows = c.grows;
    cutting = 0;
    app::RunHooks hooks;
    hooks.cut.Cutting = [](const std::string&, int64_t, int64_t) {
      // The second cut of the run: a.log's own is over by then.
      if (++cutting == 2 - (grows == "act.log")) {
        std::ofstream(grows, std::ios::app) << std::string(4000, 'y');
      }
    };
    EXPECT_EQ(Run(c.cfg, hooks), app::kExitDone);
    EXPECT_NE(fresh.Text().find("Cutting \"" + grows + "\" Maximum Size - 4096"),
              std::string::npos);
  }
}

// A full disk, in the run and in a dry run (which cannot know it): the
// reason on standard error, and the status tells the file was left uncut.
TEST_F(DriverTest, AFullDiskGivesItsReasonAndStatus1) {
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "run");
    testutil::ConsoleCapture fresh;
    Big("a.log");
    cutter::CutCount = 0;
    // Starts the call counts afresh, since the number of writes is checked below for each round.
    os::ResetSys();
    // In the real run this hits the cut's first write to its temporary file. The dry run makes no
    // such call, so the failure never strikes and the status is that of a good run.
    os::FailNthCall(os::Call::Write, 1, ENOSPC);
    const int status = Run("Cut a.log 1\n", {}, {.dryRun = dryRun, .verbose = true});
    EXPECT_EQ(status, dryRun ? app::kExitDone : app::kExitUncut);
    EXPECT_EQ(fresh.Text().find("Error Can't Write") != std::string::npos, !dryRun);
    // The real run's reason names the temporary file, where the write failed, not a.log.
    EXPECT_EQ(fresh.ErrorText(), dryRun ? "prunetail: a.log: cut by copy\n"
                                        : "prunetail: $$$-!!!.%%%: No space left on device\n");
    // In both rounds the original must survive whole.
    EXPECT_EQ(ReadFile("a.log"), testutil::NumberedLines(300, 10));
    EXPECT_EQ(os::CallCount(os::Call::Write), dryRun ? 0 : 1);
  }
}

TEST_F(DriverTest, WithoutConfigurationItPromptsAndEnds255) {
  app::RunHooks hooks;
  hooks.Start = [] { gEvents.push_back("start"); };
  // Calls RunProgram directly, because the fixture's Run would create the configuration. The key
  // prompt meets the empty standard input and returns at once.
  EXPECT_EQ(app::RunProgram(hooks), app::kExitNoConfig);
  EXPECT_EQ(console.Text(),
            kBanner +
                "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder "
                "As \"EXE\" \r\n\r\nPress 'Return' Key!\r\n");
  // The run ends before its Start hook when no configuration is loaded.
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(DriverTest, RunningOutOfMemoryCutsNothing) {
  static int allocations;
  allocations = 0;
  // The first request counts 1 and gets an entry; the second counts 2, which is not below 2, and
  // gets null. Loading thus fails halfway through the list.
  config::SetEntryAllocator(
      []() -> config::CutEntry* { return ++allocations < 2 ? new config::CutEntry{} : nullptr; });
  Big("a.log");
  Big("act.log");
  EXPECT_EQ(Run("Log act.log 1\nCut a.log 1\nCut b.log 1\n", {}, {.verbose = true}),
            app::kExitNoConfig);
  // The message gives the current directory with symbolic links resolved, so the expected path is
  // made canonical too.
  EXPECT_EQ(console.ErrorText(), "prunetail: Prunetal.CFG in " +
                                     std::filesystem::canonical(dir.path()).string() +
                                     ": Cannot allocate memory\n");
  EXPECT_EQ(console.Text(),
            kBanner +
                "Error allocating memory.\r\n\r\nRan out of Memory!\r\n"
                "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder "
                "As \"EXE\" \r\n\r\nPress 'Return' Key!\r\n");
  // a.log had its entry before memory ran out, yet a half-loaded list must cut nothing.
  EXPECT_EQ(ReadFile("a.log"), testutil::NumberedLines(300, 10));
  EXPECT_EQ(ReadFile("act.log"), testutil::NumberedLines(300, 10));
  // The failure path must also release the entry that was loaded and close the streams.
  EXPECT_EQ(config::CutList.First, nullptr);
  EXPECT_EQ(textio::OpenStreamCount(), 0u);
}

}  // namespace
