/*
 * Answers each question from its arguments alone, the current time included, and keeps nothing
 * between calls, so the caller carries the failure count and retry time itself. WhatToDo takes its
 * threshold from CutAbove, which adds MarginFor to the limit. BackOff and WaitFor turn failures
 * and due times into waits.
 */
#include "app/watchplan.h"

#include <algorithm>

namespace watch {

int64_t MarginFor(int64_t limitBytes) { return std::max(limitBytes / 32, 4 * kBlockBytes); }

std::optional<int64_t> CutAbove(int64_t limitBytes) {
  if (limitBytes <= 0) return std::nullopt;
  return limitBytes + MarginFor(limitBytes);
}

Clock::duration BackOff(int failures) {
  constexpr std::chrono::milliseconds kFirst{50};
  constexpr std::chrono::seconds kLongest{64};
  // The clamp bounds the shift: 11 failures give 50 << 10 = 51200 ms, 12 give 102400 ms, held to
  // 64 s, and 1000 shift no further.
  const int doublings = std::clamp(failures - 1, 0, 11);
  return std::min<Clock::duration>(kFirst * (int64_t{1} << doublings), kLongest);
}

bool SayFailure(int failuresBefore, bool sameAsBefore, bool saidBefore) {
  if (failuresBefore == 0) return false;
  return !sameAsBefore || !saidBefore;
}

Act WhatToDo(const FileState& file, Clock::time_point now) {
  const std::optional<int64_t> above = CutAbove(file.limitBytes);
  if (file.size < 0 || !above || file.size <= *above) return Act::Leave;
  if (file.failures > 0 && now < file.retryAt) return Act::Leave;
  return Act::Cut;
}

Ending EndingFor(int terminationSignals) {
  if (terminationSignals <= 0) return Ending::GoOn;
  return terminationSignals == 1 ? Ending::AfterTheCut : Ending::Abandon;
}

std::optional<Clock::duration> WaitFor(const std::vector<Clock::time_point>& due,
                                       Clock::time_point now) {
  if (due.empty()) return std::nullopt;
  const Clock::time_point first = *std::min_element(due.begin(), due.end());
  return first <= now ? Clock::duration::zero() : first - now;
}

}  // namespace watch
