// The test seam of the system-call table: planned failures and events land
// on exactly the call they name, counted from when they were planned.

#include "os/calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "tests/testutil.h"

namespace {

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override { fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override {
    os::ResetSys();
    close(fd);
  }
  // Makes one fstat through the table; the log gets "f" and, on failure,
  // the errno.
  void Fstat() {
    struct stat st;
    const int r = os::SysFstat(fd, &st);
    // Appended piece by piece: GCC 12 at -O3 misreads `"f" + std::string`
    // as an overlapping memcpy (-Wrestrict).
    log += 'f';
    if (r != 0) log += std::to_string(errno);
    log += ' ';
  }
  int fd = -1;
  std::string log;
};

TEST_F(SysTest, EventsAndFailuresLandOnTheCallTheyName) {
  Fstat();  // calls before the plan are not counted towards it
  os::OnNthCall(os::Call::Fstat, 2, [this] { log += "e2 "; });
  os::OnNthCall(os::Call::Fstat, 2, [this] { log += "again "; });
  os::OnNthCall(os::Call::Fstat, 3, [this] {
    log += "e3 ";
    os::OnNthCall(os::Call::Fstat, 1, [this] { log += "planned-by-e3 "; });
  });
  os::FailNthCall(os::Call::Fstat, 3, EIO);
  os::OnNthCall(os::Call::Fsync, 1, [this] { log += "other kind "; });
  for (int i = 0; i < 5; ++i) Fstat();
  EXPECT_EQ(log, "f f e2 again f e3 f" + std::to_string(EIO) + " planned-by-e3 f f ");
  EXPECT_EQ(os::CallCount(os::Call::Fstat), 6);
}

TEST_F(SysTest, ResetForgetsEveryPlan) {
  os::OnNthCall(os::Call::Fstat, 1, [this] { log += "event "; });
  os::FailNthCall(os::Call::Fstat, 1, EIO);
  os::ResetSys();
  Fstat();
  EXPECT_EQ(log, "f ");
  EXPECT_EQ(os::CallCount(os::Call::Fstat), 1);
}

// A plan that names what the call acts on counts only the calls on it: by
// the name a call is given, or by the file its descriptor is of.
TEST_F(SysTest, APlanOnOneFileCountsOnlyTheCallsOnIt) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() + "/a", "");
  testutil::WriteFile(dir.path() + "/b", "");
  const int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  os::OnNthCall(
      os::Call::Openat, 1, [this] { log += "opening-b "; }, os::OnFile("b"));
  const int a = os::SysOpenat(at, "a", O_RDONLY | O_CLOEXEC);
  const int b = os::SysOpenat(at, "b", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(log, "opening-b ");
  log.clear();
  os::FailNthCall(os::Call::Fstat, 2, EIO, os::OnFile("b"));
  for (const int f : {a, b, a, b, b}) {
    struct stat st;
    const int r = os::SysFstat(f, &st);
    log += f == a ? 'a' : 'b';
    if (r != 0) log += std::to_string(errno);
    log += ' ';
  }
  EXPECT_EQ(log, "a b a b" + std::to_string(EIO) + " b ");
  EXPECT_EQ(os::CallCount(os::Call::Fstat), 5);  // the kind counts them all
  close(a);
  close(b);
  close(at);
}

TEST_F(SysTest, CreatingPicksTheOpensThatCreateTheFile) {
  const os::CallFilter creating = os::Creating("n");
  EXPECT_TRUE(creating({.name = "n", .flags = O_WRONLY | O_CREAT | O_EXCL}));
  EXPECT_TRUE(creating({.name = "d/n", .flags = O_WRONLY | O_CREAT}));
  EXPECT_TRUE(creating({.name = ".", .flags = O_WRONLY | O_TMPFILE}));
  EXPECT_FALSE(creating({.name = "m", .flags = O_WRONLY | O_CREAT}));
  EXPECT_FALSE(creating({.name = ".", .flags = O_RDONLY | O_DIRECTORY}));
  EXPECT_FALSE(creating({.name = "n", .flags = O_RDWR}));
}

// Every kind has its own name, for the trace of a test that fails.
TEST_F(SysTest, EveryKindIsNamed) {
  std::set<std::string> names;
  for (int i = 0; i < static_cast<int>(os::Call::kCount); ++i) {
    names.insert(os::CallName(static_cast<os::Call>(i)));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(os::Call::kCount));
  EXPECT_STREQ(os::CallName(os::Call::Openat), "Openat");
  EXPECT_STREQ(os::CallName(os::Call::SyncFileRange), "SyncFileRange");
}

}  // namespace
