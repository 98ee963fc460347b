// Preloaded into a run of the program by a test: the Nth allocation (N from
// PRUNETAIL_TEST_FAIL_LARGE_ALLOC) of 512 KiB or more fails, as it would when
// the address space is used up (ulimit -v), while small ones go on working;
// with PRUNETAIL_TEST_FAIL_ALLOC_SIZE, the Nth of exactly that many bytes.

#include <cstddef>
#include <cstdlib>

// glibc's own allocator, which this one hands every allocation on to.
extern "C" void* __libc_malloc(size_t size);  // NOLINT(bugprone-reserved-identifier)

namespace {
int gCounted = 0;

bool Counts(size_t size) {
  const char* exact = std::getenv("PRUNETAIL_TEST_FAIL_ALLOC_SIZE");
  if (exact != nullptr) return size == std::strtoul(exact, nullptr, 10);
  return size >= (size_t{512} << 10);
}
}  // namespace

extern "C" void* malloc(size_t size) {
  if (Counts(size)) {
    const char* nth = std::getenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC");
    if (nth != nullptr && ++gCounted == std::atoi(nth)) return nullptr;
  }
  return __libc_malloc(size);
}
