/*
 * Blocks signals and takes them from a signalfd; Open saves the mask that the destructor restores.
 */
#include "os/signals.h"

#include <sys/signalfd.h>

#include <cerrno>

namespace os {

SignalReader::~SignalReader() {
  fd_.Reset();
  // A signal still pending, never taken, is delivered once this unblocks it.
  if (blocked_) SysSigprocmask(SIG_SETMASK, &before_, nullptr);
}

bool SignalReader::Open(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  if (SysSigprocmask(SIG_BLOCK, &set, &before_) != 0) return false;
  blocked_ = true;
  fd_.Reset(SysSignalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (fd_.fd >= 0) return true;
  // Restoring the mask may overwrite errno, which the caller needs from signalfd.
  const int err = errno;
  SysSigprocmask(SIG_SETMASK, &before_, nullptr);
  blocked_ = false;
  errno = err;
  return false;
}

std::vector<int> SignalReader::Take() {
  std::vector<int> taken;
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = SysRead(fd_.fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    // With nothing left to read, the nonblocking descriptor gives -1 and ends the loop.
    if (n != static_cast<ssize_t>(sizeof info)) return taken;
    taken.push_back(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace os
