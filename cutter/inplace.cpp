#include "cutter/inplace.h"

#include <string>

#include "fs/collapse.h"
#include "writers/census.h"

namespace cutter {
namespace {

// What the cut in place holds besides the front: the file opened for
// reading and writing (none when foreseen), and the file system's unit of
// what can be taken off its front.
struct InPlaceAttempt {
  explicit InPlaceAttempt(Front& f) : front(f) {}
  Front& front;
  fs::InPlaceFile rewrite;
  int64_t collapseUnit = 0;
};

// The bytes the notice and its empty line take, ending as the kept part's
// lines do when they are kept as stored.
int64_t NoticeRoom(const Job& job, textio::LineEnd lineEnd) {
  return static_cast<int64_t>(StoredNotice(job.start, lineEnd).size());
}

textio::LineEnd NoticeLineEnd(const Job& job, const Front& front) {
  return job.keepLineEnds ? front.kept.lineEnd : textio::LineEnd::CrLf;
}

// What comes off the front: the largest whole number of blocks that
// leaves room for the notice and the empty line before the kept part; 0
// or less when not even one block can go.
int64_t CollapseLength(const Job& job, const InPlaceAttempt& p) {
  const int64_t keptStart = p.front.kept.start;
  const int64_t room = NoticeRoom(job, NoticeLineEnd(job, p.front));
  if (keptStart < room) return 0;
  return (keptStart - room) / p.collapseUnit * p.collapseUnit;
}

// Opened for reading and writing without O_APPEND, before the lock, as the
// file it was when looked at.
Step OpenForRewrite(const Job& job, InPlaceAttempt& p) {
  if (!fs::OpenInPlace(p.front.dir, job.name, p.front.info.id, p.rewrite)) {
    return Failed(Outcome::OpenForWriting);
  }
  return GoOn();
}

// Only a file system known to take blocks off a file's front with appends
// going on; and not even one block before the notice could go: nothing to
// cut in place.
Step MeasureTheRoom(const Job& job, InPlaceAttempt& p) {
  p.collapseUnit = fs::CollapseUnit(textio::Descriptor(*p.front.source));
  const int64_t room = NoticeRoom(job, textio::LineEnd::CrLf);
  if (p.collapseUnit <= 0 || p.front.oldSize - room < p.collapseUnit) {
    return Ended(Outcome::OpenForWriting);
  }
  return GoOn();
}

// The front goes in one step against the appends; the notice then
// overwrites what is left of the old lines before the kept part. Until it
// does (a crash, a failed write), the file starts inside those lines, and
// no kept line is lost.
Step Collapse(const Job& job, InPlaceAttempt& p) {
  const Front& front = p.front;
  const int64_t collapse = CollapseLength(job, p);
  if (collapse <= 0) return Ended(Outcome::OpenForWriting);
  // The last look, just before the collapse: a writer that came since the
  // first one may not append, and a file truncated since it was measured
  // is measured again.
  const writers::WriterCensus writers = writers::CountWriters(front.info.id, p.rewrite.fd);
  if (!writers.complete || writers.notAppending > 0) return Ended(Outcome::OpenForWriting);
  if (fs::SizeOf(p.rewrite) < front.oldSize) return StartOver();
  if (!fs::CollapseFront(p.rewrite, collapse)) return Failed(Outcome::OpenForWriting);
  const std::string notice =
      StoredNotice(job.start, NoticeLineEnd(job, front), front.kept.start - collapse);
  if (!fs::WriteAt(p.rewrite, notice, 0)) return Failed(Outcome::NoticeWriteFailed);
  const int64_t newSize = fs::SizeOf(p.rewrite);
  if (!fs::SyncData(p.rewrite)) return Failed(Outcome::NoticeWriteFailed);
  return Counted(job, newSize);
}

constexpr StepOf<InPlaceAttempt> kCutInPlace[] = {OpenForRewrite, MeasureTheRoom,
                                                  OnFront<LockAndRecheck, InPlaceAttempt>,
                                                  OnFront<Locate, InPlaceAttempt>, Collapse};

// The size the collapse would leave: the file's end as it is now, less
// what would come off.
Step ForeseeCollapse(const Job& job, InPlaceAttempt& p) {
  const int64_t collapse = CollapseLength(job, p);
  if (collapse <= 0) return Ended(Outcome::OpenForWriting);
  return Counted(job, textio::SeekToEnd(*p.front.source) - collapse);
}

constexpr StepOf<InPlaceAttempt> kForeseenInPlace[] = {
    MeasureTheRoom, OnFront<Locate, InPlaceAttempt>, ForeseeCollapse};

}  // namespace

Step CutInPlace(const Job& job, Front& front) {
  InPlaceAttempt attempt{front};
  return RunSteps(kCutInPlace, job, attempt);
}

Step ForeseeInPlace(const Job& job, Front& front) {
  InPlaceAttempt attempt{front};
  return RunSteps(kForeseenInPlace, job, attempt);
}

}  // namespace cutter
