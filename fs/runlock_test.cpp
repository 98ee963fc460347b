#include "fs/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using testutil::ListDir;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::OpenDirectory(logs.path(), d));
    home = runtime / "prunetail";
  }
  void TearDown() override { os::ResetSys(); }
  // Short, so that a wait past it takes little of the test's time.
  static constexpr long kWaitMs = 300;
  testutil::TempDir logs, runtime;
  std::string home;
  fs::Directory d;
};

TEST_F(RunLockTest, OneRunAtATimeAndNoLockFileLeft) {
  fs::RunLock first, second;
  ASSERT_EQ(fs::TakeRunLock(home, d, first, kWaitMs), fs::LockResult::Taken);
  EXPECT_NE(first.homeFd.fd, -1);  // a lock file, not the directory's flock
  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ListDir(home).size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fs::TakeRunLock(home, d, second, kWaitMs), fs::LockResult::TimedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(250));  // (clock in whole ms)
  EXPECT_LT(waited, std::chrono::seconds(5));         // the bound, not for ever
  fs::ReleaseRunLock(first);
  EXPECT_EQ(ListDir(home).size(), 0u);
  EXPECT_EQ(fs::TakeRunLock(home, d, second, kWaitMs), fs::LockResult::Taken);
  fs::ReleaseRunLock(second);
  EXPECT_EQ(ListDir(logs.path()).size(), 0u);  // nothing in the guarded directory
}

// What any user who may read the directory can do.
TEST_F(RunLockTest, AFlockOnTheDirectoryItselfDelaysNothing) {
  const int reader = open(logs.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(reader, LOCK_EX), 0);
  fs::RunLock lock;
  EXPECT_EQ(fs::TakeRunLock(home, d, lock, kWaitMs), fs::LockResult::Taken);
  close(reader);
}

// The holder removes the lock file before letting go: a waiter that gets
// the flock of a file no longer at the name must take the one there now.
TEST_F(RunLockTest, AFlockOnARemovedLockFileIsNotTheLock) {
  static std::string gHome;
  gHome = home;
  fs::RunLock lock;
  os::SysTable().flock = [](int fd, int op) {
    // As if the holder let go and a third run took the new name first.
    for (const std::string& name : ListDir(gHome)) {
      const std::string path = gHome + "/" += name;
      unlink(path.c_str());
      close(open(path.c_str(), O_CREAT | O_RDWR, 0600));
    }
    os::SysTable().flock = ::flock;
    return ::flock(fd, op);
  };
  ASSERT_EQ(fs::TakeRunLock(home, d, lock, kWaitMs), fs::LockResult::Taken);
  struct stat held, named;
  ASSERT_EQ(fstat(lock.fd.fd, &held), 0);
  ASSERT_EQ(stat((home + "/" + lock.name).c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
}

// Where no directory of the run's own can hold the lock file, the
// directory's flock stands in, under the same bound.
TEST_F(RunLockTest, WithoutAHomeOfItsOwnTheDirectoryLockIsUsedWithinTheBound) {
  std::filesystem::create_directory(runtime / "open");
  chmod((runtime / "open").c_str(), 0777);
  std::filesystem::create_directory(runtime / "real");
  std::filesystem::create_symlink(runtime / "real", runtime / "link");
  std::filesystem::create_directory(runtime / "theirs");
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(chown((runtime / "theirs").c_str(), 64000, 64000), 0);
  }
  const std::vector<std::string> homes = {
      "",
      runtime / "open/prunetail",  // anyone could swap it
      runtime / "link",            // a link is nobody's own
      runtime / "theirs",
      runtime / "missing/prunetail",
  };
  for (const std::string& bad : homes) {
    SCOPED_TRACE(bad);
    if (bad == runtime / "theirs" && !asRoot) continue;
    {
      fs::RunLock lock;
      ASSERT_EQ(fs::TakeRunLock(bad, d, lock, kWaitMs), fs::LockResult::Taken);
      EXPECT_EQ(lock.homeFd.fd, -1);
    }
    const int holder = open(logs.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    fs::RunLock lock;
    EXPECT_EQ(fs::TakeRunLock(bad, d, lock, kWaitMs), fs::LockResult::TimedOut);
    close(holder);
  }
  EXPECT_FALSE(testutil::Exists(runtime / "open/prunetail"));
  EXPECT_EQ(ListDir(runtime / "real").size(), 0u);
}

TEST_F(RunLockTest, AFailingFlockIsAFailureNotAWait) {
  os::SysTable().flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  fs::RunLock lock;
  EXPECT_EQ(fs::TakeRunLock(home, d, lock, kWaitMs), fs::LockResult::Failed);
}

}  // namespace
