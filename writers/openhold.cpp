#include "writers/openhold.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <utility>

namespace writers {

HoldResult OpenHold::Hold(int fd) {
  Release();
  // Permission events, and nothing else: the group is never read. Each
  // waiting open is answered when the group's descriptor is closed, which
  // lets it go on; reading the events would only open the file once more
  // for each of them, in this process.
  os::OwnedFd group(
      os::SysFanotifyInit(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
  if (group.fd < 0) {
    return errno == EPERM ? HoldResult::NotPermitted : HoldResult::Unavailable;
  }
  // The mark names the inode of `fd` itself, not a path that could lead
  // elsewhere by now.
  if (os::SysFanotifyMark(group.fd, FAN_MARK_ADD, FAN_OPEN_PERM, fd, nullptr) != 0) {
    return errno == EPERM || errno == EACCES ? HoldResult::NotPermitted : HoldResult::Unavailable;
  }
  group_ = std::move(group);
  return HoldResult::Held;
}

}  // namespace writers
