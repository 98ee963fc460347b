#include "app/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "activitylog/activitylog.h"
#include "app/options.h"
#include "config/config.h"
#include "config/cutpaths.h"
#include "config/fixed_texts.h"
#include "cutter/cutter.h"
#include "fs/files.h"
#include "textio/console.h"
#include "textio/textstream.h"

namespace app {
namespace {

// One run as its cuts go: how it goes, what every cut goes by, and the
// files found over their limit and left uncut.
struct Run {
  const RunMode& mode;
  cutter::CutOptions cut;
  int leftUncut = 0;
};

// A file over its limit that the cut did not get to. A watched file that is
// missing or cannot be opened is none: a log that does not exist yet is a
// normal state. Every outcome is named, so that a new one must be placed.
bool LeftUncut(cutter::Outcome outcome) {
  switch (outcome) {
    case cutter::Outcome::WithinLimit:
    case cutter::Outcome::Cut:
    case cutter::Outcome::CannotOpen:
    case cutter::Outcome::NotRegular:
    case cutter::Outcome::IsSymbolicLink:
    // a matched file that is not where its pattern found it: not there
    case cutter::Outcome::LeftItsFolder:
      return false;
    case cutter::Outcome::ReadFailed:
    case cutter::Outcome::IsTempFile:
    case cutter::Outcome::OpenForWriting:
    case cutter::Outcome::CannotLock:
    case cutter::Outcome::KeptBeingReplaced:
    case cutter::Outcome::CannotCreateTemp:
    case cutter::Outcome::CannotKeepOwner:
    case cutter::Outcome::WriteFailed:
    case cutter::Outcome::ReplaceFailed:
    case cutter::Outcome::LockTimedOut:
    case cutter::Outcome::HasHardLinks:
    case cutter::Outcome::CannotKeepAcl:
    case cutter::Outcome::TempReplaced:
    case cutter::Outcome::TempMovedAway:
    case cutter::Outcome::TempLost:
    case cutter::Outcome::ReplacedUnseen:
    case cutter::Outcome::LateLinesNotCarried:
    case cutter::Outcome::OutOfMemory:
    // cut in place, but the notice is not there
    case cutter::Outcome::NoticeWriteFailed:
    // cut, but lines a writer added may be missing from it
    case cutter::Outcome::LinesMayBeLost:
      break;
  }
  return true;
}

void PrintBanner() {
  textio::Print("                              %s %s\n", config::kProgramName, config::kVersion);
  textio::Print("                      %s\n\n", config::kCredit);
}

// The reason behind a cut's console line, on standard error; for a cut,
// the way it was made (or, in a dry run, would be).
void TellReason(const cutter::CutResult& result, const std::string& path,
                const std::string& tempPath) {
  if (result.outcome == cutter::Outcome::Cut) {
    textio::PrintError("%s: %s: %s\n", config::kCommandName, path.c_str(),
                       result.inPlace ? "cut in place" : "cut by copy");
    return;
  }
  const std::string* named = cutter::NamedPath(result.outcome, path, tempPath);
  if (named == nullptr) return;
  textio::PrintError("%s: %s: %s\n", config::kCommandName, named->c_str(),
                     cutter::ReasonOf(result).c_str());
}

void TellDoubt(long line, const std::string& words) {
  textio::PrintError("%s: %s:%ld: %s\n", config::kCommandName, config::kConfigFileName, line,
                     words.c_str());
}

// What every cut of the run goes by: the mode, the run's record, and the
// settings Prunetal.CFG gave, read once it is loaded.
cutter::CutOptions CutOptionsFor(const RunHooks& hooks, const RunMode& mode) {
  return {.dryRun = mode.dryRun,
          .hooks = hooks.cut,
          .startFromBlank = config::StartFromBlank != 0,
          .keepLineEnds = config::KeepLineEnds != 0,
          .inPlace = config::InPlace != 0,
          .defaultSizeKB = config::DefaultSize,
          .lockWaitMs = cutter::kLockWaitMs};
}

// The cutter gets its own copy of the temporary path, never TempName itself.
void CutOne(Run& run, const fs::FilePath& file, int32_t limitKB) {
  const fs::FilePath temp = cutter::TempPathBeside(file);
  const cutter::CutResult result = cutter::CutFile(file, temp, limitKB, run.cut);
  if (LeftUncut(result.outcome)) ++run.leftUncut;
  if (run.mode.verbose) TellReason(result, file.shown, temp.shown);
}

// A pattern is expanded only when its entry's turn comes, so it sees the
// files as the entries before it left them.
void CutListed(Run& run, const config::CutEntry& entry) {
  std::vector<fs::FilePath> files;
  config::ExpandCutPath(entry.Path, cutter::kTempFileName, files, true);
  for (const fs::FilePath& file : files) CutOne(run, file, entry.MaxSizeKB);
}

void PrintClosingCount() {
  textio::Print("\n%s%s\n", config::kProgramName,
                config::SessionCountText(cutter::CutCount).c_str());
}

// `err` is why Prunetal.CFG could not be loaded.
int FailWithoutConfig(int err, const RunMode& mode) {
  if (!config::Refusal.console.empty()) {
    // A configuration that someone else could have written gives no orders;
    // why is always said, since nothing else of this run will be.
    textio::Print("%s\n", config::Refusal.console.c_str());
    textio::PrintError("%s: %s: %s\n", config::kCommandName, config::kConfigFileName,
                       config::Refusal.reason.c_str());
  } else {
    textio::Print("Could'nt Open \"%s\",Please Check Its In The Same Folder As \"EXE\" \n",
                  config::kConfigFileName);
  }
  if (mode.verbose && config::Refusal.console.empty()) {
    textio::PrintError("%s: %s: %s\n", config::kCommandName, config::kConfigFileName,
                       std::strerror(err));
  }
  config::FreeEntries();
  textio::CloseAllStreams();
  textio::Print("\nPress 'Return' Key!\n");
  textio::ReadConsoleChar();
  // The rest of the line would otherwise reach the shell as a command.
  textio::DiscardTypedAhead();
  return kExitNoConfig;
}

int UsageError(const std::string& problem) {
  textio::PrintError("%s: %s\n", config::kCommandName, problem.c_str());
  textio::PrintError("Try '%s --help'.\n", config::kCommandName);
  return kExitUsage;
}

// -C, in turn; false after saying why one failed.
bool ChangeDirectories(const std::vector<std::string>& directories) {
  for (const std::string& dir : directories) {
    if (!fs::ChangeDirectory(dir)) {
      textio::PrintError("%s: cannot change to '%s': %s\n", config::kCommandName, dir.c_str(),
                         std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int RunProgram(const RunHooks& hooks, const RunMode& mode) {
  config::SetLintReporter(mode.dryRun ? TellDoubt : nullptr);
  PrintBanner();
  if (config::ReadConfig() == 0) return FailWithoutConfig(errno, mode);
  Run run{mode, CutOptionsFor(hooks, mode)};
  if (hooks.Start != nullptr) hooks.Start();
  for (const config::CutEntry* entry = config::CutList.First; entry != nullptr;
       entry = entry->Next) {
    CutListed(run, *entry);
  }
  config::FreeEntries();
  if (hooks.Finish != nullptr) hooks.Finish();
  if (hooks.Close != nullptr) hooks.Close();
  textio::CloseAllStreams();
  // The activity log is closed now, so its own cut leaves no line in it.
  if (!config::LogFileName.empty()) {
    CutOne(run, fs::WrittenPath(config::LogFileName), config::LogMaxSize);
  }
  PrintClosingCount();
  if (mode.dryRun) textio::Print("%sChanged Nothing In This Dry Run\n", config::kProgramName);
  return run.leftUncut > 0 ? kExitUncut : kExitDone;
}

int RunWithActivityLog(const RunMode& mode) {
  if (mode.dryRun) return RunProgram({}, mode);
  RunHooks hooks;
  hooks.Start = activitylog::OpenActivityLog;
  hooks.Finish = activitylog::FinishActivityLog;
  hooks.Close = activitylog::CloseActivityLog;
  hooks.cut = activitylog::CutterHooks();
  return RunProgram(hooks, mode);
}

int RunCommandLine(const std::vector<std::string>& args) {
  const Options options = ParseOptions(args);
  switch (options.action) {
    case Action::UsageError:
      return UsageError(options.problem);
    case Action::Help:
      textio::Print("%s", UsageText());
      return kExitDone;
    case Action::Version:
      textio::Print("%s %s\n%s\n", config::kCommandName, config::kVersionNumber, config::kCredit);
      return kExitDone;
    case Action::Run:
      break;
  }
  if (!ChangeDirectories(options.directories)) return kExitUsage;
  return RunWithActivityLog({.dryRun = options.dryRun, .verbose = options.verbose});
}

}  // namespace app
