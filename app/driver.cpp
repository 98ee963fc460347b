#include "app/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "activitylog/activitylog.h"
#include "app/options.h"
#include "app/runparts.h"
#include "app/watch.h"
#include "config/config.h"
#include "config/cutpaths.h"
#include "config/fixed_texts.h"
#include "cutter/cutter.h"
#include "cutter/lookahead.h"
#include "fs/files.h"
#include "fs/trust.h"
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

}  // namespace

// A log that does not exist yet is a normal state. Every outcome is named,
// so that a new one must be placed.
bool LeftUncut(const cutter::CutResult& result) {
  switch (result.outcome) {
    case cutter::Outcome::WithinLimit:
    case cutter::Outcome::Cut:
    // a matched file that is not where its pattern found it: not there
    case cutter::Outcome::LeftItsFolder:
    // a matched file that is no text log: a pattern's match, not a log
    case cutter::Outcome::PassedOverNotText:
      return false;
    case cutter::Outcome::CannotOpen:
      return result.error != ENOENT && result.error != ENOTDIR;
    case cutter::Outcome::NotRegular:
    case cutter::Outcome::IsSymbolicLink:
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
    case cutter::Outcome::WrittenDuringTheCut:
    case cutter::Outcome::NotText:
    case cutter::Outcome::HoleInKeptPart:
    // a watch asked to end again during the copy
    case cutter::Outcome::Abandoned:
      break;
  }
  return true;
}

void PrintBanner() {
  textio::Print("                              %s %s\n", config::kProgramName, config::kVersion);
  textio::Print("                      %s\n\n", config::kCredit);
}

// For a dry run, the way a cut would be made.
void TellReason(const cutter::CutResult& result, const std::string& path,
                const std::string& tempPath) {
  if (result.outcome == cutter::Outcome::Cut) {
    const std::string way = !result.why.empty() ? result.why
                            : result.inPlace    ? "cut in place"
                                                : "cut by copy";
    textio::PrintError("%s: %s: %s\n", config::kCommandName, path.c_str(), way.c_str());
    return;
  }
  const std::string* named = result.outcome == cutter::Outcome::PassedOverNotText
                                 ? &path
                                 : cutter::NamedPath(result.outcome, path, tempPath);
  if (named == nullptr) return;
  textio::PrintError("%s: %s: %s\n", config::kCommandName, named->c_str(),
                     cutter::ReasonOf(result).c_str());
}

void TellDoubt(const std::string& file, long line, const std::string& words) {
  textio::PrintError("%s: %s:%ld: %s\n", config::kCommandName, file.c_str(), line, words.c_str());
}

cutter::CutOptions CutOptionsFor(const RunHooks& hooks, const RunMode& mode) {
  return {.dryRun = mode.dryRun,
          .hooks = hooks.cut,
          .startFromBlank = config::StartFromBlank != 0,
          .keepLineEnds = config::KeepLineEnds != 0,
          .inPlace = config::InPlace != 0,
          .defaultSizeKB = config::DefaultSize,
          .lockWaitMs = cutter::kLockWaitMs};
}

// What the journal's line of a cut says, as the cut's hooks give it, and
// the hooks it stands in front of (the activity log's). The hooks are plain
// functions, so this lives here for the run.
namespace {

struct CutSeen {
  int64_t limitBytes = 0;
  int64_t oldSize = 0;
  int64_t newSize = -1;
};
CutSeen gCutSeen;
cutter::CutHooks gBehindJournal;

void SeeCutting(const std::string& path, int64_t limitBytes, int64_t oldSize) {
  gCutSeen = {limitBytes, oldSize, -1};
  if (gBehindJournal.Cutting != nullptr) gBehindJournal.Cutting(path, limitBytes, oldSize);
}

void SeeNewSize(int64_t newSize) {
  gCutSeen.newSize = newSize;
  if (gBehindJournal.NewSize != nullptr) gBehindJournal.NewSize(newSize);
}

}  // namespace

cutter::CutOptions WithSettings(cutter::CutOptions options, const config::CutSettings& settings) {
  options.startFromBlank = settings.StartFromBlank;
  options.keepLineEnds = settings.KeepLineEnds;
  options.inPlace = settings.InPlace;
  options.defaultSizeKB = settings.DefaultSizeKB;
  return options;
}

cutter::CutHooks JournalHooks(const cutter::CutHooks& hooks) {
  gBehindJournal = hooks;
  gCutSeen = {};
  cutter::CutHooks journal = hooks;
  journal.Cutting = SeeCutting;
  journal.NewSize = SeeNewSize;
  return journal;
}

