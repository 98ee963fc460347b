#pragma once
// A read lease tells whether any process has a file open for writing: the
// kernel refuses the lease while one does, and signals the holder when one
// opens it later. The writer's open waits until the lease is released, so
// it is released at once, from the signal handler; the holder then only
// sees that the lease was broken. One lease at a time, process-wide.

#include "textio/textstream.h"

namespace textio {

enum class LeaseResult {
  Held,            // nobody has the file open for writing
  OpenForWriting,  // somebody does
  Unavailable,     // the file system gives no lease: no check
  NotPermitted,    // our rights give none (another user's file): no check
};

/// Takes a read lease on the file `stream` reads, giving up any earlier one.
LeaseResult TakeReadLease(const TextStream& stream);

/// True once a writer opened the file since the lease was taken. Cheap: it
/// asks no system call. False where no lease could be had.
bool LeaseBroken();

/// LeaseBroken, or the kernel no longer holds the lease for some other
/// reason: the last check before acting on the lease.
bool LeaseLost();

/// Releases the lease; the stream's close would too.
void ReleaseLease();

}  // namespace textio
