#pragma once
// Signals taken as reads of a descriptor instead of by handlers: while the
// object lives they are blocked, so that nothing the process does is
// interrupted by them, and they wait until the descriptor is read.

#include <initializer_list>
#include <vector>

#include "os/calls.h"

namespace os {

class SignalReader {
 public:
  SignalReader() = default;
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;
  /// Puts back the signal mask that was there before Open.
  ~SignalReader();
  /// Blocks `signals` and opens the descriptor they are read from, its
  /// reads never blocking. False with errno (nothing blocked then).
  bool Open(std::initializer_list<int> signals);
  /// The descriptor to wait on; -1 before Open.
  int fd() const { return fd_.fd; }
  /// The signals that have come since the last Take, each once however
  /// often it came; none when none waits.
  std::vector<int> Take();

 private:
  OwnedFd fd_;
  sigset_t before_{};
  bool blocked_ = false;
};

}  // namespace os