void TellCutToJournal(const std::string& path, const cutter::CutResult& result, bool dryRun) {
  textio::PrintPlain(
      "%s: %s: %s %s from %lld to %lld bytes (limit %lld bytes)\n", config::kCommandName,
      path.c_str(), dryRun ? "would be cut" : "cut", result.inPlace ? "in place" : "by copy",
      static_cast<long long>(gCutSeen.oldSize), static_cast<long long>(gCutSeen.newSize),
      static_cast<long long>(gCutSeen.limitBytes));
}

namespace {

// The cutter gets its own copy of the temporary path, never TempName itself.
// A file left uncut says why on standard error on every run; the other
// error lines only with -v. `unreadable`, when not 0, is why the pattern
// that stands as `file` (it matched nothing) could not be expanded.
void CutOne(Run& run, const cutter::CutOptions& options, const fs::FilePath& file, int64_t limitKB,
            int unreadable = 0) {
  const fs::FilePath temp = cutter::TempPathBeside(file);
  cutter::CutResult result = cutter::CutFile(file, temp, limitKB, options);
  if (unreadable != 0 && result.outcome == cutter::Outcome::CannotOpen) result.error = unreadable;
  const bool uncut = LeftUncut(result);
  if (uncut) ++run.leftUncut;
  if (uncut || run.mode.verbose) TellReason(result, file.shown, temp.shown);
  if (run.mode.journal && result.outcome == cutter::Outcome::Cut) {
    TellCutToJournal(file.shown, result, run.mode.dryRun);
  }
}

// The run's options with the settings an entry cuts with.
cutter::CutOptions OptionsOf(const Run& run, const config::CutEntry& entry) {
  return WithSettings(run.cut, entry.Settings);
}

// What the run comes to, in the order of its Cut lines: the cut of each
// file a glance could not tell within its limit, and what else an entry
// tells at its place among them.
struct Turn {
  enum class Kind : uint8_t { Cut, Told, ReadError } kind = Kind::Cut;
  const config::CutEntry* entry = nullptr;  // Cut: its line, with its settings
  fs::FilePath file;                        // Cut
  // Cut: why the pattern that stands as the file (it matched nothing) could
  // not be expanded; ReadError: why the entry's directories could not all
  // be read.
  int error = 0;
  std::string text;   // Told: the line; ReadError: the entry's path
  bool over = false;  // Cut: glanced at over its limit
};

void RunTurn(Run& run, const Turn& turn) {
  switch (turn.kind) {
    case Turn::Kind::Cut:
      CutOne(run, OptionsOf(run, *turn.entry), turn.file, turn.entry->MaxSizeKB, turn.error);
      return;
    case Turn::Kind::Told:
      textio::PrintError("%s", turn.text.c_str());
      return;
    case Turn::Kind::ReadError:
      // A pattern whose directories could not all be read leaves the files
      // there uncut.
      ++run.leftUncut;
      textio::PrintError("%s: %s: %s\n", config::kCommandName, turn.text.c_str(),
                         std::strerror(turn.error));
      return;
  }
}

struct IdHash {
  size_t operator()(const fs::FileId& id) const {
    return std::hash<uint64_t>()(id.inode * 31 + id.device);
  }
};
using IdSet = std::unordered_set<fs::FileId, IdHash>;

// Every Cut line's path resolved once, before the first cut (the cuts leave
// the names they find as they found them, so a pattern would match the same
// files at its turn), and every file glanced at: one within its limit ends
// there, unopened, without a turn. A file met again after it was seen over
// its limit has its turn at every meeting, measured then, and so has the
// activity log, which the run writes as it goes. A dry run foresees a file
// that a cut before would change at what that cut would leave of it.
std::vector<Turn> ResolveTurns(const RunMode& mode) {
  std::vector<Turn> turns;
  cutter::Glances glances;
  fs::FileInfo log;
  const bool haveLog =
      !config::LogFileName.empty() &&
      fs::ExamineFile(fs::WrittenPath(config::LogFileName), log) == fs::EntryKind::Regular;
  IdSet over, again;
  for (const config::CutEntry* entry = config::CutList.First; entry != nullptr;
       entry = entry->Next) {
    std::vector<fs::FilePath> files;
    std::vector<std::string> told;
    int readError = 0;
    const config::CutPathKind kind =
        config::ExpandCutPath(entry->Path, cutter::kTempFileName, files, &told, &readError);
    if (kind != config::CutPathKind::Unreadable) readError = 0;
    for (std::string& line : told) {
      turns.push_back({Turn::Kind::Told, nullptr, {}, 0, std::move(line)});
    }
    const bool nothingMatched = files.size() == 1 && !files.front().found;
    for (fs::FilePath& file : files) {
      fs::FileId id;
      const cutter::Glanced glanced =
          cutter::GlanceAt(glances, file, entry->MaxSizeKB, entry->Settings.DefaultSizeKB, id);
      const bool cutBefore = !(id == fs::FileId{}) && over.count(id) > 0;
      if (cutBefore && mode.dryRun) again.insert(id);
      if (glanced == cutter::Glanced::WithinLimit && !cutBefore && !(haveLog && id == log.id)) {
        continue;
      }
      if (glanced == cutter::Glanced::OverLimit) over.insert(id);
      turns.push_back({Turn::Kind::Cut,
                       entry,
                       std::move(file),
                       nothingMatched ? readError : 0,
                       {},
                       glanced == cutter::Glanced::OverLimit});
    }
    if (readError != 0 && !nothingMatched) {
      turns.push_back({Turn::Kind::ReadError, nullptr, {}, readError, entry->Path});
    }
  }
  if (mode.dryRun) {
    // The activity log is met once more, for its own cut at the end.
    if (haveLog && over.count(log.id) > 0) again.insert(log.id);
    cutter::ForeseeAgain(std::vector<fs::FileId>(again.begin(), again.end()));
  }
  return turns;
}

}  // namespace

