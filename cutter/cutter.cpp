#include "cutter/cutter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "config/config.h"
#include "config/fixed_texts.h"
#include "cutter/tempfile.h"
#include "textio/clock.h"
#include "textio/console.h"
#include "textio/files.h"
#include "textio/holders.h"
#include "textio/inplace.h"
#include "textio/lease.h"
#include "textio/runlock.h"
#include "textio/sys.h"
#include "textio/textstream.h"

namespace cutter {
namespace {

// A piece is at most 1023 characters: a longer line comes in several.
constexpr size_t kPieceCells = 1024;
constexpr size_t kNoticeCells = 1024;
constexpr size_t kDateCells = 16;

CutHooks gHooks;

constexpr bool RowsFollowTheOutcomes() {
  for (size_t i = 0; i < std::size(kOutcomes); ++i) {
    if (static_cast<size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return std::size(kOutcomes) == static_cast<size_t>(Outcome::NoticeWriteFailed) + 1;
}
static_assert(RowsFollowTheOutcomes(), "kOutcomes has one row per outcome, in their order");

// Gives up the lease on the watched file when a cut attempt ends.
struct LeaseRelease {
  ~LeaseRelease() { textio::ReleaseLease(); }
};

// How often a cut starts over because another run replaced the file while
// this one waited for the directory's lock.
constexpr int kMaxAttempts = 100;

// What every attempt of one cut works from.
struct Job {
  const std::string& path;
  const std::string& tempPath;
  int64_t limitBytes;
  std::time_t start;
  std::string dirName, name, tempDirName, tempName;
  bool TempBeside() const { return tempDirName == dirName; }
};

// What one attempt holds while its steps run. Its members go in the reverse
// order: the temporary file is discarded while the directory is still held
// open and locked.
struct Attempt {
  textio::Directory dir;
  textio::Directory separateTempDir;
  textio::RunLock runLock;
  int tempDirError = 0;  // errno of a separate temporary directory's open
  textio::FileInfo info;
  textio::Stream source;
  LeaseRelease leaseRelease;
  textio::LeaseResult lease = textio::LeaseResult::Unavailable;
  textio::LineEnd lineEnd = textio::LineEnd::None;  // the partial line's, when kept as stored
  bool leaseGivenUp = false;                        // released for the sync, to be taken again
  bool inPlace = false;                             // cut where it lies, not by a copy
  int64_t oldSize = 0;
  int64_t cutPoint = 0;
  int64_t keptStart = 0;  // where in the file the kept part begins
  // Cut in place: the file held open O_RDWR for that (not in a dry run).
  std::unique_ptr<textio::InPlaceFile> rewrite;
  int64_t collapseUnit = 0;
  std::unique_ptr<TempFile> temp;
  char piece[kPieceCells] = {};
  long carried = 0;  // the length of the kept part's first piece in `piece`
  int64_t newSize = 0;

  const textio::Directory& TempDir(const Job& job) const {
    return job.TempBeside() ? dir : separateTempDir;
  }
};

// A step's answer: go on with the next one, start the cut over, or the cut
// has ended.
struct Step {
  enum class Next { GoOn, StartOver, End } next = Next::GoOn;
  CutResult result;
};

Step GoOn() { return {}; }
Step StartOver() { return {Step::Next::StartOver, {}}; }
// The cut ended without a failed call: done, left alone or refused.
Step Ended(Outcome outcome) { return {Step::Next::End, {outcome, 0}}; }
// A call failed; errno tells which way.
Step Failed(Outcome outcome) { return {Step::Next::End, {outcome, errno}}; }
Step Failed(const CutResult& result) { return {Step::Next::End, result}; }

// Shows how the cut ended, as its row says.
void Report(const CutResult& result, const Job& job) {
  const std::string* name = NamedPath(result.outcome, job.path, job.tempPath);
  if (name == nullptr) return;
  const OutcomeRow& row = RowOf(result.outcome);
  const std::string words = row.before + *name + row.after;
  textio::Print("%s\n", words.c_str());
  if (DryRun) return;
  if (row.tells == Tells::Failure && gHooks.Failure != nullptr) gHooks.Failure(words);
  if (row.tells == Tells::TempFileFailed && gHooks.TempFileFailed != nullptr) {
    gHooks.TempFileFailed(job.tempPath);
  }
}

bool IsEmptyLine(const char* piece, long length) { return length == 1 && piece[0] == '\n'; }

std::string CutNotice(std::time_t start) {
  char notice[kNoticeCells];
  std::snprintf(notice, sizeof notice, "On %s This File Was Cut To Size By %s%s, %s\n",
                DateText(textio::LocalTime(start)).c_str(), config::kProgramName, config::kVersion,
                config::kCredit);
  return notice;
}

// With KeepLineEnds the kept part is copied as it is stored, and the notice
// and its empty line end as the file's own lines do.
bool KeepsLineEnds() { return config::KeepLineEnds != 0; }

textio::CopyMode KeptPartCopy() {
  return KeepsLineEnds() ? textio::CopyMode::AsStored : textio::CopyMode::Text;
}

// The notice and its empty line as stored: with a bare LF after a partial
// line that ended in one, with CR LF otherwise. For a cut in place the
// notice is padded with blanks before its line end, so that the two lines
// fill `length` bytes; `length` 0 (or too short): no padding.
std::string StoredNotice(std::time_t start, textio::LineEnd partialLineEnd, int64_t length = 0) {
  const std::string_view lineEnd = partialLineEnd == textio::LineEnd::Lf ? "\n" : "\r\n";
  std::string notice = CutNotice(start);
  notice.pop_back();  // its own line end
  const size_t shortest = notice.size() + 2 * lineEnd.size();
  if (length > 0 && static_cast<size_t>(length) > shortest) {
    notice.append(static_cast<size_t>(length) - shortest, ' ');
  }
  notice.append(lineEnd).append(lineEnd);
  return notice;
}

// Moves to the cut point and drops the rest of the line found there; when
// `end` is given, it tells how that line end is stored. Returns that
// piece's length (0 at the end of the file), -1 on a read error.
long DropPartialLine(textio::TextStream& source, int64_t cutPoint, char* piece,
                     textio::LineEnd* end) {
  if (!textio::SeekTo(source, cutPoint)) return -1;
  const long n = textio::ReadPiece(source, piece, kPieceCells);
  if (n < 0 || (end != nullptr && !textio::LastLineEnd(source, *end))) return -1;
  return n;
}

// Leaves `source` at the start of the kept part, or right behind its first
// piece when that had to be read to be found: then `piece` holds it and
// `carried` is its length. Kept as stored (`end` given), the kept part is
// always left to be read from its start, and `end` tells how the partial
// line's line end is stored. `keptStart` is where the kept part begins in
// the file. False on a read error.
//
//   StartFromBlank  partial line  the kept part begins
//   0               any           right after the partial line
//   1               empty         at the first piece that is not empty
//   1               not empty     right after the next empty line
//   1               any           as with 0, when the search hit the end
bool LocateKeptPart(textio::TextStream& source, int64_t cutPoint, char* piece, long& carried,
                    textio::LineEnd* end, int64_t& keptStart) {
  carried = 0;
  const long partial = DropPartialLine(source, cutPoint, piece, end);
  if (partial < 0) return false;
  if (config::StartFromBlank != 0) {
    const bool skipEmpty = IsEmptyLine(piece, partial);
    for (;;) {
      const int64_t at = textio::Position(source);
      const long n = textio::ReadPiece(source, piece, kPieceCells);
      if (n < 0) return false;
      if (n == 0) break;
      if (skipEmpty != IsEmptyLine(piece, n)) {
        // The first line of the kept part: carried as text, read again as
        // stored.
        keptStart = at;
        if (skipEmpty && end != nullptr) return textio::SeekTo(source, at);
        if (skipEmpty) carried = n;
        break;
      }
    }
  }
  if (carried > 0) return true;
  const textio::Remaining left = textio::Peek(source);
  if (left == textio::Remaining::ReadError) return false;
  if (left == textio::Remaining::Nothing && DropPartialLine(source, cutPoint, piece, end) < 0) {
    return false;
  }
  keptStart = textio::Position(source);
  return true;
}

// How long a writer that opened the old file just as it was replaced may
// keep it open before its lines are carried over to the new one.
constexpr int kLateWriterWaitMs = 2000;

// A writer may write into the old file after the copy ended: one that
// opened it while the copy was synced (no lease then), or just as it was
// replaced. Once nobody has the old file open for writing (waiting a
// bounded time), whatever came after the copy's end is appended to the new
// file, so that no line is lost. False when lines may have been lost all
// the same: a writer still had the old file open, or the carrying failed.
bool CarryOverLateLines(const textio::Directory& dir, const std::string& name,
                        textio::TextStream& source, const textio::FileId& newFile) {
  bool writerLeft = false;
  for (int waited = 0; waited < kLateWriterWaitMs; ++waited) {
    if (textio::TakeReadLease(source) != textio::LeaseResult::OpenForWriting) {
      writerLeft = true;
      break;
    }
    const std::timespec millisecond{0, 1000000L};
    nanosleep(&millisecond, nullptr);
  }
  textio::ReleaseLease();
  // Forget the end of the file seen before; look again from the same place.
  if (!textio::SeekTo(source, textio::Position(source))) return false;
  const textio::Remaining left = textio::Peek(source);
  if (left == textio::Remaining::Nothing) return writerLeft;
  if (left == textio::Remaining::ReadError) return false;
  textio::Stream out = textio::OpenRegularForAppending(dir, name, newFile);
  return out &&
         textio::CopyRest(source, *out, nullptr, KeptPartCopy()) == textio::CopyResult::Done &&
         textio::Sync(*out) && writerLeft;
}

// A temporary file that a crash left beside the watched file goes the next
// time a run looks at that file, under the directory's lock (so never the
// copy of a run busy there now) and never when it is the watched file; a
// dry run leaves it.
void RemoveLeftoverTemp(const Job& job, Attempt& a) {
  if (DryRun || !job.TempBeside() || job.tempName == job.name) return;
  textio::FileInfo left;
  if (textio::Examine(a.dir, job.tempName, left) == textio::EntryKind::Missing) return;
  if (left.id == a.info.id) return;
  textio::RunLock lock;
  if (textio::TakeRunLock(textio::RunLockHome(), a.dir, lock, 0) == textio::LockResult::Taken) {
    textio::RemoveEntry(a.dir, job.tempName);
  }
}

// Cutting a file by way of itself would empty it: the same name, or another
// name of the same file (a link, a second spelling of the directory).
bool IsItsOwnTempFile(const Job& job, const Attempt& a) {
  if (textio::HostPath(job.path) == textio::HostPath(job.tempPath)) return true;
  textio::FileId tempId;
  return textio::IdOfEntry(a.TempDir(job), job.tempName, tempId) && tempId == a.info.id;
}

// The watched file is opened as the regular file it was when looked at, not
// through a symbolic link at its name, and measured.
Step OpenAndMeasure(const Job& job, Attempt& a) {
  if (!textio::OpenDirectory(job.dirName, a.dir)) return Failed(Outcome::CannotOpen);
  switch (textio::Examine(a.dir, job.name, a.info)) {
    case textio::EntryKind::Regular:
      break;
    case textio::EntryKind::NotRegular:
      return Ended(S_ISLNK(a.info.mode) ? Outcome::IsSymbolicLink : Outcome::NotRegular);
    case textio::EntryKind::Missing:
      return Failed({Outcome::CannotOpen, ENOENT});
    case textio::EntryKind::Error:
      return Failed(Outcome::CannotOpen);
  }
  a.source = textio::OpenRegularForReading(a.dir, job.name, a.info);
  if (!a.source) return Failed(Outcome::CannotOpen);
  a.lease = textio::TakeReadLease(*a.source);
  a.oldSize = textio::SeekToEnd(*a.source);
  if (a.oldSize < 0) return Failed(Outcome::ReadFailed);
  if (a.oldSize <= job.limitBytes || job.limitBytes <= 0) {
    RemoveLeftoverTemp(job, a);
    return Ended(Outcome::WithinLimit);
  }
  a.cutPoint = a.oldSize - KeepSizeFor(a.oldSize, job.limitBytes);
  return GoOn();
}

// A file over its limit that is still not cut: the temporary file itself.
// (A writer and a second name are judged with the way of the cut.)
Step Refuse(const Job& job, Attempt& a) {
  if (!job.TempBeside() && !textio::OpenDirectory(job.tempDirName, a.separateTempDir)) {
    a.tempDirError = errno;
  }
  if (IsItsOwnTempFile(job, a)) return Ended(Outcome::IsTempFile);
  return GoOn();
}

// A file with a second name is not replaced: that name would go on showing
// the old file, as logrotate also reckons. (Cut in place, it keeps them all.)
Step ByCopy(const Attempt& a) {
  if (a.info.links > 1) return Ended(Outcome::HasHardLinks);
  return GoOn();
}

// How the file is cut, by what writes it. Nobody: a copy that replaces it.
// Every writer appends (O_APPEND): in place, where they go on writing at
// the new end. Any other writer would go on writing past the new end, or
// into a file that no longer has its name; and a writer that cannot be
// seen might be such a one: refused. Where the file system gives no lease,
// only the look at every process tells that nobody writes. Where only our
// rights give none, the copy goes ahead as it always has: it needs rights
// over the file's owner that such a run seldom has.
Step ChooseTheWay(const Job& job, Attempt& a) {
  if (a.lease == textio::LeaseResult::Held || a.lease == textio::LeaseResult::NotPermitted) {
    return ByCopy(a);
  }
  const textio::WriterCensus writers = textio::CountWriters(a.info.id);
  if (!writers.complete || writers.notAppending > 0) return Ended(Outcome::OpenForWriting);
  if (writers.appending == 0) {
    // A writer the lease saw and the look did not is unknown, or was gone
    // by then: either way no cut this time.
    if (a.lease != textio::LeaseResult::Unavailable) return Ended(Outcome::OpenForWriting);
    return ByCopy(a);
  }
  a.inPlace = true;
  if (!DryRun) {
    a.rewrite = std::make_unique<textio::InPlaceFile>();
    if (!textio::OpenInPlace(a.dir, job.name, a.info.id, *a.rewrite)) {
      return Failed(Outcome::OpenForWriting);
    }
  }
  a.collapseUnit = textio::CollapseUnit(textio::Descriptor(*a.source));
  // Not even one block before the notice could go: nothing to cut in place.
  const int64_t room = static_cast<int64_t>(StoredNotice(job.start, textio::LineEnd::CrLf).size());
  if (a.collapseUnit <= 0 || a.oldSize - room < a.collapseUnit) {
    return Ended(Outcome::OpenForWriting);
  }
  return GoOn();
}

// Runs that overlap in one directory take turns from here on, so they never
// share the temporary file. A file replaced meanwhile by another run, or
// truncated (what was written into it since would be lost), is started over.
// The lock is one only a run with this run's rights can take, and the wait
// for it is bounded: past it the file is given up, and the run goes on.
Step LockAndRecheck(const Job& job, Attempt& a) {
  switch (textio::TakeRunLock(textio::RunLockHome(), a.dir, a.runLock)) {
    case textio::LockResult::Taken:
      break;
    case textio::LockResult::TimedOut:
      return Ended(Outcome::LockTimedOut);
    case textio::LockResult::Failed:
      return Failed(Outcome::CannotLock);
  }
  textio::FileInfo now;
  if (textio::Examine(a.dir, job.name, now) != textio::EntryKind::Regular ||
      !(now.id == a.info.id)) {
    return StartOver();
  }
  if (textio::SeekToEnd(*a.source) < a.oldSize) return StartOver();
  return GoOn();
}

// The lease again once the lock is ours: a writer that came and went while
// this run waited for another one must not make it refuse the file.
Step RenewLeaseAfterTheLock(const Job&, Attempt& a) {
  if (a.inPlace || a.lease != textio::LeaseResult::Held) return GoOn();
  a.lease = textio::TakeReadLease(*a.source);
  if (a.lease == textio::LeaseResult::OpenForWriting) return Ended(Outcome::OpenForWriting);
  return GoOn();
}

Step CreateTempFile(const Job& job, Attempt& a) {
  if (a.inPlace) return GoOn();
  if (a.TempDir(job).fd < 0) return Failed({Outcome::CannotCreateTemp, a.tempDirError});
  CutResult failure;
  a.temp = TempFile::Create(a.TempDir(job), job.tempName, a.info, *a.source, failure);
  return a.temp ? GoOn() : Failed(failure);
}

// Finds where the kept part begins, and announces the cut.
Step Locate(const Job& job, Attempt& a) {
  if (!LocateKeptPart(*a.source, a.cutPoint, a.piece, a.carried,
                      KeepsLineEnds() ? &a.lineEnd : nullptr, a.keptStart)) {
    return Failed(Outcome::ReadFailed);
  }
  if (textio::LeaseBroken()) return Ended(Outcome::OpenForWriting);
  if (!DryRun && gHooks.Cutting != nullptr) gHooks.Cutting(job.path, job.limitBytes, a.oldSize);
  textio::Print("Cutting \"%s\" Maximum Size - %lld Current Size - %lld\n", job.path.c_str(),
                static_cast<long long>(job.limitBytes), static_cast<long long>(a.oldSize));
  return GoOn();
}

// The rest of the source from where it stands into `out`, given up when a
// writer breaks the lease.
Step CopyTheRest(Attempt& a, textio::TextStream& out) {
  switch (textio::CopyRest(*a.source, out, textio::LeaseBroken, KeptPartCopy())) {
    case textio::CopyResult::Done:
      break;
    case textio::CopyResult::ReadFailed:
      return Failed(Outcome::ReadFailed);
    case textio::CopyResult::Stopped:
      return Ended(Outcome::OpenForWriting);
    case textio::CopyResult::WriteFailed:
      return Failed(Outcome::WriteFailed);
  }
  return GoOn();
}

// The notice, an empty line and the kept part, into `out`; newSize is then
// how much of it `out` stores.
Step CopyTheCut(const Job& job, Attempt& a, textio::TextStream& out) {
  // The notice ends with its own line end; one more makes the empty line.
  const bool startWritten =
      KeepsLineEnds()
          ? textio::WriteStored(out, StoredNotice(job.start, a.lineEnd))
          : textio::Write(out, CutNotice(job.start)) && textio::Write(out, "\n") &&
                textio::Write(out, std::string_view(a.piece, static_cast<size_t>(a.carried)));
  if (!startWritten) return Failed(Outcome::WriteFailed);
  const Step copied = CopyTheRest(a, out);
  if (copied.next != Step::Next::GoOn) return copied;
  a.newSize = textio::Position(out);
  return GoOn();
}

void AnnounceNewSize(const Attempt& a) {
  if (!DryRun && gHooks.NewSize != nullptr) gHooks.NewSize(a.newSize);
  textio::Print("New File Size - %lld\n", static_cast<long long>(a.newSize));
}

// The cut of a file that programs keep open and append to, where it lies:
// the largest whole number of blocks that leaves room for the notice and
// the empty line before the kept part is taken off the front, in one step
// against the appends; the notice then overwrites what is left of the old
// lines before the kept part. Until it does (a crash, a failed write), the
// file starts inside those lines, and no kept line is lost. A dry run
// tells the size it would give.
Step CutInPlace(const Job& job, Attempt& a) {
  if (!a.inPlace) return GoOn();
  const textio::LineEnd lineEnd = KeepsLineEnds() ? a.lineEnd : textio::LineEnd::CrLf;
  const int64_t room = static_cast<int64_t>(StoredNotice(job.start, lineEnd).size());
  const int64_t collapse = (a.keptStart - room) / a.collapseUnit * a.collapseUnit;
  if (a.keptStart < room || collapse <= 0) return Ended(Outcome::OpenForWriting);
  if (DryRun) {
    a.newSize = textio::SeekToEnd(*a.source) - collapse;
  } else {
    // The last look, just before the collapse: a writer that came since the
    // first one may not append, and a file truncated since it was measured
    // is measured again.
    const textio::WriterCensus writers = textio::CountWriters(a.info.id, a.rewrite->fd);
    if (!writers.complete || writers.notAppending > 0) return Ended(Outcome::OpenForWriting);
    if (textio::SizeOf(*a.rewrite) < a.oldSize) return StartOver();
    if (!textio::CollapseFront(*a.rewrite, collapse)) return Failed(Outcome::OpenForWriting);
    const std::string notice = StoredNotice(job.start, lineEnd, a.keptStart - collapse);
    if (!textio::WriteAt(*a.rewrite, notice, 0)) return Failed(Outcome::NoticeWriteFailed);
    a.newSize = textio::SizeOf(*a.rewrite);
    if (!textio::SyncData(*a.rewrite)) return Failed(Outcome::NoticeWriteFailed);
  }
  AnnounceNewSize(a);
  ++CutCount;
  return Ended(Outcome::Cut);
}

// The cut into the temporary file, synced in a step of its own.
Step WriteTheCut(const Job& job, Attempt& a) { return CopyTheCut(job, a, a.temp->Out()); }

// The lease is held only while the file is read: a writer that opens it
// during the sync gets in at once, instead of waiting for the sync (the
// kernel would hold its open until the lease is given up, up to 45 s).
Step GiveUpLeaseForTheSync(const Job&, Attempt& a) {
  if (textio::LeaseBroken()) return Ended(Outcome::OpenForWriting);
  a.leaseGivenUp = a.lease == textio::LeaseResult::Held;
  textio::ReleaseLease();
  return GoOn();
}

// On the disk before the rename, so that a crash leaves the old file or the
// whole new one.
Step SyncTheCopy(const Job&, Attempt& a) {
  if (!textio::Sync(a.temp->Out())) return Failed(Outcome::WriteFailed);
  return GoOn();
}

// The lease again, right before the rename: a writer that has the file open
// now would go on writing into the replaced file.
Step RetakeLease(const Job&, Attempt& a) {
  if (!a.leaseGivenUp) return GoOn();
  if (textio::TakeReadLease(*a.source) == textio::LeaseResult::OpenForWriting) {
    return Ended(Outcome::OpenForWriting);
  }
  return GoOn();
}

// Lines that a writer appended to the old file while the copy was synced
// (without the lease) go into the copy now, with the lease held again, so
// they come before anything a writer appends to the new file once it has
// the name. Carrying them over only after the rename would put them behind
// such lines. Then the copy is closed, and its size is told.
Step CatchUpBeforeTheRename(const Job&, Attempt& a) {
  textio::TextStream& out = a.temp->Out();
  // Read only when the file grew: a writer came while the lease was given up.
  if (a.leaseGivenUp && textio::StoredSize(*a.source) > textio::Position(*a.source)) {
    // Forget the end of the file seen before; look again from the same place.
    if (!textio::SeekTo(*a.source, textio::Position(*a.source))) {
      return Failed(Outcome::ReadFailed);
    }
    const Step copied = CopyTheRest(a, out);
    if (copied.next != Step::Next::GoOn) return copied;
    if (!textio::Sync(out)) return Failed(Outcome::WriteFailed);
    a.newSize = textio::Position(out);
  }
  if (!textio::Close(out)) return Failed(Outcome::WriteFailed);
  AnnounceNewSize(a);
  return GoOn();
}

// How much of the new file's end stays in the page cache after a cut.
constexpr int64_t kCachedEnd = int64_t{4} << 20;

// The new file takes the old one's name in one step, unless a writer came
// after all; what a writer wrote into the old file meanwhile is carried
// over.
Step Replace(const Job& job, Attempt& a) {
  if (textio::LeaseLost()) return Ended(Outcome::OpenForWriting);
  switch (a.temp->KeepAs(a.dir, job.name)) {
    case TempFile::Kept::Yes:
      break;
    case TempFile::Kept::NotOurs:
      return Ended(Outcome::TempReplaced);
    case TempFile::Kept::Failed:
      return Failed(Outcome::ReplaceFailed);
  }
  textio::SyncDirectory(a.dir);
  if (!CarryOverLateLines(a.dir, job.name, *a.source, a.temp->Id())) {
    return Ended(Outcome::LinesMayBeLost);
  }
  // The kept part is on the disk now and seldom read again soon: its pages
  // go back to what other programs have cached, all but the end, where a
  // reader following the log is.
  if (a.newSize > kCachedEnd) {
    textio::DropCachedPages(a.dir, job.name, a.temp->Id(), kCachedEnd);
  }
  ++CutCount;
  return Ended(Outcome::Cut);
}

// A dry run's stand-ins for the steps that would write.

// What creating the temporary file would meet and can be known without
// creating it: a directory that cannot be opened or written.
Step ForeseeTempFile(const Job& job, Attempt& a) {
  if (a.inPlace) return GoOn();
  const textio::Directory& tempDir = a.TempDir(job);
  if (tempDir.fd < 0) return Failed({Outcome::CannotCreateTemp, a.tempDirError});
  if (!textio::MayCreateIn(tempDir)) return Failed(Outcome::CannotCreateTemp);
  return GoOn();
}

// The size the cut would give: the same copy into a sink that stores nothing.
Step CountTheCut(const Job& job, Attempt& a) {
  const textio::Stream sink = textio::OpenCountingSink();
  const Step copied = CopyTheCut(job, a, *sink);
  if (copied.next != Step::Next::GoOn) return copied;
  AnnounceNewSize(a);
  return GoOn();
}

Step CountAsCut(const Job&, Attempt&) {
  if (textio::LeaseLost()) return Ended(Outcome::OpenForWriting);
  ++CutCount;
  return Ended(Outcome::Cut);
}

using StepFunction = Step (*)(const Job&, Attempt&);
constexpr StepFunction kSteps[] = {OpenAndMeasure,
                                   Refuse,
                                   ChooseTheWay,
                                   LockAndRecheck,
                                   RenewLeaseAfterTheLock,
                                   CreateTempFile,
                                   Locate,
                                   CutInPlace,
                                   WriteTheCut,
                                   GiveUpLeaseForTheSync,
                                   SyncTheCopy,
                                   RetakeLease,
                                   CatchUpBeforeTheRename,
                                   Replace};
constexpr StepFunction kDrySteps[] = {OpenAndMeasure, Refuse,     ChooseTheWay, ForeseeTempFile,
                                      Locate,         CutInPlace, CountTheCut,  CountAsCut};

// One attempt at the cut: its steps in turn until one ends it or starts it
// over. The outcome is shown while the attempt still holds its files.
Step CutOnce(const Job& job) {
  Attempt attempt;
  const std::span<const StepFunction> steps =
      DryRun ? std::span<const StepFunction>(kDrySteps) : std::span<const StepFunction>(kSteps);
  for (StepFunction step : steps) {
    const Step answer = step(job, attempt);
    if (answer.next == Step::Next::GoOn) continue;
    if (answer.next == Step::Next::End) Report(answer.result, job);
    return answer;
  }
  return Ended(Outcome::Cut);  // (the last step always ends it)
}

}  // namespace

const OutcomeRow& RowOf(Outcome outcome) { return kOutcomes[static_cast<size_t>(outcome)]; }

std::string ReasonOf(const CutResult& result) {
  return result.error != 0 ? std::strerror(result.error) : RowOf(result.outcome).reason;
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

CutResult CutFile(const std::string& path, const std::string& tempPath, int32_t limitKB) {
  const int32_t limit = limitKB > 0 ? limitKB : config::DefaultSize;
  Job job{path, tempPath, int64_t{limit} * 1024, textio::Now(), {}, {}, {}, {}};
  textio::SplitPath(path, job.dirName, job.name);
  textio::SplitPath(tempPath, job.tempDirName, job.tempName);
  // Memory that runs out (a stream's buffer, say) fails this file only: its
  // attempt is unwound, which discards its temporary file, and the run goes
  // on with the next file.
  try {
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      const Step answer = CutOnce(job);
      if (answer.next == Step::Next::End) return answer.result;
    }
  } catch (const std::bad_alloc&) {
    const CutResult noMemory{Outcome::OutOfMemory, ENOMEM};
    Report(noMemory, job);
    return noMemory;
  }
  const CutResult gaveUp{Outcome::KeptBeingReplaced, 0};
  Report(gaveUp, job);
  return gaveUp;
}

void ResetCutter() {
  TempName.clear();
  CutCount = 0;
  DryRun = false;
  gHooks = {};
}

}  // namespace cutter
