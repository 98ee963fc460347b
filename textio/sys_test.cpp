// The test seam of the system-call table: planned failures and events land
// on exactly the call they name, counted from when they were planned.

#include "textio/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override { fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override {
    textio::ResetSys();
    close(fd);
  }
  // Makes one fstat through the table; the log gets "f" and, on failure,
  // the errno.
  void Fstat() {
    struct stat st;
    const int r = textio::SysFstat(fd, &st);
    log += r == 0 ? "f " : "f" + std::to_string(errno) + " ";
  }
  int fd = -1;
  std::string log;
};

TEST_F(SysTest, EventsAndFailuresLandOnTheCallTheyName) {
  Fstat();  // calls before the plan are not counted towards it
  textio::OnNthCall(textio::Call::Fstat, 2, [this] { log += "e2 "; });
  textio::OnNthCall(textio::Call::Fstat, 2, [this] { log += "again "; });
  textio::OnNthCall(textio::Call::Fstat, 3, [this] {
    log += "e3 ";
    textio::OnNthCall(textio::Call::Fstat, 1, [this] { log += "planned-by-e3 "; });
  });
  textio::FailNthCall(textio::Call::Fstat, 3, EIO);
  textio::OnNthCall(textio::Call::Fsync, 1, [this] { log += "other kind "; });
  for (int i = 0; i < 5; ++i) Fstat();
  EXPECT_EQ(log, "f f e2 again f e3 f" + std::to_string(EIO) + " planned-by-e3 f f ");
  EXPECT_EQ(textio::CallCount(textio::Call::Fstat), 6);
}

TEST_F(SysTest, ResetForgetsEveryPlan) {
  textio::OnNthCall(textio::Call::Fstat, 1, [this] { log += "event "; });
  textio::FailNthCall(textio::Call::Fstat, 1, EIO);
  textio::ResetSys();
  Fstat();
  EXPECT_EQ(log, "f ");
  EXPECT_EQ(textio::CallCount(textio::Call::Fstat), 1);
}

}  // namespace