void PrintClosingCount() {
  textio::Print("\n%s%s\n", config::kProgramName,
                config::SessionCountText(cutter::CutCount).c_str());
}

namespace {

// Where the package puts its configuration.
constexpr const char* kPackagedDirectory = "/etc/prunetail";

}  // namespace

void TellNoConfig(int err, const std::string& name) {
  if (!config::Refusal.console.empty()) {
    // A configuration that someone else could have written gives no orders;
    // why is always said, since nothing else of this run will be.
    textio::Print("%s\n", config::Refusal.console.c_str());
    textio::PrintError("%s: %s: %s\n", config::kCommandName, config::Refusal.path.c_str(),
                       config::Refusal.reason.c_str());
  } else {
    textio::Print("Could'nt Open \"%s\",Please Check Its In The Same Folder As \"EXE\" \n",
                  name.c_str());
    const std::string here = fs::CurrentDirectory();
    if (err == ENOENT && name == config::kConfigFileName) {
      textio::PrintError("%s: no %s in %s (use -C DIR, for example -C %s)\n", config::kCommandName,
                         config::kConfigFileName, here.c_str(), kPackagedDirectory);
    } else {
      textio::PrintError("%s: %s in %s: %s\n", config::kCommandName, name.c_str(), here.c_str(),
                         std::strerror(err));
    }
  }
}

