#include "os/service.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os/calls.h"

namespace os {

bool NotifyServiceManager(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr) return false;
  const size_t length = std::strlen(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (length < 2 || length >= sizeof address.sun_path) return false;
  if (socketPath[0] != '/' && socketPath[0] != '@') return false;
  std::memcpy(address.sun_path, socketPath, length);
  if (socketPath[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const OwnedFd socket(SysSocket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return false;
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return SysSendto(socket.fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address),
                   addressLength) == static_cast<ssize_t>(state.size());
}

}  // namespace os
