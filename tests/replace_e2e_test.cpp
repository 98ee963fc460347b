// Replacing logs on Linux, run by run: other users' logs, overlapping runs,
// the activity log listed as a file to cut, a linked activity log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr int kNobody = 65534;

TEST(ReplaceRun, AnotherUsersLogIsRefusedNotGivenAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  testutil::TempDir dir;
  // Sticky: the other user may create the temporary file here, and may not
  // replace root's configuration.
  chmod(dir.path().c_str(), 01777);
  const std::string raw = testutil::NumberedLines(300, 10);
  WriteFile(dir / "a.log", raw);
  chmod((dir / "a.log").c_str(), 0644);  // root's, readable by all
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 1\n");
  // A copy of the program where the other user can reach it: the build may
  // lie under a directory only root may enter.
  testutil::TempDir bin;
  chmod(bin.path().c_str(), 0755);
  std::filesystem::copy_file(PRUNETAIL_BINARY, bin / "prunetail");
  chmod((bin / "prunetail").c_str(), 0755);
  const testutil::Outcome run =
      testutil::RunBinary(bin / "prunetail", dir.path(), {}, "/dev/null", kNobody);
  EXPECT_NE(run.out.find("Error Can't Cut \"a.log\",Can't Keep Its Owner!\r\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 1);  // a file over its limit was left uncut
  EXPECT_EQ(ReadFile(dir / "a.log"), raw);
  struct stat st;
  ASSERT_EQ(stat((dir / "a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log"}));
}

TEST(ReplaceRun, OverlappingRunsCutEachFileOnceAndLeaveNoTemporaryFile) {
  testutil::TempDir dir, out;
  const std::string raw = testutil::NumberedLines(200000, 100);  // 20 MB each
  std::string cfg;
  std::vector<std::string> names = {"Prunetal.CFG"};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "big" + std::to_string(i) + ".log";
    WriteFile(dir / name, raw);
    cfg += "Cut " + name + " 10000\n";  // kept: 8888888 bytes, within the limit
    names.push_back(name);
  }
  WriteFile(dir / "Prunetal.CFG", cfg);
  const int first = testutil::StartBinary(PRUNETAIL_BINARY, dir.path(), out / "first");
  const int second = testutil::StartBinary(PRUNETAIL_BINARY, dir.path(), out / "second");
  EXPECT_EQ(testutil::WaitForRun(first), 0);
  EXPECT_EQ(testutil::WaitForRun(second), 0);

  const std::string both =
      ReadFile(out / "first").value_or("") + ReadFile(out / "second").value_or("");
  size_t cuts = 0;
  for (size_t at = both.find("Cutting \""); at != std::string::npos;
       at = both.find("Cutting \"", at + 1)) {
    ++cuts;
  }
  EXPECT_EQ(cuts, 4u) << both;
  EXPECT_EQ(both.find("Error"), std::string::npos) << both;
  const std::string kept = raw.substr(raw.find('\n', raw.size() - 8888888) + 1);
  for (size_t i = 1; i < names.size(); ++i) {
    const std::string cut = ReadFile(dir / names[i]).value_or("");
    const size_t body = cut.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << names[i];
    EXPECT_EQ(cut.substr(0, 3), "On ");
    EXPECT_TRUE(cut.compare(body + 4, std::string::npos, kept) == 0) << names[i];
  }
  EXPECT_EQ(ListDir(dir.path()), names);
}

TEST(ReplaceRun, TheActivityLogListedAsAFileIsOpenForWritingUntilItsOwnCut) {
  testutil::TempDir dir;
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile(dir / "act.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 1\nCut act.log 1\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  const std::string refused = "Error Can't Cut \"act.log\",It Is Open For Writing!\r\n";
  const size_t at = run.out.find(refused);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cutting \"act.log\"", at), std::string::npos);  // its own cut works
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
  const std::string log = ReadFile(dir / "act.log").value_or("");
  EXPECT_NE(log.find(" Prunet  Error Can't Cut \"act.log\",It Is Open For Writing!\r\n"),
            std::string::npos);
}

TEST(ReplaceRun, ALinkedActivityLogGetsNoLines) {
  testutil::TempDir dir;
  WriteFile(dir / "elsewhere", "someone's file\n");
  std::filesystem::create_symlink("elsewhere", dir / "act.log");
  WriteFile(dir / "Prunetal.CFG", "Log act.log 100\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "someone's file\n");
  const std::string end =
      "Error Can't Open \"act.log\"\r\n\r\nPrunetail Did'nt Cut Any Files In This Session\r\n";
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
  // A link refused leaves the log unwatched: a failure, and said so.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "prunetail: act.log: is a symbolic link\n");
}

}  // namespace
