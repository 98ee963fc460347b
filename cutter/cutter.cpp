#include "cutter/cutter.h"

#include <cstdio>

#include "config/config.h"
#include "config/fixed_texts.h"
#include "textio/clock.h"
#include "textio/console.h"
#include "textio/files.h"
#include "textio/lease.h"
#include "textio/textstream.h"

namespace cutter {
namespace {

// A piece is at most 1023 characters: a longer line comes in several.
constexpr size_t kPieceCells = 1024;
constexpr size_t kNoticeCells = 1024;
constexpr size_t kDateCells = 16;

CutHooks gHooks;

// The temporary file of one cut: kept by renaming it over the watched file,
// or discarded. One that is neither when the cut returns is discarded, so
// no failure leaves it behind.
struct TempFile {
  const textio::Directory& dir;
  std::string name;
  textio::Stream stream;
  bool settled = false;

  ~TempFile() {
    if (!settled) Discard();
  }
  void Discard() {
    stream.reset();
    textio::RemoveEntry(dir, name);
    settled = true;
  }
  bool KeepAs(const textio::Directory& targetDir, const std::string& target) {
    settled = true;
    if (textio::RenameEntry(dir, name, targetDir, target)) return true;
    textio::RemoveEntry(dir, name);
    return false;
  }
};

// Gives up the lease on the watched file when a cut attempt ends.
struct LeaseRelease {
  ~LeaseRelease() { textio::ReleaseLease(); }
};

// How often a cut starts over because another run replaced the file while
// this one waited for the directory's lock.
constexpr int kMaxAttempts = 100;

enum class Attempt { Finished, StartOver };

// A failed cut: its console line, and the same words for the hook.
void ReportFailure(const std::string& words) {
  textio::Print("%s\n", words.c_str());
  if (gHooks.Failure != nullptr) gHooks.Failure(words);
}

void ReportReadFailure(const std::string& path) {
  ReportFailure("Error Can't Read \"" + path + "\",Please Check Disk!");
}

void ReportWriteFailure(const std::string& tempPath) {
  ReportFailure("Error Can't Write \"" + tempPath + "\",Please Check Disk!");
}

bool IsEmptyLine(const char* piece, long length) { return length == 1 && piece[0] == '\n'; }

// Cutting a file by way of itself would empty it: the same name, or another
// name of the same file (a link, a second spelling of the directory).
bool IsItsOwnTempFile(const std::string& path, const std::string& tempPath,
                      const textio::Directory& tempDir, const std::string& tempName,
                      const textio::FileInfo& source) {
  if (textio::HostPath(path) == textio::HostPath(tempPath)) return true;
  textio::FileId tempId;
  return textio::IdOfEntry(tempDir, tempName, tempId) && tempId == source.id;
}

void ReportOpenForWriting(const std::string& path) {
  ReportFailure("Error Can't Cut \"" + path + "\",It Is Open For Writing!");
}

std::string CutNotice(std::time_t start) {
  char notice[kNoticeCells];
  std::snprintf(notice, sizeof notice, "On %s This File Was Cut To Size By %s%s, %s\n",
                DateText(textio::LocalTime(start)).c_str(), config::kProgramName, config::kVersion,
                config::kCredit);
  return notice;
}

// Moves to the cut point and drops the rest of the line found there.
// Returns that piece's length (0 at the end of the file), -1 on a read error.
long DropPartialLine(textio::TextStream& source, int64_t cutPoint, char* piece) {
  if (!textio::SeekTo(source, cutPoint)) return -1;
  return textio::ReadPiece(source, piece, kPieceCells);
}

// Leaves `source` at the start of the kept part, or right behind its first
// piece when that had to be read to be found: then `piece` holds it and
// `carried` is its length. False on a read error.
//
//   StartFromBlank  partial line  the kept part begins
//   0               any           right after the partial line
//   1               empty         at the first piece that is not empty
//   1               not empty     right after the next empty line
//   1               any           as with 0, when the search hit the end
bool LocateKeptPart(textio::TextStream& source, int64_t cutPoint, char* piece, long& carried) {
  carried = 0;
  const long partial = DropPartialLine(source, cutPoint, piece);
  if (partial < 0) return false;
  if (config::StartFromBlank != 0) {
    const bool skipEmpty = IsEmptyLine(piece, partial);
    for (;;) {
      const long n = textio::ReadPiece(source, piece, kPieceCells);
      if (n < 0) return false;
      if (n == 0) break;
      if (skipEmpty != IsEmptyLine(piece, n)) {
        if (skipEmpty) carried = n;  // the first line of the kept part
        break;
      }
    }
  }
  if (carried > 0) return true;
  const textio::Remaining left = textio::Peek(source);
  if (left == textio::Remaining::ReadError) return false;
  if (left == textio::Remaining::Nothing) {
    return DropPartialLine(source, cutPoint, piece) >= 0;
  }
  return true;
}

// How long a writer that opened the old file just as it was replaced may
// keep it open before its lines are carried over to the new one.
constexpr int kLateWriterWaitMs = 2000;

// A writer that opened the file just as it was replaced (after the last
// look at the lease, before the rename) may write into the old file after
// the copy ended. Once nobody has the old file open for writing (waiting a
// bounded time), whatever came after the copy's end is appended to the new
// file, so that no line is lost.
void CarryOverLateLines(const textio::Directory& dir, const std::string& name,
                        textio::TextStream& source, const textio::FileId& newFile) {
  for (int waited = 0; waited < kLateWriterWaitMs; ++waited) {
    if (textio::TakeReadLease(source) != textio::LeaseResult::OpenForWriting) break;
    const std::timespec millisecond{0, 1000000L};
    nanosleep(&millisecond, nullptr);
  }
  textio::ReleaseLease();
  // Forget the end of the file seen before; look again from the same place.
  if (!textio::SeekTo(source, textio::Position(source))) return;
  if (textio::Peek(source) != textio::Remaining::Something) return;
  textio::Stream out = textio::OpenRegularForAppending(dir, name, newFile);
  if (!out) return;
  textio::CopyRest(source, *out);
  textio::Sync(*out);
}

// Opens the watched file: a regular file, looked at before it is opened and
// not through a symbolic link at its name. Null when it is anything else.
textio::Stream OpenWatched(const textio::Directory& dir, const std::string& name,
                           textio::FileInfo& info) {
  if (dir.fd < 0 || textio::Examine(dir, name, info) != textio::EntryKind::Regular) return nullptr;
  return textio::OpenRegularForReading(dir, name, info);
}

// One attempt at the cut, every step in the watched file's directory.
Attempt CutOnce(const std::string& path, const std::string& tempPath, int64_t limitBytes,
                std::time_t start) {
  std::string dirName, name, tempDirName, tempName;
  textio::SplitPath(path, dirName, name);
  textio::SplitPath(tempPath, tempDirName, tempName);
  textio::Directory dir;
  textio::OpenDirectory(dirName, dir);
  textio::FileInfo info;
  textio::Stream source = OpenWatched(dir, name, info);
  if (!source) {
    textio::Print("Error Can't Open \"%s\"\n", path.c_str());
    return Attempt::Finished;
  }
  LeaseRelease leaseRelease;
  const textio::LeaseResult lease = textio::TakeReadLease(*source);
  const int64_t oldSize = textio::SeekToEnd(*source);
  if (oldSize < 0) {
    ReportReadFailure(path);
    return Attempt::Finished;
  }
  if (oldSize <= limitBytes || limitBytes <= 0) return Attempt::Finished;

  textio::Directory separateTempDir;
  const bool tempBeside = tempDirName == dirName;
  if (!tempBeside) textio::OpenDirectory(tempDirName, separateTempDir);
  const textio::Directory& tempDir = tempBeside ? dir : separateTempDir;
  if (IsItsOwnTempFile(path, tempPath, tempDir, tempName, info)) {
    ReportFailure("Error Can't Cut \"" + path + "\",It Is The TEMP File!");
    return Attempt::Finished;
  }
  if (lease == textio::LeaseResult::OpenForWriting) {
    ReportOpenForWriting(path);
    return Attempt::Finished;
  }
  const int64_t cutPoint = oldSize - KeepSizeFor(oldSize, limitBytes);

  // Runs that overlap in one directory take turns from here on, so they
  // never share the temporary file.
  const bool locked = textio::LockDirectory(dir);
  textio::FileInfo now;
  if (locked &&
      (textio::Examine(dir, name, now) != textio::EntryKind::Regular || !(now.id == info.id))) {
    return Attempt::StartOver;  // another run replaced it meanwhile
  }
  // A file truncated since it was measured would lose what was written into
  // it since then: measure it again.
  if (textio::SeekToEnd(*source) < oldSize) return Attempt::StartOver;
  TempFile temp{tempDir, tempName, nullptr, true};
  if (locked && tempDir.fd >= 0 && textio::RemoveEntry(tempDir, tempName)) {
    temp.stream = textio::CreateExclusive(tempDir, tempName);
  }
  if (!temp.stream) {
    textio::Print("Error Can't Open \"%s\"\n", tempPath.c_str());
    if (gHooks.TempFileFailed != nullptr) gHooks.TempFileFailed(tempPath);
    return Attempt::Finished;
  }
  temp.settled = false;
  if (!textio::KeepOwnerAndMode(*temp.stream, info)) {
    ReportFailure("Error Can't Cut \"" + path + "\",Can't Keep Its Owner!");
    return Attempt::Finished;
  }
  const std::string notice = CutNotice(start);

  char piece[kPieceCells];
  long carried = 0;
  if (!LocateKeptPart(*source, cutPoint, piece, carried)) {
    ReportReadFailure(path);
    return Attempt::Finished;
  }
  if (textio::LeaseBroken()) {
    ReportOpenForWriting(path);
    return Attempt::Finished;
  }

  if (gHooks.Cutting != nullptr) gHooks.Cutting(path, limitBytes, oldSize);
  textio::Print("Cutting \"%s\" Maximum Size - %lld Current Size - %lld\n", path.c_str(),
                static_cast<long long>(limitBytes), static_cast<long long>(oldSize));

  // The notice ends with its own line end; one more makes the empty line.
  bool written = textio::Write(*temp.stream, notice) && textio::Write(*temp.stream, "\n") &&
                 textio::Write(*temp.stream, std::string_view(piece, static_cast<size_t>(carried)));
  if (written) {
    switch (textio::CopyRest(*source, *temp.stream, textio::LeaseBroken)) {
      case textio::CopyResult::Done:
        break;
      case textio::CopyResult::ReadFailed:
        ReportReadFailure(path);
        return Attempt::Finished;
      case textio::CopyResult::Stopped:
        ReportOpenForWriting(path);
        return Attempt::Finished;
      case textio::CopyResult::WriteFailed:
        written = false;
        break;
    }
  }
  // On the disk before the rename, so a crash leaves the old file or the
  // whole new one at the path.
  const int64_t newSize = textio::Position(*temp.stream);
  textio::FileId newId;
  const bool haveNewId = textio::IdOfStream(*temp.stream, newId);
  if (!written || !textio::Sync(*temp.stream) || !textio::Close(*temp.stream)) {
    ReportWriteFailure(tempPath);
    return Attempt::Finished;
  }

  if (gHooks.NewSize != nullptr) gHooks.NewSize(newSize);
  textio::Print("New File Size - %lld\n", static_cast<long long>(newSize));

  if (textio::LeaseLost()) {
    ReportOpenForWriting(path);
    return Attempt::Finished;
  }
  if (!temp.KeepAs(dir, name)) {
    ReportFailure("Error Can't Replace \"" + path + "\",Please Check Disk!");
    return Attempt::Finished;
  }
  textio::SyncDirectory(dir);
  if (textio::LeaseBroken() && haveNewId) CarryOverLateLines(dir, name, *source, newId);
  ++CutCount;
  return Attempt::Finished;
}

}  // namespace

void SetHooks(const CutHooks& hooks) { gHooks = hooks; }

void MakeTempName(std::string_view path) {
  const size_t drive = path.size() >= 2 && path[1] == ':' && path[0] != ':' ? 2 : 0;
  const size_t lastSeparator = path.find_last_of("/\\");
  const size_t keep =
      lastSeparator != std::string_view::npos && lastSeparator >= drive ? lastSeparator + 1 : drive;
  TempName.assign(path.substr(0, keep));
  TempName.append(kTempFileName);
}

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
                textio::MonthAbbreviation(local.tm_mon), local.tm_year + 1900);
  return date;
}

void CutFile(const std::string& path, const std::string& tempPath, int32_t limitKB) {
  const std::time_t start = textio::Now();
  const int32_t limit = limitKB > 0 ? limitKB : config::DefaultSize;
  const int64_t limitBytes = int64_t{limit} * 1024;
  for (int attempt = 1; attempt < kMaxAttempts; ++attempt) {
    if (CutOnce(path, tempPath, limitBytes, start) == Attempt::Finished) return;
  }
  textio::Print("Error Can't Open \"%s\"\n", path.c_str());
}

void ResetCutter() {
  TempName.clear();
  CutCount = 0;
  gHooks = {};
}

}  // namespace cutter
