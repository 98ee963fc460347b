#include "fs/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "os/calls.h"

namespace fs {
namespace {

constexpr long kPollMs = 5;

long MonotonicMs() {
  std::timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  const std::timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// A directory whose entries only this user (and root) can change.
bool OnlyOursToChange(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `home`, creating it, when it and the directory holding it are ours
// alone; -1 otherwise. A home that is a link is not ours.
int OpenHome(const std::string& home) {
  const size_t slash = home.rfind('/');
  if (home.empty() || slash == std::string::npos) return -1;
  const std::string parent = slash == 0 ? "/" : home.substr(0, slash);
  struct stat st;
  if (os::SysFstatat(AT_FDCWD, parent.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !OnlyOursToChange(st)) {
    return -1;
  }
  if (os::SysMkdirat(AT_FDCWD, home.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = os::SysOpen(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && (os::SysFstat(fd, &st) != 0 || st.st_uid != geteuid() || !OnlyOursToChange(st))) {
    os::SysClose(fd);
    return -1;
  }
  return fd;
}

enum class Wait { Taken, TimedOut, Failed };

// Waits for the exclusive flock of `fd` until `deadline`.
Wait FlockBefore(int fd, long deadline) {
  for (;;) {
    if (os::SysFlock(fd, LOCK_EX | LOCK_NB) == 0) return Wait::Taken;
    if (errno != EWOULDBLOCK && errno != EINTR) return Wait::Failed;
    if (MonotonicMs() >= deadline) return Wait::TimedOut;
    SleepMs(kPollMs);
  }
}

// The lock file's flock. The holder removes the file before it lets go, so
// a flock taken on a file no longer at the name guards nothing: open the
// name again.
LockResult TakeLockFile(const Directory& directory, long deadline, RunLock& lock) {
  struct stat dir;
  if (os::SysFstat(directory.fd, &dir) != 0) return LockResult::Failed;
  char name[64];
  std::snprintf(name, sizeof name, "%" PRIx64 "-%" PRIu64 ".lock",
                static_cast<uint64_t>(dir.st_dev), static_cast<uint64_t>(dir.st_ino));
  for (;;) {
    const int fd = os::SysOpenat(lock.homeFd.fd, name,
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return LockResult::Failed;
    lock.opened = true;  // from here on a failure is the lock's, not the home's
    const Wait wait = FlockBefore(fd, deadline);
    struct stat held, named;
    if (wait == Wait::Taken && os::SysFstat(fd, &held) == 0 &&
        os::SysFstatat(lock.homeFd.fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lock.fd.Reset(fd);
      lock.name = name;
      return LockResult::Taken;
    }
    os::SysClose(fd);
    if (wait == Wait::TimedOut) return LockResult::TimedOut;
    if (wait == Wait::Failed) return LockResult::Failed;
  }
}

}  // namespace

RunLock::~RunLock() { ReleaseRunLock(*this); }

LockResult TakeRunLock(const std::string& home, const Directory& directory, RunLock& lock,
                       long waitMs) {
  ReleaseRunLock(lock);
  if (directory.fd < 0) return LockResult::Failed;
  const long deadline = MonotonicMs() + waitMs;
  lock.homeFd.Reset(OpenHome(home));
  if (lock.homeFd.fd >= 0) {
    const LockResult result = TakeLockFile(directory, deadline, lock);
    if (result != LockResult::Failed || lock.opened) return result;
    lock.homeFd.Reset();
  }
  // No place of our own for the lock file: the directory's own flock, on an
  // open of its own so that closing it lets go of the lock.
  const int fd = os::SysOpenat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LockResult::Failed;
  const Wait wait = FlockBefore(fd, deadline);
  if (wait == Wait::Taken) {
    lock.fd.Reset(fd);
    return LockResult::Taken;
  }
  os::SysClose(fd);
  return wait == Wait::TimedOut ? LockResult::TimedOut : LockResult::Failed;
}

void ReleaseRunLock(RunLock& lock) {
  // The lock file goes while still locked (a waiter then sees it gone); the
  // close lets go of the flock.
  if (lock.fd.fd >= 0) {
    if (lock.homeFd.fd >= 0) os::SysUnlinkat(lock.homeFd.fd, lock.name.c_str(), 0);
    lock.fd.Reset();
  }
  lock.opened = false;
  lock.homeFd.Reset();
  lock.name.clear();
}

}  // namespace fs
