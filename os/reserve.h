#pragma once
// Memory that runs out, told without needing any. Throwing std::bad_alloc
// takes a little memory itself (the exception object); where even that is
// gone the C++ runtime can only abort the process. So a reserve is set aside
// before anything else is allocated and given back just before each throw,
// which then always has its memory; where no reserve is left to give, the
// process writes fixed last words with write(2) and ends at once.

namespace os {

/// What the process writes and the status it ends with when memory runs out
/// where no throw can be made. The texts are written as they are.
struct LastWords {
  const char* out;  // to standard output
  const char* err;  // to standard error
  int status;
};

/// Sets `words` aside as what EndForWantOfMemory says; only the pointer is
/// kept, so `words` must outlive the process (a constant).
void SetLastWords(const LastWords& words);

/// Sets the reserve aside and makes operator new, when memory runs out, give
/// it back and throw std::bad_alloc, or end the process with the last words
/// when it has none left. False when not even the reserve could be had.
bool KeepMemoryReserve();

/// Where a std::bad_alloc was caught and the run goes on: the reserve set
/// aside again for the next one (if that fails, the next one ends the
/// process). Nothing when KeepMemoryReserve was never called.
void RenewMemoryReserve();

/// Writes the last words and ends the process, allocating nothing.
[[noreturn]] void EndForWantOfMemory();

}  // namespace os
