#pragma once
// Being told by the kernel when a file or a directory changes (inotify(7)):
// one instance, its watches, and the events it has queued.

#include <cstdint>
#include <string>
#include <vector>

#include "os/calls.h"

namespace fs {

/// One event as the kernel queued it: the watch, what happened (IN_*), and
/// for a watched directory the name in it that it happened to ("" for the
/// directory itself).
struct WatchEvent {
  int wd = -1;
  uint32_t mask = 0;
  std::string name;
};

/// An inotify instance; its descriptor is closed, and every watch with it,
/// when the object goes.
class Inotify {
 public:
  /// Opens the instance, its reads never blocking. False with errno.
  bool Open();
  /// The descriptor to wait on; -1 before Open.
  int fd() const { return fd_.fd; }
  /// Watches `path` (a link at its last name followed only with `follow`)
  /// for `mask`; a second watch of the same file replaces the first's mask
  /// and keeps its descriptor. The watch descriptor, or -1 with errno
  /// (ENOSPC: the user has no watch left).
  int Add(const std::string& path, uint32_t mask, bool follow = false);
  /// Ends the watch `wd`; one already gone is no error.
  void Remove(int wd);
  /// Appends every event queued now to `events`. False on a read error
  /// (errno), nothing queued being none.
  bool Read(std::vector<WatchEvent>& events);

 private:
  os::OwnedFd fd_;
};

/// The size of the entry at `path` (a link at its last name not followed),
/// or -1 with errno when it cannot be looked at.
int64_t SizeAt(const std::string& path);

}  // namespace fs
