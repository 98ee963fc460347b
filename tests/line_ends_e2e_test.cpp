// KeepLineEnds run through the built program: the cut files keep their own
// line ends, while the console and the activity log keep CR LF.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kBanner;

std::string Notice(const std::string& lineEnd) {
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%d %b %Y", &local);  // the tests run in the C locale
  return std::string("On ") + date +
         " This File Was Cut To Size By Prunetail V1.0, Copyright (C) 2026 The Prunetail Authors" +
         lineEnd + lineEnd;
}

bool EveryLfAfterACr(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

TEST(LineEnds, KeepLineEndsKeepsEachFilesOwnBytes) {
  testutil::TempDir dir;
  const std::string lf = testutil::NumberedLines(300, 10, "\n");
  const std::string crlf = testutil::NumberedLines(300, 10, "\r\n");
  WriteFile(dir / "lf.log", lf);
  WriteFile(dir / "crlf.log", crlf);
  WriteFile(dir / "act.log", "");  // (a dry run would not create it)
  // The keyword holds for the whole run, wherever it stands.
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\nCut lf.log 1\nCut crlf.log 1\nkeeplineends\n");
  // A dry run foresees the same console, sizes included, and changes nothing.
  const testutil::Outcome dry = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-n"});
  EXPECT_EQ(ReadFile(dir / "lf.log"), lf);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(dry.out, run.out + "Prunetail Changed Nothing In This Dry Run\r\n");
  const std::string lfCut = Notice("\n") + lf.substr(lf.find('\n', 3000 - 888) + 1);
  const std::string crlfCut = Notice("\r\n") + crlf.substr(crlf.find('\n', 3000 - 888) + 1);
  EXPECT_EQ(ReadFile(dir / "lf.log"), lfCut);
  EXPECT_EQ(ReadFile(dir / "crlf.log"), crlfCut);
  EXPECT_EQ(run.out, kBanner + "Cutting \"lf.log\" Maximum Size - 1024 Current Size - 3000\r\n" +
                         "New File Size - " + std::to_string(lfCut.size()) + "\r\n" +
                         "Cutting \"crlf.log\" Maximum Size - 1024 Current Size - 3000\r\n" +
                         "New File Size - " + std::to_string(crlfCut.size()) + "\r\n" +
                         "\r\nPrunetail Cut 2 Files In This Session\r\n");
  EXPECT_EQ(run.status, 0);
  const std::string log = ReadFile(dir / "act.log").value_or("");
  EXPECT_NE(log.find("New File Size - " + std::to_string(lfCut.size()) + " \r\n"),
            std::string::npos);
  EXPECT_TRUE(EveryLfAfterACr(log)) << log;
}

}  // namespace
