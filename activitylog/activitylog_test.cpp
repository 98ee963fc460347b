/*
 * Checks the activity log by writing real files in a temporary folder and comparing the log's
 * whole text or parts of it. Time stamps differ from run to run, so WithoutStamps first replaces
 * the well-formed ones by a fixed word. The tests set config::LogFileName, open the log, let the
 * cutter or a direct call write lines, and close the log before reading it back.
 */
#include "activitylog/activitylog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/config.h"
#include "cutter/cutter.h"
#include "os/calls.h"
#include "tests/guard.h"
#include "tests/testutil.h"
#include "textio/textstream.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// Every stamp checked for its form and replaced by "<stamp>".
std::string WithoutStamps(const std::string& log) {
  // Group 1 keeps the line start and group 2 the marker. A malformed stamp does not match, stays
  // in the text and makes the comparison fail.
  static const std::regex stamp(
      "(^|\n)([*!:-]) [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] Prunet ");
  // The replacement ends in a space and the log's own words begin with one, hence the two spaces
  // after "<stamp>" in the expected texts.
  return std::regex_replace(log, stamp, "$1$2 <stamp> ");
}

class ActivityLogTest : public testutil::Guarded {
 protected:
  // inDir is built from dir.path(), so dir must be declared first; destruction in reverse order
  // then ends inDir while dir still exists.
  testutil::TempDir dir;
  testutil::ScopedChdir inDir{dir.path()};
  testutil::ConsoleCapture console;
};

TEST(LineStamp, MarkerAndTwentyFourCharacters) {
  std::tm local{};
  local.tm_mday = 5;
  local.tm_mon = 2;
  local.tm_hour = 14;
  local.tm_min = 3;
  local.tm_sec = 9;
  activitylog::MakeLineStamp('*', local);
  EXPECT_STREQ(activitylog::LineStamp, "* 05 Mar 14:03:09 Prunet ");
  // Minutes and seconds stay as set above; hour 0 must come out as "00", and month 11 as "Dec".
  local.tm_mday = 31;
  local.tm_mon = 11;
  local.tm_hour = 0;
  activitylog::MakeLineStamp(':', local);
  EXPECT_STREQ(activitylog::LineStamp, ": 31 Dec 00:03:09 Prunet ");
}

TEST_F(ActivityLogTest, ARunsBlockOfLines) {
  config::LogFileName = "act.log";
  activitylog::OpenActivityLog();
  ASSERT_TRUE(activitylog::LogStream);
  const cutter::CutOptions options{.hooks = activitylog::CutterHooks()};
  // 300 lines of 10 bytes make 3000 bytes, over the limit of 1 KB (1024), the two sizes expected
  // in the "!" line.
  WriteFile("a.log", testutil::NumberedLines(300, 10));
  cutter::MakeTempName("a.log");
  cutter::CutFile("a.log", cutter::TempName, 1, options);
  cutter::CutFile("a.log", "nodir/t", 0, options);  // within the default size: no line
  WriteFile("b.log", testutil::NumberedLines(300, 10));
  // The folder nodir does not exist, so the temporary file cannot be created. That is found before
  // the "!" line would be written: b.log gets the error line alone, and the count stays at one.
  cutter::CutFile("b.log", "nodir/t", 1, options);
  activitylog::FinishActivityLog();
  activitylog::CloseActivityLog();
  EXPECT_FALSE(activitylog::LogStream);
  const std::string newSize = std::to_string(ReadFile("a.log")->size());
  EXPECT_EQ(WithoutStamps(*ReadFile("act.log")),
            "\r\n"
            "* <stamp>  Started Prunetail V1.0 \r\n"
            "! <stamp>  Cutting \"a.log\" Maximum Size - 1024 Current Size - 3000\r\n"
            ": <stamp>  New File Size - " +
                newSize +
                " \r\n"
                "* <stamp>  Error Can't Open \"nodir/t\",To Use As TEMP File,Please Check Disk!\r\n"
                "- <stamp>  Prunetail Cut One File In This Session\r\n"
                "* <stamp>  Finished Prunetail V1.0 \r\n");
}

TEST_F(ActivityLogTest, FailedCutsGetAStarLineWithTheConsoleWords) {
  config::LogFileName = "act.log";
  activitylog::OpenActivityLog();
  const cutter::CutOptions options{.hooks = activitylog::CutterHooks()};
  WriteFile("$$$-!!!.%%%", testutil::NumberedLines(300, 10));
  // The file is named as its own temporary file, which the cutter must refuse.
  cutter::CutFile("$$$-!!!.%%%", "$$$-!!!.%%%", 1, options);
  WriteFile("a.log", testutil::NumberedLines(300, 10));
  // The first rename fails, after the shortened copy is complete; so the new size is already
  // logged when the error comes.
  os::FailNthCall(os::Call::Renameat, 1, EACCES);
  cutter::CutFile("a.log", "$$$-!!!.%%%", 1, options);
  activitylog::CloseActivityLog();
  const std::string log = WithoutStamps(*ReadFile("act.log"));
  EXPECT_NE(log.find("* <stamp>  Error Can't Cut \"$$$-!!!.%%%\",It Is The TEMP File!\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(" \r\n* <stamp>  Error Can't Replace \"a.log\",Please Check Disk!\r\n"),
            std::string::npos);  // right after the ":" line
}

TEST_F(ActivityLogTest, NothingWithoutAnOpenLog) {
  activitylog::OpenActivityLog();  // no Log line
  EXPECT_FALSE(activitylog::LogStream);
  activitylog::WriteLogLine('*', " x\n");
  activitylog::FinishActivityLog();
  // Neither the skipped line nor the finish lines may create a file.
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());

  config::LogFileName = "nodir/act.log";
  activitylog::OpenActivityLog();
  EXPECT_FALSE(activitylog::LogStream);
  EXPECT_EQ(console.Text(), "");

  // Once every stream is closed, lines are skipped without a trace.
  config::LogFileName = "act.log";
  activitylog::OpenActivityLog();
  // LogStream still holds its stream, now closed, so this reaches the IsOpen test in WriteLogLine
  // and not the one for no stream.
  textio::CloseAllStreams();
  activitylog::WriteLogLine('*', " late\n");
  activitylog::CloseActivityLog();
  EXPECT_EQ(WithoutStamps(*ReadFile("act.log")), "\r\n* <stamp>  Started Prunetail V1.0 \r\n");
}

TEST_F(ActivityLogTest, ContinuesALogThatEndsInCtrlZ) {
  WriteFile("act.log", "old line\r\n\x1a");
  config::LogFileName = "act.log";
  activitylog::OpenActivityLog();
  activitylog::CloseActivityLog();
  // The Ctrl-Z byte is gone from the expected text: the new lines follow the old one directly
  // instead of standing behind an end mark.
  EXPECT_EQ(WithoutStamps(*ReadFile("act.log")),
            "old line\r\n\r\n* <stamp>  Started Prunetail V1.0 \r\n");
}

}  // namespace
