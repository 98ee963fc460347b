#include "textio/files.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "textio/sys.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { textio::ResetSys(); }
  testutil::TempDir dir;
};

TEST_F(FilesTest, BackslashesAreSeparatorsAndDrivesStayInTheName) {
  EXPECT_EQ(textio::HostPath("logs\\app.log"), "logs/app.log");
  EXPECT_EQ(textio::HostPath("D:app.log"), "D:app.log");
  EXPECT_EQ(textio::HostPath("a/b\\c"), "a/b/c");

  std::filesystem::create_directory(dir / "logs");
  WriteFile(dir / "logs/a", "x\r\n");
  const std::string windowsStyle = dir.path() + "\\logs\\a";
  EXPECT_TRUE(textio::OpenForReading(windowsStyle));
  EXPECT_TRUE(textio::RenameFile(windowsStyle, dir.path() + "\\logs\\b"));
  EXPECT_EQ(ReadFile(dir / "logs/b"), "x\r\n");
  EXPECT_TRUE(textio::RemoveFile(dir.path() + "\\logs\\b"));
  EXPECT_FALSE(Exists(dir / "logs/b"));
}

TEST_F(FilesTest, RenameReplacesTheTargetInOneStep) {
  WriteFile(dir / "new", "new");
  WriteFile(dir / "old", "old");
  ASSERT_TRUE(textio::RenameFile(dir / "new", dir / "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(Exists(dir / "new"));

  textio::FailNthCall(textio::Call::Rename, 1, EXDEV);
  WriteFile(dir / "new", "newer");
  EXPECT_FALSE(textio::RenameFile(dir / "new", dir / "old"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

TEST_F(FilesTest, FileIdsTellNamesOfOneFileFromTwoFiles) {
  WriteFile(dir / "a", "a");
  WriteFile(dir / "b", "b");
  std::filesystem::create_hard_link(dir / "a", dir / "a2");
  std::filesystem::create_symlink(dir / "a", dir / "a3");
  textio::FileId a, a2, a3, b, stream;
  ASSERT_TRUE(textio::IdOfPath(dir / "a", a));
  ASSERT_TRUE(textio::IdOfPath(dir / "a2", a2));
  ASSERT_TRUE(textio::IdOfPath(dir / "a3", a3));
  ASSERT_TRUE(textio::IdOfPath(dir / "b", b));
  textio::Stream open = textio::OpenForReading(dir / "a");
  ASSERT_TRUE(textio::IdOfStream(*open, stream));
  EXPECT_EQ(a, a2);
  EXPECT_EQ(a, a3);
  EXPECT_EQ(a, stream);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(textio::IdOfPath(dir / "missing", a));
}

}  // namespace
