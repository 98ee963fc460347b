#pragma once
// The run driver: one complete run, from the banner to the exit status.

namespace app {

/// Points of the run at which the run's record opens and closes; each is
/// optional (null: nothing happens).
struct RunHooks {
  /// After the configuration was loaded, before the first entry is cut.
  void (*Start)() = nullptr;
  /// After the cut list was released, before every open stream is closed.
  void (*Finish)() = nullptr;
  /// When every open stream is closed, before the activity log's own cut.
  void (*Close)() = nullptr;
};

/// Exit status of a run that loaded its configuration.
inline constexpr int kExitDone = 0;
/// Exit status when Prunetal.CFG could not be loaded.
inline constexpr int kExitNoConfig = 255;

/// Carries out one run in the current directory and returns its exit status:
/// banner; configuration; every listed file cut in order; the activity log
/// cut by its own limit; the closing count. Without a loaded configuration:
/// the failure message, the prompt and one character read from standard
/// input.
int RunProgram(const RunHooks& hooks);

/// RunProgram with the activity log wired in: its run hooks, and its line
/// writer in the cutter's hooks.
int RunWithActivityLog();

}  // namespace app
