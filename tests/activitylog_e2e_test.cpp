// The activity log as a user sees it: the block each run appends, by bytes,
// with every time stamp checked against the clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

// A zone of its own (UTC+5:30, no tz database needed), so the stamps show
// that the C library's TZ rules are followed.
constexpr const char* kZone = "PTL-5:30";

// Each test runs the program in its own directory with TZ set to kZone, then compares the whole
// log through Log(), which needs Run() first because the runs set the window of accepted stamps.
class ActivityLogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer getenv gave. An
    // empty optional records that TZ was unset, which differs from TZ being set to nothing.
    savedTz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", kZone, 1);
    // localtime_r need not reread TZ by itself, so the new zone is loaded here for the stamps that
    // Log() computes.
    tzset();
  }
  void TearDown() override {
    if (savedTz) {
      setenv("TZ", savedTz->c_str(), 1);
    } else {
      // Removed rather than set to an empty string, which would select UTC instead of the system's
      // default zone.
      unsetenv("TZ");
    }
    tzset();
  }
  testutil::Outcome Run() {
    // The log holds the lines of every run of the test: the window of
    // allowed stamps starts with the first run.
    if (before == 0) before = std::time(nullptr);
    testutil::Outcome outcome = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
    // Moves forward with each run while `before` stays, so the blocks of earlier runs in the same
    // log remain inside the window.
    after = std::time(nullptr);
    return outcome;
  }
  // The log with each stamp checked against the run's clock and replaced by
  // "<stamp>".
  std::string Log(const std::string& name = "act.log") {
    std::set<std::string> times;
    // Renders every second of the window, both ends included: a run from second 100 to second 102
    // allows three stamps. Time 0 in kZone would give " 01 Jan 05:30:00 Prunet ".
    for (std::time_t t = before; t <= after; ++t) {
      std::tm local;
      localtime_r(&t, &local);
      char text[32];
      std::strftime(text, sizeof text, " %d %b %H:%M:%S Prunet ", &local);
      times.insert(text);
    }
    // A missing log reads as empty, so the caller's comparison fails with a readable difference.
    const std::string log = ReadFile(dir / name).value_or("");
    // Group 1 is the line start, group 2 the line's mark and group 3 the stamp with the spaces
    // around it. A newline matched by group 1 is consumed, so the loop has to put it back.
    static const std::regex stamp(
        "(^|\n)([*!:-])( [0-9][0-9] [A-Z][a-z][a-z] "
        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] Prunet )");
    std::string result;
    auto last = log.cbegin();
    for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it) {
      const std::smatch& m = *it;
      EXPECT_TRUE(times.count(m[3].str())) << "stamp '" << m[3].str() << "' is not of the run";
      // Copies the untouched text since the previous match, then the line start and mark, then the
      // placeholder. "\n* 01 Jan 05:30:00 Prunet  Started" becomes "\n* <stamp>  Started"; the
      // second space lies outside the match and survives.
      result.append(last, m[0].first).append(m[1].str() + m[2].str() + " <stamp> ");
      last = m[0].second;
    }
    // The text after the last stamp is kept too, so unexpected trailing bytes show up in the
    // comparison.
    return result.append(last, log.cend());
  }
  std::optional<std::string> savedTz;
  // Zero in `before` means that no run has started yet.
  std::time_t before = 0, after = 0;
  testutil::TempDir dir;
};

// The leading empty line separates a block from the one before it and counts as the first of the
// four lines.
const std::string kQuietBlock =
    "\r\n"
    "* <stamp>  Started Prunetail V1.0 \r\n"
    "- <stamp>  Prunetail Did'nt Cut Any Files In This Session\r\n"
    "* <stamp>  Finished Prunetail V1.0 \r\n";

TEST_F(ActivityLogRun, ARunThatCutsNothingAppendsFourLines) {
  WriteFile(dir / "small.log", "tiny\r\n");
  // small.log has 6 bytes against a limit of 10240 and gone.log does not exist; neither leaves a
  // line in the activity log.
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\r\nCut small.log 10\r\nCut gone.log 10\r\n");
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(Log(), kQuietBlock);
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(Log(), kQuietBlock + kQuietBlock);
}

