#include "cutter/cutter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cutter/attempt.h"
#include "cutter/copy.h"
#include "cutter/inplace.h"
#include "cutter/lookahead.h"
#include "fs/files.h"
#include "os/clock.h"
#include "os/reserve.h"
#include "textio/console.h"

namespace cutter {
namespace {

constexpr size_t kDateCells = 16;

constexpr bool RowsFollowTheOutcomes() {
  for (size_t i = 0; i < std::size(kOutcomes); ++i) {
    if (static_cast<size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return std::size(kOutcomes) == static_cast<size_t>(Outcome::Abandoned) + 1;
}
static_assert(RowsFollowTheOutcomes(), "kOutcomes has one row per outcome, in their order");

// How often a cut starts over because another run replaced the file while
// this one waited for the directory's lock.
constexpr int kMaxAttempts = 100;

// A dry run leaves a crash's temporary file where it is.
void LeaveLeftoverTemp(const Job&, Front&) {}

// What a cut does after its front half, and what a dry run does instead:
// each way foreseen, changing nothing.
constexpr Ways kCut{RemoveLeftoverTemp, CutByCopy, CutInPlace};
constexpr Ways kForesee{LeaveLeftoverTemp, ForeseeCopy, ForeseeInPlace};

// One attempt at the cut: the front half, then the way it chose. Each part
// shows the end it comes to while it still holds its files.
Step CutOnce(const Job& job) {
  Front front;
  Step answer = RunFrontHalf(job, front);
  if (answer.next != Step::Next::GoOn) return answer;
  switch (front.way.kind) {
    case Way::Kind::Copy:
      return job.ways.copy(job, front);
    case Way::Kind::InPlace:
      return job.ways.inPlace(job, front);
    case Way::Kind::Refuse:
    case Way::Kind::LookAgain:
      break;
  }
  return Ended(front.way.refusal);  // (the front half ends a refused cut)
}

}  // namespace

const OutcomeRow& RowOf(Outcome outcome) { return kOutcomes[static_cast<size_t>(outcome)]; }

std::string ReasonOf(const CutResult& result) {
  if (result.error != 0) return std::strerror(result.error);
  return result.why.empty() ? RowOf(result.outcome).reason : result.why;
}

const std::string* NamedPath(Outcome outcome, const std::string& path,
                             const std::string& tempPath) {
  switch (RowOf(outcome).names) {
    case Names::Nobody:
      return nullptr;
    case Names::Path:
      return &path;
    case Names::TempPath:
      return &tempPath;
  }
  return nullptr;
}

namespace {
// MakeTempName's path, TempName left as it is.
std::string TempNameBeside(std::string_view path) {
  const size_t drive = path.size() >= 2 && path[1] == ':' && path[0] != ':' ? 2 : 0;
  const size_t lastSeparator = path.find_last_of("/\\");
  const size_t keep =
      lastSeparator != std::string_view::npos && lastSeparator >= drive ? lastSeparator + 1 : drive;
  std::string name(path.substr(0, keep));
  name.append(kTempFileName);
  return name;
}
}  // namespace

void MakeTempName(std::string_view path) { TempName = TempNameBeside(path); }

int64_t KeepSizeFor(int64_t oldSize, int64_t limitBytes) {
  int64_t keep = oldSize;
  do {
    keep = keep / 3 * 2;
  } while (keep > limitBytes);
  return keep;
}

std::string DateText(const std::tm& local) {
  char date[kDateCells];
  std::snprintf(date, sizeof date, "%02d %s %04d", local.tm_mday,
                os::MonthAbbreviation(local.tm_mon), local.tm_year + 1900);
  return date;
}

fs::FilePath TempPathOf(const fs::FilePath& file) {
  if (!file.found) return fs::WrittenPath(TempNameBeside(file.shown));
  // Up to the last "/" of the path as matched; the shown form has the same
  // length and its own separators at the same places.
  const size_t slash = file.host.rfind('/');
  const size_t keep = slash == std::string::npos ? 0 : slash + 1;
  fs::FilePath temp{file.shown.substr(0, keep), file.host.substr(0, keep), false, {}};
  if (keep == 0 && file.host.size() >= 2 && file.host[1] == ':' && file.host[0] != ':') {
    temp = {file.shown.substr(0, 2), file.host.substr(0, 2), false, {}};  // "D:"
  }
  temp.shown.append(kTempFileName);
  temp.host.append(kTempFileName);
  return temp;
}

fs::FilePath TempPathBeside(const fs::FilePath& file) {
  fs::FilePath temp = TempPathOf(file);
  TempName = temp.shown;
  return temp;
}

CutResult CutFile(const std::string& path, const std::string& tempPath, int64_t limitKB,
                  const CutOptions& options) {
  return CutFile(fs::WrittenPath(path), fs::WrittenPath(tempPath), limitKB, options);
}

CutResult CutFile(const fs::FilePath& file, const fs::FilePath& temp, int64_t limitKB,
                  const CutOptions& options) {
  // The reader holds a size within kLargestSizeKB, so its bytes fit.
  const int64_t limit = limitKB > 0 ? limitKB : options.defaultSizeKB;
  // A dry run gets hooks only to foresee the run's record (the activity
  // log it would create); the record on the disk stays as it was.
  LookBudget looks;
  Job job{file.shown,
          temp.shown,
          file.found ? &file.directory : nullptr,
          limit * 1024,
          os::Now(),
          options.dryRun ? kForesee : kCut,
          options.hooks,
          options.keepLineEnds,
          options.inPlace,
          options.startFromBlank,
          options.lockWaitMs,
          options.dryRun,
          {},
          {},
          {},
          {},
          &looks,
          options.abandon};
  fs::SplitHostPath(file.host, job.dirName, job.name);
  fs::SplitHostPath(temp.host, job.tempDirName, job.tempName);
  // Memory that runs out (a stream's buffer, say) fails this file only: its
  // attempt is unwound, which discards its temporary file, and the run goes
  // on with the next file.
  try {
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      Step answer = CutOnce(job);
      if (answer.next == Step::Next::End) return answer.result;
    }
  } catch (const std::bad_alloc&) {
    os::RenewMemoryReserve();
    CutResult noMemory{Outcome::OutOfMemory, ENOMEM};
    Report(noMemory, job);
    return noMemory;
  }
  CutResult gaveUp{Outcome::KeptBeingReplaced, 0};
  Report(gaveUp, job);
  return gaveUp;
}

namespace {

// What a dry run foresees: by the id of a file it met before, or by the
// name of one it would create; each with the unnamed file that holds it,
// open for reading only (a descriptor open for writing would make the
// file's next turn see a writer).
struct ForeseenFile {
  fs::FileId id;
  std::string path;  // empty: found by id
  os::OwnedFd content;
};
std::vector<ForeseenFile> gForeseen;
std::vector<fs::FileId> gMetAgain;

// A descriptor of its own on `fd`'s file, read from its start.
textio::Stream ReadFromStart(int fd) {
  textio::Stream stream = textio::AdoptCopyOf(fd, false);
  if (!stream || !textio::SeekTo(*stream, 0)) return nullptr;
  return stream;
}

os::OwnedFd ScratchIn(const fs::Directory& dir) {
  os::OwnedFd scratch = fs::CreateScratch(dir);
  if (scratch.fd >= 0) return scratch;
  const char* tmp = std::getenv("TMPDIR");
  fs::Directory temporary;
  if (!fs::OpenDirectory(tmp != nullptr && *tmp == '/' ? tmp : "/tmp", temporary)) return {};
  return fs::CreateScratch(temporary);
}

}  // namespace

textio::Stream ForeseenSource(const Job& job, const Front& front, bool missing) {
  if (!job.dryRun) return nullptr;
  const std::string path = job.dirName + "/" + job.name;
  for (const ForeseenFile& f : gForeseen) {
    if (missing ? f.path == path : f.path.empty() && f.id == front.info.id) {
      return ReadFromStart(f.content.fd);
    }
  }
  return nullptr;
}

os::OwnedFd ForeseenCopyOf(const fs::FileId& id, const fs::Directory& dir) {
  if (std::find(gMetAgain.begin(), gMetAgain.end(), id) == gMetAgain.end()) return {};
  return ScratchIn(dir);
}

void KeepForeseen(const fs::FileId& id, os::OwnedFd written) {
  os::OwnedFd content = fs::ReopenForReading(written.fd);
  if (content.fd < 0) return;
  for (ForeseenFile& f : gForeseen) {
    if (f.path.empty() && f.id == id) {
      f.content = std::move(content);
      return;
    }
  }
  gForeseen.push_back({id, {}, std::move(content)});
}

void ForeseeAgain(const std::vector<fs::FileId>& ids) { gMetAgain = ids; }

void ForeseeCreated(const std::string& path, os::OwnedFd written) {
  os::OwnedFd content = fs::ReopenForReading(written.fd);
  if (content.fd < 0) return;
  std::string dirName, name;
  fs::SplitHostPath(path, dirName, name);
  gForeseen.push_back({{}, dirName + "/" + name, std::move(content)});
}

os::OwnedFd ForeseenScratch(const std::string& path) {
  std::string dirName, name;
  fs::SplitHostPath(path, dirName, name);
  fs::Directory dir;
  fs::OpenDirectory(dirName, dir);
  return ScratchIn(dir);
}

void ForgetForeseen() {
  gForeseen.clear();
  gMetAgain.clear();
}

void ResetCutter() {
  TempName.clear();
  CutCount = 0;
  ForgetForeseen();
  ForgetLookAhead();
}

}  // namespace cutter
