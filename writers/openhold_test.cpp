// The hold on a file's opens: another process's open of the file waits
// while it is held and goes on when it goes, also when its holder dies.

#include "writers/openhold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/testutil.h"

namespace {

using testutil::WriteFile;

// A child that opens `path` for writing and then writes a byte to a pipe:
// whether that byte comes within `ms` tells whether its open went through.
class Opener {
 public:
  explicit Opener(const std::string& path) {
    int ends[2];
    if (pipe(ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Not the hold's group, which a child inherits: it would hold the
      // hold alive while it waits on it.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ends[1]) close(fd);
      }
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      const char c = fd >= 0 ? 'y' : 'n';
      (void)!write(ends[1], &c, 1);
      _exit(0);
    }
    close(ends[1]);
    read_ = ends[0];
  }
  ~Opener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) close(read_);
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  /// Whether the open went through within `ms`.
  bool Opened(int ms) const {
    pollfd p{.fd = read_, .events = POLLIN, .revents = 0};
    char c = 0;
    return poll(&p, 1, ms) == 1 && read(read_, &c, 1) == 1 && c == 'y';
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

class OpenHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "app.log", "x\r\n");
    WriteFile(dir / "other.log", "x\r\n");
    fd_ = open((dir / "app.log").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    os::ResetSys();
  }
  // Holds the opens of app.log; false where this process may not.
  bool HoldHere(writers::OpenHold& hold) { return hold.Hold(fd_) == writers::HoldResult::Held; }
  static constexpr const char* kNoHold =
      "no hold on opens here (needs CAP_SYS_ADMIN and fanotify permission events)";
  testutil::TempDir dir;
  int fd_ = -1;
};

TEST_F(OpenHoldTest, AnOpenWaitsUntilTheHoldGoes) {
  writers::OpenHold hold;
  if (!HoldHere(hold)) GTEST_SKIP() << kNoHold;
  ASSERT_TRUE(hold.Holding());
  Opener other(dir / "other.log");
  EXPECT_TRUE(other.Opened(5000));  // another file's opens are not held
  Opener opener(dir / "app.log");
  EXPECT_FALSE(opener.Opened(300));
  hold.Release();
  EXPECT_FALSE(hold.Holding());
  EXPECT_TRUE(opener.Opened(5000));
}

// A holder that dies (killed, crashed) keeps nobody waiting.
TEST_F(OpenHoldTest, AnOpenGoesOnWhenItsHolderDies) {
  {
    writers::OpenHold probe;
    if (!HoldHere(probe)) GTEST_SKIP() << kNoHold;
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    writers::OpenHold hold;
    const char c = hold.Hold(fd_) == writers::HoldResult::Held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  Opener opener(dir / "app.log");
  EXPECT_FALSE(opener.Opened(300));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(opener.Opened(5000));
}

// Without the right, or without the kernel's support, nothing is held and
// the caller is told which.
TEST_F(OpenHoldTest, WithoutTheRightOrTheSupportNothingIsHeld) {
  const struct {
    os::Call call;
    int err;
    writers::HoldResult result;
  } kCases[] = {
      {os::Call::FanotifyInit, EPERM, writers::HoldResult::NotPermitted},
      {os::Call::FanotifyInit, ENOSYS, writers::HoldResult::Unavailable},
      {os::Call::FanotifyInit, EINVAL, writers::HoldResult::Unavailable},
      {os::Call::FanotifyMark, EPERM, writers::HoldResult::NotPermitted},
      {os::Call::FanotifyMark, EINVAL, writers::HoldResult::Unavailable},
      {os::Call::FanotifyMark, ENODEV, writers::HoldResult::Unavailable},
  };
  bool mayHold = false;
  {
    writers::OpenHold probe;
    mayHold = HoldHere(probe);
  }
  bool markUntried = false;
  for (const auto& c : kCases) {
    // A failed mark comes after a fanotify_init that only a hold's rights get through.
    if (c.call == os::Call::FanotifyMark && !mayHold) {
      markUntried = true;
      continue;
    }
    SCOPED_TRACE(std::string(os::CallName(c.call)) + " errno " + std::to_string(c.err));
    os::FailNthCall(c.call, 1, c.err);
    writers::OpenHold hold;
    EXPECT_EQ(hold.Hold(fd_), c.result);
    EXPECT_FALSE(hold.Holding());
    os::ResetSys();
  }
  if (markUntried) GTEST_SKIP() << "the failed marks untried: " << kNoHold;
}

}  // namespace