TEST_F(ActivityLogRun, OneCutGivesItsTwoLines) {
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\nCut a.log 1\n");
  const testutil::Outcome run = Run();
  // Read back from the file, so the size the log reports is checked against what is really on
  // disk.
  const std::string size = std::to_string(ReadFile(dir / "a.log")->size());
  EXPECT_EQ(Log(),
            "\r\n"
            "* <stamp>  Started Prunetail V1.0 \r\n"
            "! <stamp>  Cutting \"a.log\" Maximum Size - 1024 Current Size - 3000\r\n"
            ": <stamp>  New File Size - " +
                size +
                " \r\n"
                "- <stamp>  Prunetail Cut One File In This Session\r\n"
                "* <stamp>  Finished Prunetail V1.0 \r\n");
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
}

TEST_F(ActivityLogRun, TheLogsOwnCutIsCountedOnTheConsoleOnly) {
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "b.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "act.log", testutil::NumberedLines(300, 10));
  // All three files exceed 1024 bytes. The console counts three cuts, while the log's closing
  // lines say two.
  WriteFile(dir / "Prunetal.CFG", "Log act.log 1\nCut a.log 1\nCut b.log 1\n");
  const testutil::Outcome run = Run();
  EXPECT_NE(run.out.find("Cutting \"act.log\" Maximum Size - 1024 Current Size - "),
            std::string::npos);
  const std::string count = "\r\nPrunetail Cut 3 Files In This Session\r\n";
  // Comparing the very end of the output also proves that nothing is printed after the count.
  EXPECT_EQ(run.out.substr(run.out.size() - count.size()), count);
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, 3), "On ");  // cut itself, behind its notice
  const std::string end =
      "- <stamp>  Prunetail Cut 2 Files In This Session\r\n"
      "* <stamp>  Finished Prunetail V1.0 \r\n";
  EXPECT_EQ(log.substr(log.size() - end.size()), end);  // and no line about that cut
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"Prunetal.CFG", "a.log", "act.log", "b.log"}));
}

TEST_F(ActivityLogRun, TemporaryFileThatCannotBeCreated) {
  mkdir((dir / "logs").c_str(), 0755);
  // Creating a regular file under this name fails while a directory holds it, whatever the
  // permissions.
  mkdir((dir / "logs/$$$-!!!.%%%").c_str(), 0755);  // a directory in its way
  const std::string raw = testutil::NumberedLines(300, 10);
  WriteFile(dir / "logs/a.log", raw);
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\nCut logs\\a.log 1\n");
  const testutil::Outcome run = Run();
  // The console gets the short form of the error and the log the longer one below. Both show the
  // backslash from the configuration, though the file lies in logs/.
  EXPECT_NE(run.out.find("Error Can't Open \"logs\\$$$-!!!.%%%\"\r\n"), std::string::npos);
  EXPECT_EQ(Log(),
            "\r\n"
            "* <stamp>  Started Prunetail V1.0 \r\n"
            "* <stamp>  Error Can't Open \"logs\\$$$-!!!.%%%\",To Use As TEMP File,Please "
            "Check Disk!\r\n"
            "- <stamp>  Prunetail Did'nt Cut Any Files In This Session\r\n"
            "* <stamp>  Finished Prunetail V1.0 \r\n");
  // The failed cut must leave the original byte for byte as it was.
  EXPECT_EQ(ReadFile(dir / "logs/a.log"), raw);
}

TEST_F(ActivityLogRun, ALogEndingInCtrlZContinuesWithoutIt) {
  // The final byte is Ctrl-Z (0x1a). The expected log has the new block directly after "earlier
  // run\r\n", with that byte gone.
  WriteFile(dir / "act.log", "earlier run\r\n\x1a");
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\n");
  Run();
  EXPECT_EQ(Log(), "earlier run\r\n" + kQuietBlock);
}

TEST_F(ActivityLogRun, ALogThatCannotBeOpenedCostsNoMessage) {
  WriteFile(dir / "Prunetal.CFG", "Log nodir/act.log 100\n");
  const testutil::Outcome run = Run();
  EXPECT_EQ(run.status, 0);
  // Adding 4 steps over the first blank line, so only the text behind it is compared: the error,
  // then the usual summary.
  EXPECT_EQ(run.out.substr(run.out.find("\r\n\r\n") + 4),
            "Error Can't Open \"nodir/act.log\"\r\n"
            "\r\nPrunetail Did'nt Cut Any Files In This Session\r\n");
}

TEST_F(ActivityLogRun, WithoutALogLineNoFileAppears) {
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 1\n");
  Run();
  // a.log is over its limit here, so the exact listing also rules out a leftover temporary file.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log"}));
}

}  // namespace
