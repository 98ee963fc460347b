#include "writers/lease.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "os/calls.h"

namespace writers {
namespace {

// The lease held now: the signal handler's only way to it.
std::atomic<Lease*> gHeld{nullptr};
static_assert(std::atomic<Lease*>::is_always_lock_free, "read by a signal handler");

}  // namespace

void Lease::OnBreak(int) {
  const int saved = errno;
  Lease* lease = gHeld.load();
  if (lease != nullptr) {
    lease->broken_ = 1;
    // A read lease goes at once, so that the writer's open waits for
    // nothing; a write lease is held until its holder is done, and the
    // opener waits for that.
    if (lease->writing_ == 0) {
      gHeld = nullptr;
      const int fd = lease->fd_;
      if (fd >= 0) os::SysTable().fcntl(fd, F_SETLEASE, F_UNLCK);
      lease->fd_ = -1;
    }
  }
  errno = saved;
}

LeaseResult Lease::Set(int fd, int type) {
  ResetLeases();
  // The kernel signals a lease break with SIGIO, which would end the
  // process by default.
  static const bool kCaught = [] {
    struct sigaction action {};
    action.sa_handler = OnBreak;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
    return true;
  }();
  (void)kCaught;
  broken_ = 0;
  writing_ = type == F_WRLCK ? 1 : 0;
  if (os::SysFcntl(fd, F_SETLEASE, type) == 0) {
    fd_ = fd;
    gHeld = this;
    return LeaseResult::Held;
  }
  writing_ = 0;
  if (errno == EAGAIN) return LeaseResult::OpenForWriting;
  return errno == EACCES || errno == EPERM ? LeaseResult::NotPermitted : LeaseResult::Unavailable;
}

LeaseResult Lease::Take(const textio::TextStream& stream) {
  return Set(textio::Descriptor(stream), F_RDLCK);
}

LeaseResult Lease::Take(int fd) { return Set(fd, F_RDLCK); }

LeaseResult Lease::TakeWrite(int fd) { return Set(fd, F_WRLCK); }

bool Lease::Lost() const {
  if (broken_ != 0) return true;
  const int fd = fd_;
  return fd >= 0 && os::SysFcntl(fd, F_GETLEASE, 0) != F_RDLCK;
}

void Lease::Release() {
  // Out of the handler's reach first: a break now finds nothing to release.
  Lease* self = this;
  gHeld.compare_exchange_strong(self, nullptr);
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0) os::SysFcntl(fd, F_SETLEASE, F_UNLCK);
}

bool AnyLeaseHeld() { return gHeld.load() != nullptr; }

void ResetLeases() {
  Lease* held = gHeld.load();
  if (held != nullptr) held->Release();
}

}  // namespace writers
