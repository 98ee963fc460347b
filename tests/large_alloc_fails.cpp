// Preloaded into a run of the program by a test: the Nth allocation of
// 512 KiB or more (N from PRUNETAIL_TEST_FAIL_LARGE_ALLOC) fails, as it
// would when the address space is used up (ulimit -v), while small ones go
// on working.

#include <cstddef>
#include <cstdlib>

// glibc's own allocator, which this one hands every allocation on to.
extern "C" void* __libc_malloc(size_t size);  // NOLINT(bugprone-reserved-identifier)

namespace {
int gLarge = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
  if (size >= (size_t{512} << 10)) {
    const char* nth = std::getenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC");
    if (nth != nullptr && ++gLarge == std::atoi(nth)) return nullptr;
  }
  return __libc_malloc(size);
}
