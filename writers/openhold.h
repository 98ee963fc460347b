#pragma once
// Every open of one file, by any process, held back for a moment: the
// kernel asks a fanotify group before it opens the file, and the question
// is answered only when the hold goes. A writer that finds a file's end by
// seeking, not by O_APPEND, then cannot open it between a look at who has
// it open and a change of its length, and write where the old end was.

#include "os/calls.h"

namespace writers {

enum class HoldResult {
  Held,          // every open of the file waits until Release
  NotPermitted,  // our rights give none (CAP_SYS_ADMIN is needed): nothing held
  Unavailable,   // the kernel has no permission events, or the file system none: nothing held
};

/// A hold on every open of one file, from Hold until Release or until it
/// goes; a process that ends holding one lets every waiting open go on, as
/// the kernel answers for a group that is gone. Those who had the file open
/// before are not held: a look at every process finds them. The hold asks
/// no question of any process and opens nothing, so holding it cannot
/// stall this process.
class OpenHold {
 public:
  OpenHold() = default;
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  ~OpenHold() { Release(); }

  /// Holds back every later open of the file `fd` has open, giving up an
  /// earlier hold of this one.
  HoldResult Hold(int fd);

  /// Whether opens are held now.
  bool Holding() const { return group_.fd >= 0; }

  /// Lets every open that waits go on, and holds no more.
  void Release() { group_.Reset(); }

 private:
  os::OwnedFd group_;
};

}  // namespace writers
