/*
 * Runs the in-place calls on a real file of three filled blocks and a short tail, then compares
 * the whole content or a slice of it with what should be there. Errors, interruptions and short
 * writes are injected through the os call table, which is reset after each test. Tests that need a
 * collapse skip where the directory's file system has none; the others run anywhere.
 */
#include "fs/collapse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// The file systems (statfs f_type) known to collapse with appends going on.
constexpr long kExt4AndXfs[] = {0xEF53, 0x58465342};

class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::OpenDirectory(dir.path(), d));
    // Three blocks of 4096 and a 6-byte tail make 12294 bytes. A different letter in each block
    // shows which ones a collapse removed.
    for (char c : {'a', 'b', 'c'}) bytes += std::string(4096, c);
    bytes += "tail\r\n";
    WriteFile(dir / "log", bytes);
    struct stat st;
    ASSERT_EQ(stat((dir / "log").c_str(), &st), 0);
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  void TearDown() override { os::ResetSys(); }
  // Opens the log; skips the test where its file system does not collapse.
  bool Open(fs::InPlaceFile& file) {
    if (!fs::OpenInPlace(d, "log", id, file)) return false;
    // The unit is 0 on a file system not in the list, and Open still succeeds, so tests that need
    // no collapse can go on.
    unit = fs::CollapseUnit(file.fd, kExt4AndXfs);
    return true;
  }
  testutil::TempDir dir{testutil::Where::Collapsing};
  fs::Directory d;
  std::string bytes;
  fs::FileId id;
  int64_t unit = 0;
};

// A macro, because ASSERT_EQ returns from the function it stands in, which has to be the test
// itself. Use it after Open, which sets `unit`.
#define SKIP_WITHOUT_COLLAPSE() \
  SKIP_UNLESS_COLLAPSING(dir);  \
  ASSERT_EQ(unit, 4096)

TEST_F(InPlaceTest, CollapsedBlocksLeaveTheRestAtTheFront) {
  fs::InPlaceFile file;
  ASSERT_TRUE(Open(file));
  SKIP_WITHOUT_COLLAPSE();
  // Opened before the collapse, to stand for a program that keeps its log open: its next write
  // must follow the new end at 4102 (12294 - 8192), not the old one.
  const int appender = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fs::CollapseFront(file, 8192));
  EXPECT_EQ(fs::SizeOf(file), static_cast<int64_t>(bytes.size()) - 8192);
  ASSERT_EQ(write(appender, "more\r\n", 6), 6);  // lands at the new end
  close(appender);
  EXPECT_EQ(ReadFile(dir / "log"), std::string(4096, 'c') + "tail\r\nmore\r\n");
  ASSERT_TRUE(fs::WriteAt(file, "NOTE", 0));
  ASSERT_TRUE(fs::SyncData(file));
  EXPECT_EQ(ReadFile(dir / "log"), "NOTE" + std::string(4092, 'c') + "tail\r\nmore\r\n");
}

TEST_F(InPlaceTest, ARefusedCollapseChangesNothing) {
  fs::InPlaceFile file;
  ASSERT_TRUE(Open(file));
  SKIP_WITHOUT_COLLAPSE();
  struct Case {
    int64_t length;
    int err;  // 0: what the kernel says
  };
  const Case cases[] = {
      {100, 0},                                        // not whole blocks
      {static_cast<int64_t>(bytes.size()) + 4090, 0},  // up to or past the end
      {4096, EOPNOTSUPP},                              // a file system without it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A length of 4096 would otherwise succeed here, so the failure is set up just before the call
    // it is meant for.
    if (c.err != 0) os::FailNthCall(os::Call::Fallocate, 1, c.err);
    EXPECT_FALSE(fs::CollapseFront(file, c.length));
    EXPECT_EQ(ReadFile(dir / "log"), bytes);
  }
}

