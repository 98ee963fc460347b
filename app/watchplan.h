#pragma once
// What a watch does next, decided from what it has seen; app/watch.cpp
// acts on it. Nothing here calls the system.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace watch {

using Clock = std::chrono::steady_clock;

/// A block as the cut in place counts them.
inline constexpr int64_t kBlockBytes = 4096;

/// After the loop has acted on what the kernel told it, it waits this long
/// (for a signal only) before it reads the kernel's news again: a fast
/// writer's events then come in batches, never one wake-up a write.
inline constexpr std::chrono::milliseconds kRest{10};

/// How often a file the kernel cannot watch (no inotify watch left) is
/// looked at instead.
inline constexpr std::chrono::seconds kTimerPeriod{1};

/// How far past its limit a watched file may grow before it is cut: a
/// thirty-second of the limit, and at least 4 blocks.
int64_t MarginFor(int64_t limitBytes);

/// The size over which a watched file is cut: its limit and the margin.
/// None for a limit of 0 or less, which never cuts.
std::optional<int64_t> CutAbove(int64_t limitBytes);

/// How long a file whose cut failed `failures` times in a row waits before
/// it is tried again: 50 ms after the first failure (a writer that opens
/// the log for each line is often just there), twice as long after each
/// further one, at most 64 s.
Clock::duration BackOff(int failures);

/// Whether a cut that failed is to be said (its console lines, its reason
/// on standard error), from the failures in a row before it and whether it
/// failed as the one before:
///
///   before  as the one before  said before  say
///   0       -                  -            no: it may be gone at once
///   1 or more  no              -            yes: another failure began
///   1 or more  yes             no           yes: the failure lasts
///   1 or more  yes             yes          no: said once is enough
bool SayFailure(int failuresBefore, bool sameAsBefore, bool saidBefore);

/// A watched file as last seen.
struct FileState {
  int64_t size = -1;  // -1: not there, or it cannot be looked at
  int64_t limitBytes = 0;
  int failures = 0;             // failed cuts in a row
  Clock::time_point retryAt{};  // with failures: not tried again before then
};

enum class Act { Leave, Cut };

/// Whether the file is to be cut now:
///
///   the file                                         act
///   not there, or a limit of 0 or less               Leave
///   at most its limit and the margin                 Leave
///   over it, its last cut failed, before retryAt     Leave
///   over it otherwise                                Cut
Act WhatToDo(const FileState& file, Clock::time_point now);

/// How the watch ends, from the number of SIGTERM and SIGINT that came:
///
///   signals  ending
///   0        GoOn: watch on
///   1        AfterTheCut: the cut in progress is finished, then it ends
///   2 or more  Abandon: a copy in progress is given up, then it ends
enum class Ending { GoOn, AfterTheCut, Abandon };
Ending EndingFor(int terminationSignals);

/// How long the loop may wait for the kernel when the earliest of `due`
/// (retries, the timer) comes: none when nothing is due (wait for the
/// kernel alone), zero when one is due already.
std::optional<Clock::duration> WaitFor(const std::vector<Clock::time_point>& due,
                                       Clock::time_point now);

}  // namespace watch
