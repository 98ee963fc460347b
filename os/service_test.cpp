#include "os/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/signals.h"
#include "tests/testutil.h"

namespace {

// The datagram reaches the socket at the path NOTIFY_SOCKET names; without
// the variable nothing is sent.
TEST(Service, NotifiesTheSocketThatNotifySocketNames) {
  testutil::TempDir dir;
  const std::string name = dir / "notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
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
