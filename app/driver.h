#pragma once
// The run driver: one complete run, from the banner to the exit status.

#include <string>
#include <vector>

#include "config/fixed_texts.h"
#include "cutter/cutter.h"
#include "os/reserve.h"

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
  /// Given to every cut of the run; a dry run calls none of them.
  cutter::CutHooks cut;
};

/// Exit statuses.
///
///   status  when
///   0       the configuration was loaded and every file found over its
///           limit was cut (a missing watched file is no failure)
///   1       at least one file over its limit was left uncut by an error
///           or a refusal, or the configuration was read without a part
///           an Include line names (config::LeftOut)
///   2       a usage error: an unknown option, an option without its
///           argument, a directory that -C cannot change to
///   255     Prunetal.CFG (or the file -c names) could not be loaded, or
///           memory ran out before it was
inline constexpr int kExitDone = 0;
inline constexpr int kExitUncut = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoConfig = 255;

/// What the run says when memory runs out where no cut and no reading of
/// the configuration can tell it: before the configuration is loaded nothing
/// was cut; after, the files not reached yet are left uncut.
inline constexpr os::LastWords kOutOfMemoryUnloaded{
    "Ran out of Memory!\r\n", "prunetail: Cannot allocate memory; nothing was cut\n",
    kExitNoConfig};
inline constexpr os::LastWords kOutOfMemoryInTheRun{
    "Ran out of Memory!\r\n",
    "prunetail: Cannot allocate memory; the run stops here, the files after the last one shown "
    "left as they are\n",
    kExitUncut};

/// How a run goes beyond what it always does.
struct RunMode {
  /// The run as it would go, nothing changed (cutter::CutOptions::dryRun);
  /// lines of Prunetal.CFG that look like mistakes told on standard error;
  /// after the closing count, "Prunetail Changed Nothing In This Dry Run".
  bool dryRun = false;
  /// For every error line of a cut, "prunetail: PATH: REASON" on standard
  /// error, PATH being the path that the line names.
  bool verbose = false;
  /// For a journal that keeps standard output and standard error: nothing
  /// of the console record (the activity log keeps it) and no prompt, but
  /// for every file cut one plain line on standard output, "prunetail:
  /// PATH: cut by copy from OLD to NEW bytes (limit LIMIT bytes)" ("in
  /// place"; "would be cut" in a dry run). Standard error is as ever.
  bool journal = false;
  /// The configuration file read from the current directory.
  std::string configName = config::kConfigFileName;
};

/// Carries out one run in the current directory and returns its exit status:
/// banner; configuration; every listed file cut in order; the activity log
/// cut by its own limit; the closing count. Without a loaded configuration:
/// the failure message, the prompt and one character read from standard
/// input (on a terminal, the rest of what was typed is thrown away).
int RunProgram(const RunHooks& hooks, const RunMode& mode = {});

/// RunProgram with the activity log wired in: its run hooks, and its line
/// writer in the cutter's hooks. A dry run keeps no activity log.
int RunWithActivityLog(const RunMode& mode = {});

/// The whole program for the arguments after its name: the options (see
/// app/options.h) first, then the run they ask for. Returns the exit status.
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace app
