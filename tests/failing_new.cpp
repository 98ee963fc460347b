// In a file of its own, away from the tests that allocate: where GCC 12 at
// -O3 inlines this delete into a caller that also sees this new, it takes the
// free() for a mismatch with operator new (-Wmismatched-new-delete), though
// both ends are malloc and free.

#include "tests/failing_new.h"

#include <cstdlib>
#include <new>

namespace failingnew {
long gLargeCount = 0;
long gFailLargeAt = 0;
}  // namespace failingnew

void* operator new(size_t size) {
  if (size >= failingnew::kLarge && ++failingnew::gLargeCount == failingnew::gFailLargeAt) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too, so that every new of the program pairs with these deletes.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
