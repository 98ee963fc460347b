#include "os/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "os/signals.h"
#include "tests/testutil.h"

namespace {

// The manager's end: a datagram socket bound at `name`; -1 when it cannot be.
int BoundDatagramSocket(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The datagram reaches the socket at the path NOTIFY_SOCKET names; without
// the variable nothing is sent.
TEST(Service, NotifiesTheSocketThatNotifySocketNames) {
  testutil::TempDir dir;
  const std::string name = dir / "notify";
  const int fd = BoundDatagramSocket(name);
  ASSERT_GE(fd, 0);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(os::NotifyServiceManager("READY=1"));
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(os::NotifyServiceManager("READY=1\nSTATUS=x"));
  unsetenv("NOTIFY_SOCKET");
  char buffer[64] = {};
  EXPECT_EQ(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 16);
  EXPECT_STREQ(buffer, "READY=1\nSTATUS=x");
  close(fd);
}

// A manager that reads late, whose queue is full, never holds the sender
// up: a status is given up at once, READY=1 waits until there is room.
// (In a child, so that a send that blocks fails the test instead of hanging it.)
TEST(Service, AFullQueueGivesUpAStatusAndWaitsForRoomForReady) {
  testutil::TempDir dir;
  const std::string name = dir / "notify";
  const int fd = BoundDatagramSocket(name);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  if (child == 0) {
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    int sent = 0;
    while (sent < 1000 && os::NotifyServiceManager("STATUS=filling")) ++sent;
    // Full now: one more status is dropped, READY=1 gets the room made below.
    if (os::NotifyServiceManager("STATUS=dropped")) _exit(1);
    if (!os::NotifyServiceManager("READY=1", os::Patience::WaitASecond)) _exit(2);
    _exit(sent < 1000 ? 0 : 3);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buffer[64];
  EXPECT_GT(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  int raw = -1;
  for (int i = 0; i < 300 && waitpid(child, &raw, WNOHANG) != child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (raw == -1) {
    kill(child, SIGKILL);
    waitpid(child, &raw, 0);
  }
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
  std::string last;
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) last.assign(buffer, n);
  EXPECT_EQ(last, "READY=1");
  close(fd);
}

// A signal raised while the reader lives waits for Take, each kind once;
// afterwards the mask is as it was.
TEST(Signals, AreTakenAsReadsWhileTheReaderLives) {
  sigset_t before;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  {
    os::SignalReader reader;
    ASSERT_TRUE(reader.Open({SIGHUP, SIGUSR2}));
    EXPECT_TRUE(reader.Take().empty());
    raise(SIGUSR2);
    raise(SIGUSR2);
    raise(SIGHUP);
    const std::vector<int> taken = reader.Take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], SIGHUP);
    EXPECT_EQ(taken[1], SIGUSR2);
  }
  sigset_t after;
  sigprocmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGHUP), sigismember(&before, SIGHUP));
  EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
}

}  // namespace