namespace {

// `err` is why the configuration `mode.configName` could not be loaded.
int FailWithoutConfig(int err, const RunMode& mode) {
  TellNoConfig(err, mode.configName);
  config::FreeEntries();
  textio::CloseAllStreams();
  // Nobody sees a prompt that the journal does not keep.
  if (mode.journal) return kExitNoConfig;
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

// -C, in turn, and then the directory of -c's file; false after saying why
// one failed. Each is walked step by step, since the configuration read
// there is trusted only as far as the way to it is.
bool ChangeDirectories(const std::vector<std::string>& directories) {
  for (const std::string& dir : directories) {
    std::string why;
    if (!fs::ChangeDirectoryTrusted(dir, why)) {
      textio::PrintError("%s: cannot change to '%s': %s\n", config::kCommandName, dir.c_str(),
                         why.empty() ? std::strerror(errno) : why.c_str());
      return false;
    }
  }
  return true;
}

// The command reads no file named on its command line; one that names a
// Prunetal.CFG was most likely meant as the configuration.
void WarnOfIgnored(const std::vector<std::string>& ignored) {
  for (const std::string& arg : ignored) {
    const size_t slash = arg.rfind('/');
    const std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
    if (name != config::kConfigFileName) {
      textio::PrintError("%s: the argument '%s' is ignored\n", config::kCommandName, arg.c_str());
      continue;
    }
    // Built in one step: GCC 12 at -O3 warns (-Wrestrict) on assigning a
    // literal to it afterwards, a known false positive.
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : arg.substr(0, slash);
    textio::PrintError(
        "%s: the argument '%s' is ignored; %s is read from the current directory "
        "(use -C %s)\n",
        config::kCommandName, arg.c_str(), config::kConfigFileName, dir.c_str());
  }
}

// The files glanced at over their limits looked for in one pass at every
// process before the first cut, as each would be looked for at its turn:
// with the activity log already open, so that a Cut line naming it finds
// the run's own writer. (The log's own cut at the end comes long after, and
// looks for itself.) Memory that runs out meanwhile costs only the look
// ahead: each file then looks for itself at its turn.
void LookAheadAtWriters(const std::vector<Turn>& turns) {
  try {
    std::vector<cutter::Upcoming> upcoming;
    for (const Turn& turn : turns) {
      if (!turn.over) continue;
      // Each with its own file's default size: none is left to the look's.
      const config::CutEntry& entry = *turn.entry;
      upcoming.push_back(
          {turn.file, entry.MaxSizeKB > 0 ? entry.MaxSizeKB : entry.Settings.DefaultSizeKB});
    }
    cutter::LookAheadAtWriters(upcoming, 0);
  } catch (const std::bad_alloc&) {
    os::RenewMemoryReserve();
    cutter::ForgetLookAhead();
  }
}

}  // namespace

int RunProgram(const RunHooks& hooks, const RunMode& mode) {
  // Lines that look like mistakes are told on every run, so that a typo
  // cannot leave a log unwatched without a word; a pattern that matches
  // nothing now is a normal state, told by a dry run only.
  config::SetLintReporter(TellDoubt, mode.dryRun);
  PrintBanner();
  if (config::ReadConfig(mode.configName) == 0) return FailWithoutConfig(errno, mode);
  os::SetLastWords(kOutOfMemoryInTheRun);
  Run run{mode, CutOptionsFor(hooks, mode)};
  if (mode.journal) run.cut.hooks = JournalHooks(run.cut.hooks);
  if (hooks.Start != nullptr) hooks.Start();
  {
    const std::vector<Turn> turns = ResolveTurns(mode);
    LookAheadAtWriters(turns);
    for (const Turn& turn : turns) RunTurn(run, turn);
  }
  // The activity log is closed for its own cut: what was seen ahead is not
  // what its cut will find.
  cutter::ForgetLookAhead();
  config::FreeEntries();
  if (hooks.Finish != nullptr) hooks.Finish();
  if (hooks.Close != nullptr) hooks.Close();
  textio::CloseAllStreams();
  // The activity log is closed now, so its own cut leaves no line in it.
  if (!config::LogFileName.empty()) {
    CutOne(run, run.cut, fs::WrittenPath(config::LogFileName), config::LogMaxSize);
  }
  PrintClosingCount();
  if (mode.dryRun) textio::Print("%sChanged Nothing In This Dry Run\n", config::kProgramName);
  cutter::ForgetForeseen();
  return run.leftUncut > 0 || config::LeftOut > 0 ? kExitUncut : kExitDone;
}

// A dry run keeps no activity log, but one that does not exist yet is
// foreseen as the run would create it: its lines go to a stand-in, so that
// the log's own cut shows what the real run's would. (The hooks write
// nothing while no log is open.)
void OpenForeseenLog() { activitylog::OpenForeseenActivityLog(); }

int RunWithActivityLog(const RunMode& mode) {
  if (mode.dryRun) {
    RunHooks hooks;
    hooks.Start = OpenForeseenLog;
    hooks.Finish = activitylog::FinishActivityLog;
    hooks.Close = activitylog::CloseActivityLog;
    hooks.cut = activitylog::CutterHooks();
    return RunProgram(hooks, mode);
  }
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
  WarnOfIgnored(options.ignored);
  RunMode mode{.dryRun = options.dryRun, .verbose = options.verbose, .journal = options.journal};
  std::vector<std::string> directories = options.directories;
  if (options.config) {
    // Read where it lies, so that its relative paths count from there.
    std::string dir;
    fs::SplitHostPath(*options.config, dir, mode.configName);
    if (mode.configName.empty()) {
      return UsageError("option '--config' names no file: '" + *options.config + "'");
    }
    if (dir != ".") directories.push_back(dir);
  }
  if (!ChangeDirectories(directories)) return kExitUsage;
  if (mode.journal) textio::MuteConsole();
  if (options.watch) return RunWatch(mode);
  return RunWithActivityLog(mode);
}

}  // namespace app
