// Runs of the program on logs that other programs, or the run itself, keep
// open and append to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lines of a writer "Z" that has ended, `bytes` or a little more.
std::string OldLines(size_t bytes) {
  std::string text;
  for (int n = 1; text.size() < bytes; ++n) text += "Z " + std::to_string(n) + " xxxxxxxxxx\r\n";
  return text;
}

TEST(InPlaceRun, ALogAProgramKeepsOpenIsCutInPlace) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::TempDir dir;
  WriteFile(dir / "app.log", OldLines(size_t{800} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
  const ino_t inode = InodeOf(dir / "app.log");
  testutil::Appender writer(dir / "app.log", "A");
  writer.AwaitFirstLine();
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  const long last = writer.Stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\r\nCutting \"app.log\" Maximum Size - 102400 Current Size - "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\r\nNew File Size - "), std::string::npos);
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
  EXPECT_EQ(InodeOf(dir / "app.log"), inode);
  const std::string now = ReadFile(dir / "app.log").value_or("");
  ASSERT_EQ(now.substr(0, 3), "On ");
  const size_t body = now.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body + 4), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.at("A"), last);
}

// The run holds its activity log open for appending: listed as a file to
// cut, it is cut in place while the run goes on writing to it.
TEST(InPlaceRun, TheRunsOwnActivityLogListedAsAFileIsCutInPlace) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::TempDir dir;
  WriteFile(dir / "act.log", OldLines(size_t{60} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 40\nCut act.log 20\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cutting \"act.log\" Maximum Size - 20480 Current Size - "),
            std::string::npos)
      << run.out;
  const std::string log = ReadFile(dir / "act.log").value_or("");
  EXPECT_EQ(log.substr(0, 3), "On ");
  // The lines the run wrote after the cut follow the kept part.
  EXPECT_NE(log.find("Prunetail Cut One File In This Session"), std::string::npos);
}

}  // namespace
