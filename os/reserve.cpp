#include "os/reserve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/calls.h"

namespace os {
namespace {

// Room for the runtime's exception object (a few hundred bytes) many times
// over; above the sizes the allocator caches apart, so that once given back
// it serves the throw's own allocation.
constexpr size_t kReserveBytes = size_t{16} * 1024;

constexpr LastWords kUnset{"", "", 1};
const LastWords* gWords = &kUnset;
void* gReserve = nullptr;
bool gKept = false;

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = SysTable().write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads it any more: the status still tells
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// operator new's handler: called when the allocator has nothing left.
void GiveBackAndThrow() {
  if (gReserve == nullptr) EndForWantOfMemory();
  std::free(gReserve);
  gReserve = nullptr;
  throw std::bad_alloc();
}

}  // namespace

void SetLastWords(const LastWords& words) { gWords = &words; }

bool KeepMemoryReserve() {
  gKept = true;
  std::set_new_handler(GiveBackAndThrow);
  if (gReserve == nullptr) gReserve = std::malloc(kReserveBytes);
  return gReserve != nullptr;
}

void RenewMemoryReserve() {
  if (gKept && gReserve == nullptr) gReserve = std::malloc(kReserveBytes);
}

void EndForWantOfMemory() {
  WriteAll(STDOUT_FILENO, gWords->out);
  WriteAll(STDERR_FILENO, gWords->err);
  _exit(gWords->status);
}

}  // namespace os
