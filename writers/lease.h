#pragma once
// A read lease tells whether any process has a file open for writing: the
// kernel refuses the lease while one does, and signals the holder when one
// opens it later. The writer's open waits until the lease is released, so
// it is released at once, from the signal handler; the holder then only
// sees that the lease was broken.

#include <csignal>

#include "textio/textstream.h"

namespace writers {

enum class LeaseResult {
  Held,            // nobody has the file open for writing
  OpenForWriting,  // somebody does
  Unavailable,     // the file system gives no lease: no check
  NotPermitted,    // our rights give none (another user's file): no check
};

/// A read lease on the file one stream reads, held from Take until Release
/// or until it goes. The kernel's signal names no holder, so one lease at a
/// time is held in the process: taking one gives up any other.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  /// Takes a read lease on the file `stream` reads, giving up any earlier
  /// one.
  LeaseResult Take(const textio::TextStream& stream);

  /// The same on the file the descriptor `fd` has open for reading.
  LeaseResult Take(int fd);

  /// Takes a write lease on the file that `fd` has open for reading and
  /// writing, giving up any earlier lease. The kernel grants it only while
  /// no other descriptor of the file is open anywhere, this process's own
  /// included (OpenForWriting otherwise, readers too), and then holds back
  /// every other process's open of the file until Release (or until
  /// /proc/sys/fs/lease-break-time runs out): nobody opens the file unseen
  /// meanwhile. Such an open only marks the lease Broken; the opener waits.
  LeaseResult TakeWrite(int fd);

  /// True once a writer opened the file since the lease was taken. Cheap: it
  /// asks no system call. False where no lease could be had.
  bool Broken() const { return broken_ != 0; }

  /// Broken, or the kernel no longer holds the lease for some other reason:
  /// the last check before acting on the lease.
  bool Lost() const;

  /// Releases the lease; the stream's close would too. Broken stays as it
  /// was.
  void Release();

 private:
  static void OnBreak(int signal);
  LeaseResult Set(int fd, int type);

  // Written by the signal handler.
  volatile sig_atomic_t fd_ = -1;
  volatile sig_atomic_t broken_ = 0;
  volatile sig_atomic_t writing_ = 0;  // a write lease: held through its break
};

/// Whether a lease is held in this process now. For a test.
bool AnyLeaseHeld();

/// Gives up the lease held now, if any. For a test's teardown.
void ResetLeases();

}  // namespace writers
