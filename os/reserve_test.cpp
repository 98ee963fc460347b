// The memory reserve: each allocation that fails throws while a reserve is
// there to give back for the throw, and where none is left the process ends
// with its last words instead of an abort. operator new's handler is called
// as operator new calls it when the allocator has nothing left.

#include "os/reserve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>

namespace {

constexpr os::LastWords kWords{"out of memory on the console\r\n", "out of memory said\n", 77};

// Runs out `times` times in a row, renewing the reserve after each throw
// caught when `renew`; how many of them threw.
int RunOut(int times, bool renew) {
  int thrown = 0;
  for (int i = 0; i < times; ++i) {
    try {
      std::get_new_handler()();
    } catch (const std::bad_alloc&) {
      ++thrown;
      if (renew) os::RenewMemoryReserve();
    }
  }
  return thrown;
}

TEST(MemoryReserveTest, ThrowsWhileRenewedAndEndsWithTheLastWordsWhenNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool renew;
    int times;
    int status;  // 0: every time it threw
  };
  const Case cases[] = {
      {"renewed after each", true, 5, 0},
      {"not renewed: the first throws, the second ends it", false, 2, kWords.status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          os::SetLastWords(kWords);
          if (!os::KeepMemoryReserve()) _exit(1);
          _exit(RunOut(c.times, c.renew) == c.times ? 0 : 2);
        },
        ::testing::ExitedWithCode(c.status), c.status == 0 ? "^$" : "^out of memory said\n$");
  }
}

}  // namespace
