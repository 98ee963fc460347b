/*
 * Runs the file calls on real entries in a temporary directory: regular files, links, FIFOs and
 * subdirectories, some swapped between the look and the open. The fixture opens that directory
 * once, and the tests use the descriptor for the calls under test and plain paths to set up and
 * verify. Errors that are hard to provoke are injected with FailNthCall. The lock and lease tests
 * fork, because they are about what another process can do.
 */
#include "textio/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"
#include "textio/lease.h"
#include "textio/sys.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(textio::OpenDirectory(dir.path(), d)); }
  // Runs after a failed assertion too, so neither a lease nor an injected error reaches the next
  // test.
  void TearDown() override {
    textio::ReleaseLease();
    textio::ResetSys();
  }
  // Declared before d, so it is destroyed after it: the descriptor is closed before the directory
  // object goes.
  testutil::TempDir dir;
  textio::Directory d;
};

TEST(SplitPath, DirectoryAndLastName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  // "D:app.log" has no separator, so all of it is the name and the directory is "."; in
  // "E:\\logs\\a" the prefix stays in the directory part.
  const Case cases[] = {
      {"app.log", ".", "app.log"},          {"logs/app.log", "logs", "app.log"},
      {"logs\\app.log", "logs", "app.log"}, {"/app.log", "/", "app.log"},
      {"/var/log/x", "/var/log", "x"},      {"D:app.log", ".", "D:app.log"},
      {"E:\\logs\\a", "E:/logs", "a"},      {"logs/", "logs", ""},
  };
  for (const Case& c : cases) {
    std::string dir, name;
    textio::SplitPath(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(textio::HostPath("a/b\\c"), "a/b/c");
}

TEST_F(FilesTest, ExamineTellsRegularFilesFromEverythingElse) {
  WriteFile(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link leads to a regular file and must still come out as NotRegular.
  const std::vector<std::pair<std::string, textio::EntryKind>> cases = {
      {"file", textio::EntryKind::Regular},    {"link", textio::EntryKind::NotRegular},
      {"sub", textio::EntryKind::NotRegular},  {"fifo", textio::EntryKind::NotRegular},
      {"missing", textio::EntryKind::Missing},
  };
  textio::FileInfo info;
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(textio::Examine(d, name, info), kind);
    // By whole path too, with a backslash as the configuration may write it.
    EXPECT_EQ(textio::ExaminePath(dir.path() + "\\" + name, info), kind);
  }
  // The empty name is what SplitPath makes of a path that ends in a slash.
  EXPECT_EQ(textio::Examine(d, "", info), textio::EntryKind::Missing);
  textio::FileInfo byPath;
  ASSERT_EQ(textio::ExaminePath(dir / "file", byPath), textio::EntryKind::Regular);
  ASSERT_EQ(textio::Examine(d, "file", info), textio::EntryKind::Regular);
  EXPECT_EQ(byPath.id, info.id);
}

TEST_F(FilesTest, OpensOnlyTheRegularFileItLookedAt) {
  WriteFile(dir / "a", "a\r\n");
  WriteFile(dir / "b", "b\r\n");
  textio::FileInfo a, b;
  ASSERT_EQ(textio::Examine(d, "a", a), textio::EntryKind::Regular);
  ASSERT_EQ(textio::Examine(d, "b", b), textio::EntryKind::Regular);
  EXPECT_TRUE(textio::OpenRegularForReading(d, "a", a));
  // Swapped for another file between the look and the open: refused.
  std::filesystem::rename(dir / "b", dir / "a");
  // The name now leads to b's inode, which does not match the identity recorded for a.
  EXPECT_FALSE(textio::OpenRegularForReading(d, "a", a));
  // A link planted at the name: refused too.
  std::filesystem::remove(dir / "a");
  std::filesystem::create_symlink(dir / "x", dir / "a");
  WriteFile(dir / "x", "x");
  // The open itself fails on a link, so the identities are not even compared.
  EXPECT_FALSE(textio::OpenRegularForReading(d, "a", b));
}

TEST_F(FilesTest, TemporaryFilesAreCreatedFreshAndPrivately) {
  WriteFile(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", dir / "tmp");
  EXPECT_FALSE(textio::CreateExclusive(d, "tmp"));  // never through a link
  ASSERT_TRUE(textio::RemoveEntry(d, "tmp"));       // removes the link only
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");
  EXPECT_TRUE(textio::RemoveEntry(d, "tmp"));  // nothing there: fine
  textio::Stream temp = textio::CreateExclusive(d, "tmp");
  ASSERT_TRUE(temp);
  struct stat st;
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(textio::CreateExclusive(d, "tmp"));  // exists now

  textio::FileInfo like;
  // The type bit is set as Examine would deliver it; only the permission bits may reach the file.
  like.mode = S_IFREG | 0640;
  // The process's own user and group, so that the chown succeeds without root.
  like.owner = getuid();
  like.group = getgid();
  ASSERT_TRUE(textio::KeepOwnerAndMode(*temp, like));
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The owner is changed before the mode, so this failure alone must make the whole call fail.
  textio::FailNthCall(textio::Call::Fchown, 1, EPERM);
  EXPECT_FALSE(textio::KeepOwnerAndMode(*temp, like));
}

TEST_F(FilesTest, RenameReplacesInOneStep) {
  WriteFile(dir / "new", "new");
  WriteFile(dir / "old", "old");
  ASSERT_TRUE(textio::RenameEntry(d, "new", d, "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(Exists(dir / "new"));
  EXPECT_TRUE(textio::SyncDirectory(d));
  // EXDEV is what a rename between two file systems gives. The old file must survive it: it still
  // reads "new", not "newer".
  textio::FailNthCall(textio::Call::Renameat, 1, EXDEV);
  WriteFile(dir / "new", "newer");
  EXPECT_FALSE(textio::RenameEntry(d, "new", d, "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

TEST_F(FilesTest, TheDirectoryLockKeepsOtherProcessesOut) {
  ASSERT_TRUE(textio::LockDirectory(d));
  auto otherProcessCanLock = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child opens the directory anew. A flock belongs to the open file description, so on
      // the inherited descriptor the child would share the parent's lock and succeed.
      const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      // LOCK_NB turns a held lock into an immediate failure, exit status 1. A lock the child does
      // get ends with the child.
      _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The parent's lock is still held here, so the same probe must fail now and succeed after the
  // unlock.
  EXPECT_FALSE(otherProcessCanLock());
  textio::UnlockDirectory(d);
  EXPECT_TRUE(otherProcessCanLock());
}

TEST_F(FilesTest, AppendingRefusesLinksAndSpecialFilesWithoutBlocking) {
  WriteFile(dir / "target", "target");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(textio::OpenForAppending(dir / "link"));
  // A plain open of a FIFO for writing waits for a reader, so without O_NONBLOCK the test would
  // hang here.
  EXPECT_FALSE(textio::OpenForAppending(dir / "fifo"));  // and returns at once
  EXPECT_FALSE(textio::OpenForAppending(dir / "sub"));
  EXPECT_EQ(ReadFile(dir / "target"), "target");
}

// A lease is refused while a writer has the file open, and broken, without
// keeping the writer waiting, when one opens it later.
TEST_F(FilesTest, ReadLeaseSeesWriters) {
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile(dir / "log", "x\r\n");
  textio::FileInfo info;
  ASSERT_EQ(textio::Examine(d, "log", info), textio::EntryKind::Regular);
  textio::Stream reader = textio::OpenRegularForReading(d, "log", info);
  ASSERT_TRUE(reader);
  {
    const int writer = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    // The kernel grants a read lease only while nobody has the file open for writing, even a
    // writer that writes nothing.
    EXPECT_EQ(textio::TakeReadLease(*reader), textio::LeaseResult::OpenForWriting);
    close(writer);
  }
  const int otherReader = open((dir / "log").c_str(), O_RDONLY);
  // Another reader does not stand in the way. The rest of the test makes no sense without the
  // lease, hence the assertion.
  ASSERT_EQ(textio::TakeReadLease(*reader), textio::LeaseResult::Held);
  close(otherReader);
  EXPECT_FALSE(textio::LeaseBroken());

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // This open conflicts with the lease: the kernel blocks it until the parent gives the lease up
    // or the break time runs out.
    const int fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    _exit(fd >= 0 && write(fd, "y\r\n", 3) == 3 ? 0 : 1);
  }
  int status = 0;
  // The signal that announces the lease break can interrupt this wait, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Far above what a prompt release takes and far below the kernel's limit, so a slow machine
  // passes and a lease left to expire does not.
  EXPECT_LT(waited, std::chrono::seconds(5));  // the kernel would hold it 45 s
  EXPECT_TRUE(textio::LeaseBroken());
  // The writer was only delayed: its line follows the first one intact.
  EXPECT_EQ(ReadFile(dir / "log"), "x\r\ny\r\n");
}

}  // namespace
