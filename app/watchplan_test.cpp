/*
 * Checks the watch's decisions at the values where each answer changes. The functions are called
 * directly with made-up sizes, counts and times, so no test sleeps or touches a file. Tables carry
 * the cases for thresholds and actions; the streamed values name the row that failed.
 */
#include "app/watchplan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using watch::Clock;

TEST(WatchPlan, TheMarginIsAThirtySecondOfTheLimitAndAtLeastFourBlocks) {
  struct Case {
    int64_t limit;
    std::optional<int64_t> above;
  };
  // At 1024 bytes a thirty-second is 32, so the floor of 16384 applies; at 600 KB it is 19200,
  // which is over the floor.
  const Case cases[] = {
      {0, std::nullopt},
      {-1024, std::nullopt},
      {1024, 1024 + 16384},
      {int64_t{512} * 1024, int64_t{512} * 1024 + 16384},  // a thirty-second is exactly 4 blocks
      {int64_t{600} * 1024, int64_t{600} * 1024 + int64_t{600} * 32},
      {8 << 20, (8 << 20) + (256 << 10)},
      {(int64_t{1} << 40), (int64_t{1} << 40) + (int64_t{1} << 35)},
  };
  for (const Case& c : cases) EXPECT_EQ(watch::CutAbove(c.limit), c.above) << c.limit;
}

TEST(WatchPlan, WhatToDoWithAFile) {
  // A fixed time instead of the clock's own makes the retryAt rows exact to the tick.
  const Clock::time_point now{seconds(1000)};
  const int64_t limit = int64_t{64} * 1024;
  // A thirty-second of 64 KB is only 2 KB, so the 16 KB floor sets the threshold: 81920 bytes.
  const int64_t above = limit + int64_t{16} * 1024;
  struct Case {
    watch::FileState file;
    watch::Act act;
  };
  // Both comparisons are tested at equality: a size of exactly the threshold is left, while a
  // retryAt of exactly now allows the cut.
  const Case cases[] = {
      {{.size = -1, .limitBytes = limit}, watch::Act::Leave},
      {{.size = above + 1, .limitBytes = 0}, watch::Act::Leave},
      {{.size = limit + 1, .limitBytes = limit}, watch::Act::Leave},
      {{.size = above, .limitBytes = limit}, watch::Act::Leave},
      {{.size = above + 1, .limitBytes = limit}, watch::Act::Cut},
      {{.size = above + 1, .limitBytes = limit, .failures = 2, .retryAt = now + milliseconds(1)},
       watch::Act::Leave},
      {{.size = above + 1, .limitBytes = limit, .failures = 2, .retryAt = now}, watch::Act::Cut},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch::WhatToDo(c.file, now), c.act) << c.file.size << " " << c.file.failures;
  }
}

TEST(WatchPlan, BackOffDoublesFromFiftyMillisecondsToAMinuteAndMore) {
  EXPECT_EQ(watch::BackOff(1), milliseconds(50));
  EXPECT_EQ(watch::BackOff(2), milliseconds(100));
  EXPECT_EQ(watch::BackOff(5), milliseconds(800));
  // The last wait below the cap, then the first one held to it.
  EXPECT_EQ(watch::BackOff(11), milliseconds(51200));
  EXPECT_EQ(watch::BackOff(12), seconds(64));
  EXPECT_EQ(watch::BackOff(1000), seconds(64));
}

TEST(WatchPlan, AFailureIsSaidWhenItLastsOrChanges) {
  // With no failure before, the two flags do not matter; from one on, they alone decide.
  EXPECT_FALSE(watch::SayFailure(0, false, false));
  EXPECT_TRUE(watch::SayFailure(1, true, false));
  EXPECT_TRUE(watch::SayFailure(1, false, true));
  EXPECT_FALSE(watch::SayFailure(1, true, true));
  EXPECT_FALSE(watch::SayFailure(7, true, true));
}

TEST(WatchPlan, EndingAndWaiting) {
  EXPECT_EQ(watch::EndingFor(0), watch::Ending::GoOn);
  EXPECT_EQ(watch::EndingFor(1), watch::Ending::AfterTheCut);
  EXPECT_EQ(watch::EndingFor(2), watch::Ending::Abandon);
  EXPECT_EQ(watch::EndingFor(5), watch::Ending::Abandon);
  const Clock::time_point now{seconds(1000)};
  EXPECT_EQ(watch::WaitFor({}, now), std::nullopt);
  // The due times are out of order on purpose: the earliest counts, not the first listed.
  EXPECT_EQ(watch::WaitFor({now + seconds(3), now + seconds(1)}, now),
            std::optional<Clock::duration>(seconds(1)));
  // A time already past gives zero, not minus 3 s, even with another still ahead.
  EXPECT_EQ(watch::WaitFor({now - seconds(3), now + seconds(1)}, now),
            std::optional<Clock::duration>(Clock::duration::zero()));
}

}  // namespace