TEST_F(InPlaceTest, OnlyExt4AndXfsCollapse) {
  fs::InPlaceFile file;
  ASSERT_TRUE(Open(file));
  SKIP_WITHOUT_COLLAPSE();
  const testutil::TmpfsDir tmpfs;
  if (!tmpfs.lack().empty()) GTEST_SKIP() << tmpfs.lack();
  fs::InPlaceFile shm;
  shm.fd = open((tmpfs.path() + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(shm.fd, 0);
  EXPECT_EQ(fs::CollapseUnit(shm.fd, kExt4AndXfs), 0);
  EXPECT_EQ(fs::CollapseUnit(file.fd, {}), 0);  // its own file system, not listed
  os::FailNthCall(os::Call::Fstatfs, 1, EIO);
  EXPECT_EQ(fs::CollapseUnit(file.fd, kExt4AndXfs), 0);
}

TEST_F(InPlaceTest, OpensOnlyTheFileItWasTold) {
  fs::InPlaceFile file;
  EXPECT_FALSE(fs::OpenInPlace(d, "log", fs::FileId{id.device, id.inode + 1}, file));
  std::filesystem::create_symlink("log", dir / "link");
  fs::InPlaceFile link;
  // The id is that of the link's target, so a followed link would pass the identity check; only
  // refusing the link itself makes this fail.
  EXPECT_FALSE(fs::OpenInPlace(d, "link", id, link));
  fs::InPlaceFile good;
  ASSERT_TRUE(fs::OpenInPlace(d, "log", id, good));
  EXPECT_EQ(fcntl(good.fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR);
}

// Writes that stop short are taken up where they stopped; failures of the
// write and of the sync are reported.
ssize_t OneByteAtATime(int fd, const void* buf, size_t, off_t offset) {
  // Ignores the count asked for, so WriteAt needs three calls for "XYZ", at 4095, 4096 and 4097.
  return ::pwrite(fd, buf, 1, offset);
}

TEST_F(InPlaceTest, WritesAtAnOffsetAndReportsFailures) {
  fs::InPlaceFile file;
  ASSERT_TRUE(Open(file));
  os::SysTable().pwrite = OneByteAtATime;
  ASSERT_TRUE(fs::WriteAt(file, "XYZ", 4095));
  // The write straddles the first block boundary: X replaces the last a, Y and Z the first two
  // b's.
  EXPECT_EQ(ReadFile(dir / "log")->substr(4094, 5), "aXYZb");
  os::ResetSys();
  os::FailNthCall(os::Call::Pwrite, 1, EIO);
  EXPECT_FALSE(fs::WriteAt(file, "Q", 0));
  os::FailNthCall(os::Call::Fdatasync, 1, EIO);
  EXPECT_FALSE(fs::SyncData(file));
  // Only the first sync was set to fail, so this one goes through.
  EXPECT_TRUE(fs::SyncData(file));
  EXPECT_EQ(ReadFile(dir / "log")->substr(0, 1), "a");
}

}  // namespace

namespace {

// An interrupted call is made again, not taken for a failure.
TEST_F(InPlaceTest, InterruptedCallsAreMadeAgain) {
  fs::InPlaceFile file;
  ASSERT_TRUE(Open(file));
  os::FailNthCall(os::Call::Fdatasync, 1, EINTR);
  EXPECT_TRUE(fs::SyncData(file));
  // The interrupted call and its repeat make two.
  EXPECT_EQ(os::CallCount(os::Call::Fdatasync), 2);
  os::FailNthCall(os::Call::Pwrite, 1, EINTR);
  EXPECT_TRUE(fs::WriteAt(file, "x", 0));
  os::FailNthCall(os::Call::Fsync, 1, EINTR);
  EXPECT_TRUE(fs::SyncDirectory(d));
  EXPECT_EQ(os::CallCount(os::Call::Fsync), 2);
  // A condition instead of a skip, so that the checks above count on every file system.
  if (unit == 4096) {
    os::FailNthCall(os::Call::Fallocate, 1, EINTR);
    EXPECT_TRUE(fs::CollapseFront(file, 4096));
  }
}

}  // namespace
