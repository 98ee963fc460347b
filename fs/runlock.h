#pragma once
// The lock that keeps overlapping runs out of one directory at a time. It is
// a lock file in a directory only the running user can write, named by the
// device and inode of the directory it guards, so only a process with the
// run's own rights can take it; merely reading the guarded directory is not
// enough. Every wait for it is bounded.

#include <sys/types.h>

#include <string>

#include "fs/files.h"
#include "os/calls.h"

namespace fs {

/// A taken lock; released when it goes.
struct RunLock {
  os::OwnedFd fd;      // the lock file, or a second open of the directory
  os::OwnedFd homeFd;  // the lock files' directory; none for a directory's lock
  std::string name;
  bool opened = false;  // the lock file was opened: its failures are final
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
};

enum class LockResult { Taken, TimedOut, Failed };

/// Takes the lock of `directory`, waiting at most `waitMs` while another run
/// holds it. The lock file lives in the directory `home` (a path, "" for
/// none), which is created when missing and used only when it is a directory of this
/// user that nobody else may write. Where `home` is "" or unusable, or the
/// lock file cannot be created there, the lock is `directory`'s own flock
/// instead: a user who can read the directory can then delay a run, but
/// only by the bound.
LockResult TakeRunLock(const std::string& home, const Directory& directory, RunLock& lock,
                       long waitMs);

/// Releases the lock and removes its lock file; nothing when none is held.
void ReleaseRunLock(RunLock& lock);

}  // namespace fs
