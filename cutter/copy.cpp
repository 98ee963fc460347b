#include "cutter/copy.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cutter/tempfile.h"
#include "fs/files.h"
#include "fs/runlock.h"
#include "textio/textstream.h"
#include "writers/census.h"
#include "writers/lease.h"

namespace cutter {
namespace {

// How long a writer that opened the old file just as it was replaced may
// keep it open before its lines are carried over to the new one.
constexpr int kLateWriterWaitMs = 2000;

// How much of the new file's end stays in the page cache after a cut.
constexpr int64_t kCachedEnd = int64_t{4} << 20;

// What the copy holds besides the front: the temporary file goes first,
// while the directory is still held open and locked.
struct CopyAttempt {
  explicit CopyAttempt(Front& f) : front(f) {}
  Front& front;
  std::unique_ptr<TempFile> temp;
  bool leaseGivenUp = false;  // released for the sync, to be taken again
  int64_t newSize = 0;
};

// With KeepLineEnds the kept part is copied as it is stored, and the notice
// and its empty line end as the file's own lines do.
textio::CopyMode KeptPartCopy(const Job& job) {
  return job.keepLineEnds ? textio::CopyMode::AsStored : textio::CopyMode::Text;
}

// Whether a look at every process found a writer, or could not tell.
bool Written(const writers::WriterCensus& writers) {
  return !writers.complete || writers.appending + writers.notAppending > 0;
}

// Whether anybody but this run has the file of `source` open for writing:
// the lease tells where the kernel gives one; otherwise the look at every
// process, and one that cannot be complete counts as somebody.
bool StillWritten(const Job& job, const Front& front, writers::Lease& probe) {
  switch (probe.Take(*front.source)) {
    case writers::LeaseResult::Held:
      return false;
    case writers::LeaseResult::OpenForWriting:
      return true;
    case writers::LeaseResult::Unavailable:
    case writers::LeaseResult::NotPermitted:
      break;
  }
  return Written(LookAtWriters(job, front));
}

// A writer may write into the old file after the copy ended: one that
// opened it while the copy was synced (no lease then), or just as it was
// replaced. Once nobody has the old file open for writing (waiting a
// bounded time), whatever came after the copy's end is appended to the new
// file, so that no line is lost. Whether lines may have been lost all the
// same, and why: a writer still had the old file open, or the carrying
// failed (which is told first: a failed call is what to look into).
enum class LateLines : uint8_t { Carried, WriterStayed, ReadFailed, WriteFailed };

LateLines CarryOverLateLines(const Job& job, const Front& front, const fs::FileId& newFile) {
  const fs::Directory& dir = front.dir;
  textio::TextStream& source = *front.source;
  bool writerLeft = false;
  writers::Lease probe;
  for (int waited = 0; waited < kLateWriterWaitMs; ++waited) {
    if (!StillWritten(job, front, probe)) {
      writerLeft = true;
      break;
    }
    const std::timespec millisecond{0, 1000000L};
    nanosleep(&millisecond, nullptr);
  }
  probe.Release();
  const LateLines stayed = writerLeft ? LateLines::Carried : LateLines::WriterStayed;
  // Forget the end of the file seen before; look again from the same place.
  if (!textio::SeekTo(source, textio::Position(source))) return LateLines::ReadFailed;
  const textio::Remaining left = textio::Peek(source);
  if (left == textio::Remaining::Nothing) return stayed;
  if (left == textio::Remaining::ReadError) return LateLines::ReadFailed;
  textio::Stream out = fs::OpenRegularForAppending(dir, job.name, newFile);
  if (!out) return LateLines::WriteFailed;
  switch (textio::CopyRest(source, *out, nullptr, KeptPartCopy(job))) {
    case textio::CopyResult::Done:
    case textio::CopyResult::Stopped:
      break;
    case textio::CopyResult::ReadFailed:
      return LateLines::ReadFailed;
    case textio::CopyResult::WriteFailed:
      return LateLines::WriteFailed;
  }
  return textio::Sync(*out) ? stayed : LateLines::WriteFailed;
}

// The rest of the source from where it stands into `out`, given up when a
// writer breaks the lease.
Step CopyTheRest(const Job& job, Front& front, textio::TextStream& out) {
  bool abandoned = false;
  const auto stop = [&job, &front, &abandoned] {
    abandoned = job.abandon != nullptr && job.abandon();
    return abandoned || front.readLease.Broken();
  };
  switch (textio::CopyRest(*front.source, out, stop, KeptPartCopy(job))) {
    case textio::CopyResult::Done:
      break;
    case textio::CopyResult::ReadFailed:
      return Failed(Outcome::ReadFailed);
    case textio::CopyResult::Stopped:
      return abandoned ? Ended(Outcome::Abandoned) : WriterCameAndWent(job);
    case textio::CopyResult::WriteFailed:
      return Failed(Outcome::WriteFailed);
  }
  return GoOn();
}

// The notice, an empty line and the kept part, into `out`; `newSize` is
// then how much of it `out` stores.
Step CopyTheCut(const Job& job, Front& front, textio::TextStream& out, int64_t& newSize) {
  const KeptPart& kept = front.kept;
  // The notice ends with its own line end; one more makes the empty line.
  const bool startWritten =
      job.keepLineEnds
          ? textio::WriteStored(out, StoredNotice(job.start, kept.lineEnd))
          : textio::Write(out, CutNotice(job.start)) && textio::Write(out, "\n") &&
                textio::Write(out, std::string_view(kept.piece, static_cast<size_t>(kept.carried)));
  if (!startWritten) return Failed(Outcome::WriteFailed);
  // What the copy reads into the page cache goes again behind it: the old
  // file goes once replaced. What others had cached there stays theirs.
  textio::DropBehindAsRead(*front.source);
  Step copied = CopyTheRest(job, front, out);
  if (copied.next != Step::Next::GoOn) return copied;
  newSize = textio::Position(out);
  return GoOn();
}

// The lease again once the lock is ours: a writer that came and went while
// this run waited for another one must not make it refuse the file. One
// that has it open now starts the cut over, to be looked at.
Step RenewLeaseAfterTheLock(const Job& job, CopyAttempt& c) {
  Front& front = c.front;
  if (front.lease != writers::LeaseResult::Held) return GoOn();
  front.lease = front.readLease.Take(*front.source);
  if (front.lease == writers::LeaseResult::OpenForWriting) return WriterCameAndWent(job);
  return GoOn();
}

Step CreateTempFile(const Job& job, CopyAttempt& c) {
  const Front& front = c.front;
  if (front.TempDir(job).fd < 0) return Failed({Outcome::CannotCreateTemp, front.tempDirError});
  // A copy that could never take the file's name would stay behind.
  if (!fs::MayReplaceIn(front.TempDir(job)) || !fs::MayReplaceIn(front.dir)) {
    return Failed(Outcome::CannotCreateTemp);
  }
  CutResult failure;
  c.temp = TempFile::Create(front.TempDir(job), job.tempName, front.info, *front.source, failure);
  if (c.temp) return GoOn();
  // Where the way in place was given up for the copy, a copy without room
  // makes the cut start over in place.
  if ((failure.error == ENOSPC || failure.error == EDQUOT) && front.way.inPlaceIfNoRoom &&
      !job.looks->copyHadNoRoom) {
    job.looks->copyHadNoRoom = true;
    return StartOver();
  }
  return Failed(failure);
}

// The cut into the temporary file, synced in a step of its own.
Step WriteTheCut(const Job& job, CopyAttempt& c) {
  return CopyTheCut(job, c.front, c.temp->Out(), c.newSize);
}

// The lease is held only while the file is read: a writer that opens it
// during the sync gets in at once, instead of waiting for the sync (the
// kernel would hold its open until the lease is given up, up to 45 s).
Step GiveUpLeaseForTheSync(const Job& job, CopyAttempt& c) {
  if (c.front.readLease.Broken()) return WriterCameAndWent(job);
  c.leaseGivenUp = c.front.lease == writers::LeaseResult::Held;
  c.front.readLease.Release();
  return GoOn();
}

// On the disk before the rename, so that a crash leaves the old file or the
// whole new one.
Step SyncTheCopy(const Job&, CopyAttempt& c) {
  if (!textio::Sync(c.temp->Out())) return Failed(Outcome::WriteFailed);
  return GoOn();
}

// The lease again, right before the rename: a writer that has the file open
// now would go on writing into the replaced file.
Step RetakeLease(const Job& job, CopyAttempt& c) {
  if (!c.leaseGivenUp) return GoOn();
  if (c.front.readLease.Take(*c.front.source) == writers::LeaseResult::OpenForWriting) {
    return WriterCameAndWent(job);
  }
  return GoOn();
}

// Lines that a writer appended to the old file while the copy was synced
// (without the lease) go into the copy now, with the lease held again, so
// they come before anything a writer appends to the new file once it has
// the name. Carrying them over only after the rename would put them behind
// such lines. Then the copy is closed, and its size is told; it is counted
// once it has the name.
Step CatchUpBeforeTheRename(const Job& job, CopyAttempt& c) {
  textio::TextStream& source = *c.front.source;
  textio::TextStream& out = c.temp->Out();
  // Read only when the file grew: a writer came while the lease was given up.
  if (c.leaseGivenUp && textio::StoredSize(source) > textio::Position(source)) {
    // Forget the end of the file seen before; look again from the same place.
    if (!textio::SeekTo(source, textio::Position(source))) return Failed(Outcome::ReadFailed);
    Step copied = CopyTheRest(job, c.front, out);
    if (copied.next != Step::Next::GoOn) return copied;
    if (!textio::Sync(out)) return Failed(Outcome::WriteFailed);
    c.newSize = textio::Position(out);
  }
  if (!textio::Close(out)) return Failed(Outcome::WriteFailed);
  AnnounceNewSize(job, c.newSize);
  return GoOn();
}

// Whether a writer came after all, just before the rename: the lease tells
// where one is held; without one, only the look at every process again.
// False when nobody came; `why` then says who did, where that is known.
bool WriterCame(const Job& job, const Front& front, std::string& why) {
  if (front.lease == writers::LeaseResult::Held) return front.readLease.Lost();
  writers::WriterCensus writers = LookAtWriters(job, front, -1, true);
  why = std::move(writers.why);
  return Written(writers);
}

// The new file takes the old one's name in one step, unless a writer came
// after all; what a writer wrote into the old file meanwhile is carried
// over.
Step Replace(const Job& job, CopyAttempt& c) {
  const Front& front = c.front;
  std::string why;
  if (WriterCame(job, front, why)) return WriterCameAndWent(job, why);
  switch (c.temp->KeepAs(front.dir, job.name)) {
    case TempFile::Kept::Yes:
      break;
    case TempFile::Kept::NotOurs:
      return Ended(Outcome::TempReplaced);
    case TempFile::Kept::MovedAway:
      return Ended(Outcome::TempMovedAway);
    case TempFile::Kept::Lost:
      return Ended(Outcome::TempLost);
    case TempFile::Kept::Unseen:
      return Failed(Outcome::ReplacedUnseen);
    case TempFile::Kept::Failed:
      return Failed(Outcome::ReplaceFailed);
  }
  fs::SyncDirectory(front.dir);
  switch (CarryOverLateLines(job, front, c.temp->Id())) {
    case LateLines::Carried:
      break;
    case LateLines::WriterStayed:
      return Ended(Outcome::LinesMayBeLost);
    case LateLines::ReadFailed:
    case LateLines::WriteFailed:
      return Failed(Outcome::LateLinesNotCarried);
  }
  // The kept part is on the disk now and seldom read again soon: its pages
  // go back to what other programs have cached, all but the end, where a
  // reader following the log is.
  if (c.newSize > kCachedEnd) {
    fs::DropCachedPages(front.dir, job.name, c.temp->Id(), kCachedEnd);
  }
  return CountedCut(job);
}

constexpr StepOf<CopyAttempt> kCutByCopy[] = {OnFront<LockAndRecheck, CopyAttempt>,
                                              RenewLeaseAfterTheLock,
                                              CreateTempFile,
                                              OnFront<Locate, CopyAttempt>,
                                              WriteTheCut,
                                              GiveUpLeaseForTheSync,
                                              SyncTheCopy,
                                              RetakeLease,
                                              CatchUpBeforeTheRename,
                                              Replace};

// The copy foreseen: no lock, no temporary file, nothing written.

// What creating the temporary file would meet and can be known without
// creating it: a directory that cannot be opened or written.
Step ForeseeTempFile(const Job& job, Front& front) {
  const fs::Directory& tempDir = front.TempDir(job);
  if (tempDir.fd < 0) return Failed({Outcome::CannotCreateTemp, front.tempDirError});
  if (!fs::MayCreateIn(tempDir) || !fs::MayReplaceIn(tempDir) || !fs::MayReplaceIn(front.dir)) {
    return Failed(Outcome::CannotCreateTemp);
  }
  return GoOn();
}

// The size the cut would give: the same copy into a sink that stores
// nothing, told as the copy tells it once closed.
// A file the run meets again keeps that copy, unnamed, for its next turn.
Step CountTheCut(const Job& job, Front& front) {
  os::OwnedFd kept = ForeseenCopyOf(front.info.id, front.dir);
  textio::Stream copy = textio::AdoptCopyOf(kept.fd, true);
  const bool keeps = copy != nullptr;
  const textio::Stream sink = keeps ? std::move(copy) : textio::OpenCountingSink();
  int64_t newSize = 0;
  Step copied = CopyTheCut(job, front, *sink, newSize);
  if (copied.next != Step::Next::GoOn) return copied;
  if (keeps && textio::Close(*sink)) KeepForeseen(front.info.id, std::move(kept));
  AnnounceNewSize(job, newSize);
  return GoOn();
}

// Where the copy would take the name, with the same last look at the lease.
Step CountAsCut(const Job& job, Front& front) {
  if (front.readLease.Lost()) return WriterCameAndWent(job);
  return CountedCut(job);
}

constexpr StepOf<Front> kForeseenCopy[] = {ForeseeTempFile, Locate, CountTheCut, CountAsCut};

}  // namespace

Step CutByCopy(const Job& job, Front& front) {
  CopyAttempt copy{front};
  return RunSteps(kCutByCopy, job, copy);
}

Step ForeseeCopy(const Job& job, Front& front) { return RunSteps(kForeseenCopy, job, front); }

void RemoveLeftoverTemp(const Job& job, Front& front) {
  if (!job.TempBeside() || job.tempName == job.name) return;
  fs::FileInfo left;
  if (fs::Examine(front.dir, job.tempName, left) == fs::EntryKind::Missing) return;
  if (left.id == front.info.id) return;
  fs::RunLock lock;
  if (fs::TakeRunLock(RunLockHome(), front.dir, lock, 0) == fs::LockResult::Taken) {
    fs::RemoveEntry(front.dir, job.tempName);
  }
}

}  // namespace cutter
