/*
 * Keeps at most one read lease for the process, on the file behind a stream. Two signal-safe
 * variables are the state shared between normal code and the SIGIO handler. Taking a lease drops
 * the earlier one, makes sure the handler is installed and clears the broken flag; the handler
 * gives the lease up and sets that flag, which the query functions read.
 */
#include "textio/lease.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "os/calls.h"

namespace textio {
namespace {

// Shared with the signal handler.
volatile sig_atomic_t gLeaseFd = -1;
volatile sig_atomic_t gLeaseBroken = 0;

void OnLeaseBreak(int) {
  const int saved = errno;
  const int fd = gLeaseFd;
  if (fd >= 0) {
    os::SysTable().fcntl(fd, F_SETLEASE, F_UNLCK);
    gLeaseFd = -1;
  }
  gLeaseBroken = 1;
  errno = saved;
}

// The kernel signals a lease break with SIGIO, which would end the process
// by default.
void CatchLeaseBreaks() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = OnLeaseBreak;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGIO, &action, nullptr);
  installed = true;
}

}  // namespace

LeaseResult TakeReadLease(const TextStream& stream) {
  ReleaseLease();
  CatchLeaseBreaks();
  gLeaseBroken = 0;
  const int fd = Descriptor(stream);
  if (os::SysFcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    gLeaseFd = fd;
    return LeaseResult::Held;
  }
  if (errno == EAGAIN) return LeaseResult::OpenForWriting;
  return errno == EACCES || errno == EPERM ? LeaseResult::NotPermitted : LeaseResult::Unavailable;
}

bool LeaseBroken() { return gLeaseBroken != 0; }

bool LeaseLost() {
  if (gLeaseBroken != 0) return true;
  const int fd = gLeaseFd;
  return fd >= 0 && os::SysFcntl(fd, F_GETLEASE, 0) != F_RDLCK;
}

void ReleaseLease() {
  const int fd = gLeaseFd;
  // Cleared before the unlock, so a break signal arriving in between finds no descriptor to act
  // on.
  gLeaseFd = -1;
  if (fd >= 0) os::SysFcntl(fd, F_SETLEASE, F_UNLCK);
}

}  // namespace textio
