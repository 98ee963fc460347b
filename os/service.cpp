/*
 * Sends one datagram to the socket named in the environment, trying again on a full queue only for
 * a patient caller.
 */
#include "os/service.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/calls.h"

namespace os {

bool NotifyServiceManager(std::string_view state, Patience patience) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr) return false;
  const size_t length = std::strlen(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // With the 108 bytes of sun_path on Linux, lengths 2 to 107 pass: a bare "/" or "@" names
  // nothing, and a path keeps its final zero.
  if (length < 2 || length >= sizeof address.sun_path) return false;
  if (socketPath[0] != '/' && socketPath[0] != '@') return false;
  std::memcpy(address.sun_path, socketPath, length);
  if (socketPath[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const OwnedFd socket(SysSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return false;
  // Ends at the name's last byte, since in an abstract name trailing zeros would count and name
  // another socket.
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // Never blocked by a manager that reads late (its queue holds a few
  // datagrams): a status is given up, READY=1 or STOPPING=1 tried again.
  const int tries = patience == Patience::WaitASecond ? 100 : 1;
  for (int i = 0; i < tries; ++i) {
    // No sleep before the first try, so 100 tries sleep 99 times 10 ms.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ssize_t sent =
        SysSendto(socket.fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    if (sent == static_cast<ssize_t>(state.size())) return true;
    // Only a full queue is worth another try.
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  }
  return false;
}

}  // namespace os
