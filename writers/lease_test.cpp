// The read lease: what it tells about writers, and that one is held at a
// time.

#include "writers/lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "fs/files.h"
#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::OpenDirectory(dir.path(), d)); }
  void TearDown() override {
    writers::ResetLeases();
    os::ResetSys();
  }
  textio::Stream Reader(const std::string& name) {
    WriteFile(dir / name, "x\r\n");
    fs::FileInfo info;
    EXPECT_EQ(fs::Examine(d, name, info), fs::EntryKind::Regular);
    return fs::OpenRegularForReading(d, name, info);
  }
  testutil::TempDir dir;
  fs::Directory d;
};

// A lease is refused while a writer has the file open, and broken, without
// keeping the writer waiting, when one opens it later.
TEST_F(LeaseTest, ReadLeaseSeesWriters) {
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile(dir / "log", "x\r\n");
  fs::FileInfo info;
  ASSERT_EQ(fs::Examine(d, "log", info), fs::EntryKind::Regular);
  textio::Stream reader = fs::OpenRegularForReading(d, "log", info);
  ASSERT_TRUE(reader);
  writers::Lease lease;
  {
    const int writer = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(lease.Take(*reader), writers::LeaseResult::OpenForWriting);
    close(writer);
  }
  const int otherReader = open((dir / "log").c_str(), O_RDONLY);
  ASSERT_EQ(lease.Take(*reader), writers::LeaseResult::Held);
  close(otherReader);
  EXPECT_FALSE(lease.Broken());

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    _exit(fd >= 0 && write(fd, "y\r\n", 3) == 3 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(waited, std::chrono::seconds(5));  // the kernel would hold it 45 s
  EXPECT_TRUE(lease.Broken());
  EXPECT_EQ(ReadFile(dir / "log"), "x\r\ny\r\n");
}

// A second lease gives up the first: a writer of the first file then
// breaks nothing, one of the second file breaks the second. A lease that
// goes is given up.
TEST_F(LeaseTest, OneLeaseAtATime) {
  SKIP_WITHOUT_LEASES(dir.path());
  const textio::Stream a = Reader("a");
  const textio::Stream b = Reader("b");
  ASSERT_TRUE(a && b);
  writers::Lease first;
  ASSERT_EQ(first.Take(*a), writers::LeaseResult::Held);
  EXPECT_TRUE(writers::AnyLeaseHeld());
  {
    writers::Lease second;
    ASSERT_EQ(second.Take(*b), writers::LeaseResult::Held);
    close(open((dir / "a").c_str(), O_WRONLY | O_APPEND));
    EXPECT_FALSE(first.Broken());
    EXPECT_FALSE(first.Lost());
    EXPECT_FALSE(second.Broken());
    EXPECT_FALSE(second.Lost());
    close(open((dir / "b").c_str(), O_WRONLY | O_APPEND));
    EXPECT_TRUE(second.Broken());
    EXPECT_TRUE(second.Lost());
    EXPECT_FALSE(writers::AnyLeaseHeld());  // the break gave it up
    ASSERT_EQ(second.Take(*b), writers::LeaseResult::Held);
    EXPECT_FALSE(second.Broken());
  }
  EXPECT_FALSE(writers::AnyLeaseHeld());
  ASSERT_EQ(first.Take(*a), writers::LeaseResult::Held);
  first.Release();
  EXPECT_FALSE(writers::AnyLeaseHeld());
  close(open((dir / "a").c_str(), O_WRONLY | O_APPEND));
  EXPECT_FALSE(first.Broken());
}

}  // namespace
