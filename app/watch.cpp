#include "app/watch.h"

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "activitylog/activitylog.h"
#include "app/runparts.h"
#include "app/watchplan.h"
#include "config/config.h"
#include "config/cutpaths.h"
#include "config/fixed_texts.h"
#include "cutter/cutter.h"
#include "fs/files.h"
#include "fs/inotify.h"
#include "os/calls.h"
#include "os/service.h"
#include "os/signals.h"
#include "textio/console.h"
#include "textio/textstream.h"

namespace app {
namespace {

using watch::Clock;

// What the watch took from a configuration, so that one that cannot be
// used when it is read again leaves this one in use.
struct Setup {
  struct Entry {
    std::string path;
    int64_t limitKB = 0;
    config::CutSettings settings{};  // those of the entry's own file
  };
  std::vector<Entry> entries;
  std::string logName;
  int64_t logMaxSizeKB = 0;
  int64_t defaultSizeKB = 50;
  int startFromBlank = 0;
  int keepLineEnds = 0;
  int inPlace = 0;
  std::vector<std::string> configFiles;
  std::vector<std::string> configDirectories;
};

// The reader's settings and list as the watch keeps them; the list is
// released.
Setup TakeSetup() {
  Setup setup;
  for (const config::CutEntry* entry = config::CutList.First; entry != nullptr;
       entry = entry->Next) {
    setup.entries.push_back({entry->Path, entry->MaxSizeKB, entry->Settings});
  }
  config::FreeEntries();
  setup.logName = config::LogFileName;
  setup.logMaxSizeKB = config::LogMaxSize;
  setup.defaultSizeKB = config::DefaultSize;
  setup.startFromBlank = config::StartFromBlank;
  setup.keepLineEnds = config::KeepLineEnds;
  setup.inPlace = config::InPlace;
  setup.configFiles = config::FilesRead;
  setup.configDirectories = config::DirectoriesIncluded;
  return setup;
}

// The settings of Prunetal.CFG itself, which the activity log is cut by.
config::CutSettings MainSettings(const Setup& setup) {
  return {.DefaultSizeKB = setup.defaultSizeKB,
          .StartFromBlank = setup.startFromBlank != 0,
          .KeepLineEnds = setup.keepLineEnds != 0,
          .InPlace = setup.inPlace != 0};
}

// The settings back where the activity log and CutOptionsFor read them.
void PutBack(const Setup& setup) {
  config::LogFileName = setup.logName;
  config::LogMaxSize = setup.logMaxSizeKB;
  config::DefaultSize = setup.defaultSizeKB;
  config::StartFromBlank = setup.startFromBlank;
  config::KeepLineEnds = setup.keepLineEnds;
  config::InPlace = setup.inPlace;
}

// A file the watch holds within its limit, and how its cuts went.
struct Held {
  fs::FilePath file;
  int64_t limitKB = 0;
  config::CutSettings settings{};  // the activity log's: Prunetal.CFG's own
  bool isLog = false;              // the activity log, closed for its own cut
  watch::FileState state{};
  cutter::Outcome failedAs = cutter::Outcome::WithinLimit;
  int failedError = 0;
  bool failureSaid = false;
  bool dirty = false;  // the kernel told of a write since it was looked at
};

// What the kernel's events on one watch stand for.
struct Roles {
  std::vector<size_t> files;  // the held files it is (by index)
  bool directory = false;     // a name in it may be a file to hold
  bool configFile = false;    // a configuration file read
  bool configHome = false;    // the directory of Prunetal.CFG
  bool includes = false;      // a directory an Include line named
};

struct Watch {
  const RunMode& mode;
  os::SignalReader& signals;
  Setup setup;
  cutter::CutOptions cut{};
  fs::Inotify inotify{};
  bool kernel = false;  // the inotify instance could be had
  std::vector<Held> held{};
  std::unordered_map<int, Roles> roles{};
  std::set<std::string> onTimer{};  // paths no watch could be had for
  bool missingDirectory = false;    // a directory to watch is not there yet
  Clock::time_point nextTick{};
  int terminations = 0;
  bool reload = false;
  bool rescan = false;
  bool lookAll = false;
  std::string lastStatus{};
};

// The watch the copy's abandon hook reads the signals of; set while it runs.
Watch* gWatch = nullptr;

// The activity log's hooks, and those of their calls that wait while a
// retry's lines are held back with the console's.
cutter::CutHooks gLogHooks;
bool gHooksHeld = false;
std::vector<std::function<void()>> gHeldHooks;

void ToLog(std::function<void()> call) {
  if (gHooksHeld) {
    gHeldHooks.push_back(std::move(call));
  } else {
    call();
  }
}

void LogTempFileFailed(const std::string& tempPath) {
  ToLog([tempPath] { gLogHooks.TempFileFailed(tempPath); });
}
void LogCutting(const std::string& path, int64_t limitBytes, int64_t oldSize) {
  ToLog([=] { gLogHooks.Cutting(path, limitBytes, oldSize); });
}
void LogNewSize(int64_t newSize) {
  ToLog([newSize] { gLogHooks.NewSize(newSize); });
}
void LogFailure(const std::string& message) {
  ToLog([message] { gLogHooks.Failure(message); });
}

void HoldBack() {
  textio::HoldConsole();
  gHooksHeld = true;
}

void Release(bool show) {
  textio::ReleaseConsole(show);
  gHooksHeld = false;
  std::vector<std::function<void()>> calls;
  calls.swap(gHeldHooks);
  if (show) {
    for (const std::function<void()>& call : calls) call();
  }
}

void TakeSignals(Watch& w) {
  for (const int signal : w.signals.Take()) {
    if (signal == SIGHUP) {
      w.reload = true;
    } else {
      ++w.terminations;
    }
  }
}

bool Ending(const Watch& w) { return watch::EndingFor(w.terminations) != watch::Ending::GoOn; }

// Asked between the pieces of a copy: a second SIGTERM or SIGINT gives it up.
bool AbandonCopy() {
  if (gWatch == nullptr) return false;
  TakeSignals(*gWatch);
  return watch::EndingFor(gWatch->terminations) == watch::Ending::Abandon;
}

cutter::CutOptions CutOptionsOf(const Watch& w) {
  RunHooks hooks;
  hooks.cut = {LogTempFileFailed, LogCutting, LogNewSize, LogFailure};
  if (w.mode.journal) hooks.cut = JournalHooks(hooks.cut);
  cutter::CutOptions options = CutOptionsFor(hooks, w.mode);
  options.abandon = AbandonCopy;
  return options;
}

int64_t LimitBytes(const Held& h) {
  return (h.limitKB > 0 ? h.limitKB : h.settings.DefaultSizeKB) * 1024;
}

std::string Plural(size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// The service manager's status line, sent when it changed (`state`, such
// as "READY=1\n", always).
void TellStatus(Watch& w, const char* state = "") {
  const size_t there = static_cast<size_t>(
      std::count_if(w.held.begin(), w.held.end(), [](const Held& h) { return h.state.size >= 0; }));
  const std::string status = "STATUS=Watching " + Plural(there, "file") + ", " +
                             Plural(static_cast<size_t>(cutter::CutCount), "cut") + " so far";
  if (status == w.lastStatus && *state == '\0') return;
  w.lastStatus = status;
  os::NotifyServiceManager(state + status,
                           *state == '\0' ? os::Patience::None : os::Patience::WaitASecond);
}

// The cut of one held file, as a run makes it, its lines held back until
// it ends: a failure is said where watch::SayFailure says (`asRun`: at
// once, as a run says it), so that a lasting one is told once and a
// passing one not at all.
void Cut(Watch& w, Held& h, bool asRun = false) {
  HoldBack();
  const fs::FilePath temp = cutter::TempPathBeside(h.file);
  // The activity log is closed for its own cut, which leaves no line in it.
  if (h.isLog) activitylog::CloseActivityLog();
  const cutter::CutResult result =
      cutter::CutFile(h.file, temp, h.limitKB, WithSettings(w.cut, h.settings));
  if (h.isLog) activitylog::ReopenActivityLog();
  const bool uncut = LeftUncut(result);
  const bool same =
      h.state.failures > 0 && result.outcome == h.failedAs && result.error == h.failedError;
  const bool say = !uncut || asRun || watch::SayFailure(h.state.failures, same, h.failureSaid);
  Release(say);
  if (uncut) {
    h.failureSaid = (same && h.failureSaid) || say;
    ++h.state.failures;
    h.state.retryAt = Clock::now() + watch::BackOff(h.state.failures);
    h.failedAs = result.outcome;
    h.failedError = result.error;
    if (say) TellReason(result, h.file.shown, temp.shown);
    if (result.outcome == cutter::Outcome::Abandoned) {
      textio::PrintError("%s: %s: %s\n", config::kCommandName, h.file.shown.c_str(),
                         cutter::ReasonOf(result).c_str());
    }
  } else {
    h.state.failures = 0;
    h.failureSaid = false;
    if (w.mode.verbose) TellReason(result, h.file.shown, temp.shown);
  }
  if (w.mode.journal && result.outcome == cutter::Outcome::Cut) {
    TellCutToJournal(h.file.shown, result, false);
  }
  activitylog::FlushActivityLog();
  h.state.size = fs::SizeAt(h.file.host);
}

void Look(Watch& w, Held& h, Clock::time_point now);

// The activity log held within its limit as the cuts' lines fill it.
void HoldTheLog(Watch& w) {
  for (Held& h : w.held) {
    if (h.isLog) Look(w, h, Clock::now());
  }
}

void Look(Watch& w, Held& h, Clock::time_point now) {
  h.dirty = false;
  h.state.size = fs::SizeAt(h.file.host);
  h.state.limitBytes = LimitBytes(h);
  if (watch::WhatToDo(h.state, now) != watch::Act::Cut) return;
  const int32_t before = cutter::CutCount;
  Cut(w, h);
  if (!h.isLog && cutter::CutCount != before) HoldTheLog(w);
  TellStatus(w);
}

// The directory below which a pattern's new matches appear: the part of
// it before its first wildcard, up to a "/".
std::string FixedDirectoryOf(const std::string& host) {
  const size_t wild = host.find_first_of("*?[");
  const size_t slash = host.rfind('/', wild);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

std::string DirectoryOf(const std::string& host) {
  std::string dir, name;
  fs::SplitHostPath(host, dir, name);
  return dir;
}

constexpr uint32_t kFileEvents = IN_MODIFY;
constexpr uint32_t kConfigEvents = IN_CLOSE_WRITE;
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// What each path is watched for, before the kernel gives its watch.
struct Wanted {
  Roles roles;
  bool file = false;
};

// The held files as the configuration's entries name them now, each
// keeping how its cuts went, and the kernel's watches made to match: on
// every held file, on the directories its files and patterns' matches are
// in, and on the configuration's files and directories. A path the kernel
// has no watch left for is said once, and looked at on the timer.
void Rescan(Watch& w) {
  std::unordered_map<std::string, size_t> before;
  for (size_t i = 0; i < w.held.size(); ++i) before.emplace(w.held[i].file.host, i);
  std::vector<Held> next;
  const auto keep = [&](Held h) {
    const auto found = before.find(h.file.host);
    if (found != before.end() && w.held[found->second].isLog == h.isLog) {
      const Held& old = w.held[found->second];
      h.state = old.state;
      h.failedAs = old.failedAs;
      h.failedError = old.failedError;
      h.failureSaid = old.failureSaid;
    }
    next.push_back(std::move(h));
  };
  std::map<std::string, Wanted> wanted;
  for (const Setup::Entry& entry : w.setup.entries) {
    const std::string host = fs::WrittenPath(entry.path).host;
    if (host.find_first_of("*?[") != std::string::npos) {
      wanted[FixedDirectoryOf(host)].roles.directory = true;
    }
    std::vector<fs::FilePath> files;
    config::ExpandCutPath(entry.path, cutter::kTempFileName, files);
    for (fs::FilePath& file : files) {
      keep({.file = std::move(file), .limitKB = entry.limitKB, .settings = entry.settings});
    }
  }
  if (!w.setup.logName.empty()) {
    keep({.file = fs::WrittenPath(w.setup.logName),
          .limitKB = w.setup.logMaxSizeKB,
          .settings = MainSettings(w.setup),
          .isLog = true});
  }
  for (size_t i = 0; i < next.size(); ++i) {
    Wanted& file = wanted[next[i].file.host];
    file.file = true;
    file.roles.files.push_back(i);
    wanted[DirectoryOf(next[i].file.host)].roles.directory = true;
  }
  for (const std::string& path : w.setup.configFiles) wanted[path].roles.configFile = true;
  wanted["."].roles.configHome = true;
  for (const std::string& dir : w.setup.configDirectories) wanted[dir].roles.includes = true;

  std::unordered_map<int, Roles> roles;
  std::set<std::string> onTimer;
  w.missingDirectory = false;
  for (const auto& [path, want] : wanted) {
    const bool directory = want.roles.directory || want.roles.configHome || want.roles.includes;
    const uint32_t events = (want.file ? kFileEvents : 0) |
                            (want.roles.configFile ? kConfigEvents : 0) |
                            (directory ? kDirectoryEvents | IN_ONLYDIR : 0);
    const int wd = w.kernel ? w.inotify.Add(path, events | IN_MASK_ADD, directory) : -1;
    if (wd < 0) {
      if (!w.kernel || errno == ENOSPC) {
        onTimer.insert(path);
        if (w.kernel && w.onTimer.count(path) == 0) {
          textio::PrintError(
              "%s: %s: no inotify watch can be had (%s); it is looked at every second instead\n",
              config::kCommandName, path.c_str(), std::strerror(errno));
        }
      } else if (directory && errno == ENOENT) {
        w.missingDirectory = true;
      }
      continue;
    }
    Roles& into = roles[wd];
    into.files.insert(into.files.end(), want.roles.files.begin(), want.roles.files.end());
    into.directory |= want.roles.directory;
    into.configFile |= want.roles.configFile;
    into.configHome |= want.roles.configHome;
    into.includes |= want.roles.includes;
  }
  for (const auto& [wd, unused] : w.roles) {
    if (roles.count(wd) == 0) w.inotify.Remove(wd);
  }
  w.roles = std::move(roles);
  w.onTimer = std::move(onTimer);
  w.held = std::move(next);
}

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the kernel told: which files were written, and whether names
// changed or a configuration file was written.
void TakeEvents(Watch& w) {
  std::vector<fs::WatchEvent> events;
  if (!w.inotify.Read(events)) {
    textio::PrintError("%s: inotify: %s; every file is looked at every second instead\n",
                       config::kCommandName, std::strerror(errno));
    w.kernel = false;
    w.rescan = true;
  }
  for (const fs::WatchEvent& event : events) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      w.rescan = true;
      continue;
    }
    const auto found = w.roles.find(event.wd);
    if (found == w.roles.end()) continue;
    const Roles& roles = found->second;
    if ((event.mask & IN_IGNORED) != 0) {
      w.roles.erase(found);
      continue;
    }
    if (event.name.empty()) {
      if (roles.configFile && (event.mask & IN_CLOSE_WRITE) != 0) w.reload = true;
      for (const size_t i : roles.files) w.held[i].dirty = true;
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) w.rescan = true;
      continue;
    }
    if (roles.configHome && event.name == w.mode.configName) w.reload = true;
    if (roles.includes && EndsWith(event.name, ".CFG")) w.reload = true;
    if (roles.directory && event.name != cutter::kTempFileName) w.rescan = true;
  }
}

// A configuration read again that cannot be used: why, on standard error.
void TellUnusable(int err, const std::string& name) {
  constexpr const char* kStays = "the configuration read before stays in use";
  if (!config::Refusal.console.empty()) {
    textio::PrintError("%s: %s: %s; %s\n", config::kCommandName, config::Refusal.path.c_str(),
                       config::Refusal.reason.c_str(), kStays);
    return;
  }
  textio::PrintError("%s: %s in %s: %s; %s\n", config::kCommandName, name.c_str(),
                     fs::CurrentDirectory().c_str(), std::strerror(err), kStays);
}

void Reload(Watch& w) {
  config::ResetConfig();
  config::SetLintReporter(TellDoubt, false);
  if (config::ReadConfig(w.mode.configName) == 0) {
    TellUnusable(errno, w.mode.configName);
    config::ResetConfig();
    PutBack(w.setup);
    return;
  }
  Setup next = TakeSetup();
  const bool otherLog = next.logName != w.setup.logName;
  if (otherLog) activitylog::CloseActivityLog();
  w.setup = std::move(next);
  if (otherLog) activitylog::OpenActivityLog();
  w.cut = CutOptionsOf(w);
  w.rescan = true;
}

bool NeedsTimer(const Watch& w) { return !w.kernel || !w.onTimer.empty() || w.missingDirectory; }

// Waits for a signal, the kernel's news, or `timeout` (none: no bound).
// Returns whether the kernel had news.
bool WaitForNews(Watch& w, std::optional<Clock::duration> timeout) {
  pollfd fds[2] = {{w.signals.fd(), POLLIN, 0}, {w.inotify.fd(), POLLIN, 0}};
  timespec bound{};
  if (timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
    bound.tv_sec = static_cast<time_t>(ns / 1000000000);
    bound.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  const nfds_t count = w.kernel ? 2 : 1;
  if (os::SysPpoll(fds, count, timeout ? &bound : nullptr, nullptr) <= 0) return false;
  return w.kernel && (fds[1].revents & POLLIN) != 0;
}

// Every held file looked at that the kernel, the timer or a retry's time
// asks for; then what the loop waits for next.
std::optional<Clock::duration> LookAtWhatChanged(Watch& w) {
  Clock::time_point now = Clock::now();
  if (NeedsTimer(w) && now >= w.nextTick) {
    Rescan(w);
    w.lookAll = true;
    w.nextTick = now + watch::kTimerPeriod;
  }
  for (size_t i = 0; i < w.held.size() && !Ending(w); ++i) {
    Held& h = w.held[i];
    const bool retryDue = h.state.failures > 0 && h.state.retryAt <= now;
    if (w.lookAll || h.dirty || retryDue) Look(w, h, now);
    TakeSignals(w);
  }
  w.lookAll = false;
  now = Clock::now();
  std::vector<Clock::time_point> due;
  for (const Held& h : w.held) {
    if (h.state.failures > 0 && h.state.retryAt > now) due.push_back(h.state.retryAt);
  }
  if (NeedsTimer(w)) due.push_back(w.nextTick);
  return watch::WaitFor(due, now);
}

// The end, as a run ends: the activity log's count and finish, its own cut
// once it is closed, and the closing count.
void Finish(Watch& w) {
  os::NotifyServiceManager("STOPPING=1", os::Patience::WaitASecond);
  activitylog::FinishActivityLog();
  activitylog::CloseActivityLog();
  textio::CloseAllStreams();
  if (!w.setup.logName.empty()) {
    const fs::FilePath log = fs::WrittenPath(w.setup.logName);
    const fs::FilePath temp = cutter::TempPathBeside(log);
    const cutter::CutResult result = cutter::CutFile(log, temp, w.setup.logMaxSizeKB,
                                                     WithSettings(w.cut, MainSettings(w.setup)));
    if (LeftUncut(result) || w.mode.verbose) TellReason(result, log.shown, temp.shown);
    if (w.mode.journal && result.outcome == cutter::Outcome::Cut) {
      TellCutToJournal(log.shown, result, false);
    }
  }
  PrintClosingCount();
}

}  // namespace

int RunWatch(const RunMode& mode) {
  // Blocked before anything else, so that no signal ends the watch in the
  // middle of a cut.
  os::SignalReader signals;
  if (!signals.Open({SIGTERM, SIGINT, SIGHUP})) {
    textio::PrintError("%s: signals cannot be taken: %s\n", config::kCommandName,
                       std::strerror(errno));
    return kExitUncut;
  }
  config::SetLintReporter(TellDoubt, false);
  PrintBanner();
  if (config::ReadConfig(mode.configName) == 0) {
    TellNoConfig(errno, mode.configName);
    config::FreeEntries();
    textio::CloseAllStreams();
    return kExitNoConfig;
  }
  Watch w{.mode = mode, .signals = signals, .setup = TakeSetup()};
  gWatch = &w;
  gLogHooks = activitylog::CutterHooks();
  w.cut = CutOptionsOf(w);
  w.kernel = w.inotify.Open();
  if (!w.kernel) {
    textio::PrintError("%s: inotify: %s; every file is looked at every second instead\n",
                       config::kCommandName, std::strerror(errno));
  }
  activitylog::OpenActivityLog();
  activitylog::FlushActivityLog();
  Rescan(w);
  // The first pass is a run's: every file over its limit is cut.
  for (Held& h : w.held) {
    if (Ending(w)) break;
    h.state.limitBytes = LimitBytes(h);
    if (!h.isLog) Cut(w, h, true);
    TakeSignals(w);
  }
  if (!Ending(w)) HoldTheLog(w);
  for (Held& h : w.held) h.state.size = fs::SizeAt(h.file.host);
  TellStatus(w, "READY=1\n");
  w.nextTick = Clock::now() + watch::kTimerPeriod;
  while (!Ending(w)) {
    if (w.reload) {
      w.reload = false;
      Reload(w);
    }
    if (w.rescan) {
      w.rescan = false;
      Rescan(w);
      w.lookAll = true;
    }
    const std::optional<Clock::duration> timeout = LookAtWhatChanged(w);
    if (Ending(w) || w.reload || w.rescan) continue;
    if (WaitForNews(w, timeout)) {
      TakeEvents(w);
      // A rest, for signals only: a writer's events meanwhile come as one.
      pollfd signal{signals.fd(), POLLIN, 0};
      const timespec rest{0, std::chrono::nanoseconds(watch::kRest).count()};
      os::SysPpoll(&signal, 1, &rest, nullptr);
    }
    TakeSignals(w);
  }
  Finish(w);
  gWatch = nullptr;
  gHeldHooks.clear();
  // A signal that comes after the closing line has nothing left to end; when
  // the reader goes and the mask is put back, it must not kill the process.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_IGN);
  return kExitDone;
}

}  // namespace app
