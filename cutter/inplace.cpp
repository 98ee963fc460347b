#include "cutter/inplace.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "fs/collapse.h"
#include "writers/census.h"
#include "writers/lease.h"
#include "writers/openhold.h"

namespace cutter {
namespace {

// How often the write lease is asked for, a millisecond apart, where no
// hold on the file's opens can be had.
constexpr int kWriteLeaseTries = 20;

// What the cut in place holds besides the front: the file opened for
// reading and writing (none when foreseen), and the file system's unit of
// what can be taken off its front.
struct InPlaceAttempt {
  explicit InPlaceAttempt(Front& f) : front(f) {}
  Front& front;
  fs::InPlaceFile rewrite;
  int64_t collapseUnit = 0;
  int64_t collapse = 0;   // what comes off the front
  int64_t keptStart = 0;  // where the kept part begins, before the collapse
  // A file nobody writes: the write lease that holds back every open of it
  // while it is cut, when it could be had.
  writers::Lease writeLease;
  bool covered = false;
  // Without it: every open of the file held back from the last look until
  // the collapse is made, when that can be had.
  writers::OpenHold openHold;
};

// The bytes the notice and its empty line take, ending as the kept part's
// lines do when they are kept as stored.
int64_t NoticeRoom(const Job& job, textio::LineEnd lineEnd) {
  return static_cast<int64_t>(StoredNotice(job.start, lineEnd).size());
}

textio::LineEnd NoticeLineEnd(const Job& job, const Front& front) {
  return job.keepLineEnds ? front.kept.lineEnd : textio::LineEnd::CrLf;
}

// What FirstLineFrom gives besides an offset.
constexpr int64_t kNoneThatNear = -1;
constexpr int64_t kReadError = -2;

// The first line at or after `from`, read from `lineStart` (the start of a
// line before it) and looked for up to `until`; from a blank, the first
// line there that is not empty and follows an empty one. kNoneThatNear
// when there is none that near, kReadError when a seek or read failed.
int64_t FirstLineFrom(textio::TextStream& source, int64_t lineStart, int64_t from, int64_t until,
                      bool startFromBlank) {
  if (!textio::SeekTo(source, lineStart)) return kReadError;
  char piece[kPieceCells];
  bool atLineStart = true;
  bool afterEmpty = false;
  for (int64_t at = lineStart; at <= until; at = textio::Position(source)) {
    const long n = textio::ReadPiece(source, piece, sizeof piece);
    if (n < 0) return kReadError;
    if (n == 0) return kNoneThatNear;
    const bool empty = n == 1 && piece[0] == '\n';
    if (atLineStart && at >= from && (!startFromBlank || (afterEmpty && !empty))) return at;
    afterEmpty = atLineStart && empty;
    atLineStart = piece[n - 1] == '\n';
  }
  return kNoneThatNear;
}

// What comes off the front, and where the kept part then begins. The
// smallest whole number of blocks that takes away at least what the copy
// drops less the notice's room: the file is then never larger than the
// copy would be. The kept part starts at the first whole line after the
// notice's room, which is padded with blanks only up to there. Where that
// line lies more than a block further on (a line longer than a block), one
// block less goes, and the notice is padded up to the copy's kept part.
// The collapse is 0 when not even one block can go. A seek or read that
// fails there ends the cut: the file is left as it is.
Step PlaceTheCut(const Job& job, InPlaceAttempt& p) {
  const int64_t copyStart = p.front.kept.start;
  const int64_t room = NoticeRoom(job, NoticeLineEnd(job, p.front));
  const int64_t unit = p.collapseUnit;
  p.collapse = 0;
  p.keptStart = copyStart;
  if (copyStart <= room) return GoOn();
  const int64_t least = (copyStart - room + unit - 1) / unit * unit;
  const int64_t start = least + room <= copyStart
                            ? copyStart
                            : FirstLineFrom(*p.front.source, copyStart, least + room,
                                            least + room + unit, job.startFromBlank);
  if (start == kReadError) return Failed(Outcome::ReadFailed);
  if (start >= 0) {
    p.collapse = least;
    p.keptStart = start;
  } else {
    p.collapse = (copyStart - room) / unit * unit;
  }
  return GoOn();
}

// Not even one block can go before the notice: the file must be over its
// limit by a block and the notice's room at least.
Step TooSmall(const Job& job, const InPlaceAttempt& p) {
  const int64_t needs = p.collapseUnit + NoticeRoom(job, textio::LineEnd::CrLf);
  return Ended(Outcome::OpenForWriting, "too small to cut in place: needs " +
                                            std::to_string(needs) + " bytes over its limit");
}

// Opened for reading and writing without O_APPEND, before the lock, as the
// file it was when looked at (a file InPlace chose already is).
Step OpenForRewrite(const Job& job, InPlaceAttempt& p) {
  if (p.rewrite.fd >= 0) return GoOn();
  if (!fs::OpenInPlace(p.front.dir, job.name, p.front.info.id, p.rewrite)) {
    return Failed(Outcome::OpenForWriting);
  }
  return GoOn();
}

// Only a file system known to take blocks off a file's front with appends
// going on; and not even one block before the notice could go: nothing to
// cut in place.
Step MeasureTheRoom(const Job& job, InPlaceAttempt& p) {
  const int fd = textio::Descriptor(*p.front.source);
  p.collapseUnit = fs::CollapseUnit(fd, kCollapsingFileSystems);
  if (p.collapseUnit <= 0) {
    return Ended(Outcome::OpenForWriting,
                 fs::FileSystemName(fd) + " cannot take blocks off a file's front");
  }
  if (p.front.oldSize - NoticeRoom(job, textio::LineEnd::CrLf) < p.collapseUnit) {
    return TooSmall(job, p);
  }
  return GoOn();
}

// Whether every writer the look at every process finds appends; `why`
// says who does not, or why it cannot be told.
bool AllAppend(const Job& job, const Front& front, const InPlaceAttempt& p, std::string& why) {
  writers::WriterCensus writers = LookAtWriters(job, front, p.rewrite.fd, true);
  why = std::move(writers.why);
  return writers.complete && writers.notAppending == 0;
}

// A file nobody writes is held under a write lease from here to the
// notice's sync, so that no writer opens it unseen: the kernel grants it
// only while no other descriptor of the file is open, so the front half's
// goes first. Where it cannot be had (somebody has the file open, or our
// rights give none), the writers are looked at before the collapse and
// after the cut.
Step CoverTheCut(const Job&, InPlaceAttempt& p) {
  if (!p.front.way.chosen) return GoOn();
  p.front.source.reset();
  p.covered = p.writeLease.TakeWrite(p.rewrite.fd) == writers::LeaseResult::Held;
  // Without a hold, the lease is asked again for a moment: a writer that
  // opens the file for each line has it open a few microseconds at a time.
  for (int tries = 1; !p.covered && p.front.way.needsWriteLease && tries < kWriteLeaseTries;
       ++tries) {
    const std::timespec millisecond{0, 1000000L};
    nanosleep(&millisecond, nullptr);
    p.covered = p.writeLease.TakeWrite(p.rewrite.fd) == writers::LeaseResult::Held;
  }
  return GoOn();
}

// A writer without O_APPEND that found the old end just before a collapse
// and wrote after it left its line past the new end, behind a hole; the
// first such hole after `from` is found here. It is not taken out at once:
// that would be a collapse too, with the same moment for that writer, who
// is known to be there, and an appender could fill the room its next line
// then lands in. The next cut takes it off with the front it lies in.
bool FoundAHole(const InPlaceAttempt& p, int64_t from) {
  int64_t start = 0, end = 0;
  return fs::FindHole(p.rewrite, from, start, end) && end > start;
}

// Whatever a writer without O_APPEND did in the moment between the last
// look and the collapse, found now: a hole after the notice, or such a
// writer that has the file open still. Either is told; the cut is made,
// but not counted. Where opens were held through that moment, nobody
// could come in it: a writer open now came after the collapse and found
// the new end, and only a hole is looked for.
Step LookAfterTheCut(const Job& job, InPlaceAttempt& p, int64_t newSize, bool opensHeld) {
  // Only past where the end was when the file was measured, moved by the
  // collapse: a hole before that was in the file already (an earlier
  // cut's, or a sparse file's), and is nobody's doing now.
  const bool hole = FoundAHole(p, p.front.oldSize - p.collapse);
  std::string why;
  const bool writerNow = !opensHeld && !AllAppend(job, p.front, p, why);
  if (!hole && !writerNow) return Counted(job, newSize);
  AnnounceNewSize(job, newSize);
  if (!hole) return Ended(Outcome::LinesMayBeLost, why);
  std::string words =
      "a writer without O_APPEND wrote past the new end during the cut, behind a hole; the next "
      "cut takes it off with the front";
  if (writerNow && !why.empty()) words += "; " + why;
  return Ended(Outcome::WrittenDuringTheCut, words);
}

// The file measured again right before the collapse, where nobody comes
// in unseen any more: what was appended since the first measurement (a
// fast writer can add megabytes while the cut looks at every process) is
// reckoned with, the kept part found anew for the size now and the front
// placed for it, so that what comes off brings the file to its limit at
// the moment the front goes. Only near the new cut point is read. A file
// truncated since it was measured is started over.
Step MeasureAgain(const Job& job, InPlaceAttempt& p) {
  Front& front = p.front;
  const int64_t size = textio::SeekToEnd(*front.source);
  if (size < 0) return Failed(Outcome::ReadFailed);
  if (size < front.oldSize) return StartOver();
  if (size == front.oldSize) return GoOn();
  if (!LocateAgain(job, front, size)) return Failed(Outcome::ReadFailed);
  Step placed = PlaceTheCut(job, p);
  if (placed.next == Step::Next::GoOn && p.collapse <= 0) return TooSmall(job, p);
  return placed;
}

// The front half's own descriptor went for the write lease; one more on the
// rewrite's open is no other open, and it goes again before the look after
// the cut, which would take it for a writer without O_APPEND.
Step MeasureAgainBorrowing(const Job& job, InPlaceAttempt& p) {
  if (p.front.source) return MeasureAgain(job, p);
  p.front.source = textio::AdoptCopyOf(p.rewrite.fd, false);
  if (!p.front.source) return Failed(Outcome::ReadFailed);
  Step measured = MeasureAgain(job, p);
  p.front.source.reset();
  return measured;
}

// The front goes in one step against the appends; the notice then
// overwrites what is left of the old lines before the kept part. Until it
// does (a crash, a failed write), the file starts inside those lines, and
// no kept line is lost.
Step Collapse(const Job& job, InPlaceAttempt& p) {
  const Front& front = p.front;
  if (p.collapse <= 0) return TooSmall(job, p);
  // Nothing is written back first: the front's pages never written go
  // with it unwritten, and a collapse after a writeback took longer, not
  // shorter. From here until the collapse is made nobody opens the file: a
  // writer without O_APPEND that opened it now could find the old end and
  // write there after the collapse, behind a hole. Those who have it open
  // already are in the look that follows. (Without the right to hold
  // opens, such a writer is looked for after the cut.)
  const bool opensHeld = !p.covered && p.openHold.Hold(p.rewrite.fd) == writers::HoldResult::Held;
  // The last look, just before the collapse: a writer that came since the
  // first one may not append. Under the write lease nobody else has the
  // file open; without it, the look needs only tell whether there is such
  // a one.
  std::string why;
  if (!p.covered && !AllAppend(job, front, p, why)) {
    p.openHold.Release();
    return Ended(Outcome::OpenForWriting, why);
  }
  Step measured = MeasureAgainBorrowing(job, p);
  if (measured.next != Step::Next::GoOn) {
    p.openHold.Release();
    return measured;
  }
  // The notice goes in while opens are still held, and the size told is
  // the one right after the cut: letting go of the hold waits for the
  // kernel to drop its watch, and the writers go on meanwhile.
  const bool collapsed = fs::CollapseFront(p.rewrite, p.collapse);
  const bool noticed =
      collapsed &&
      fs::WriteAt(p.rewrite,
                  StoredNotice(job.start, NoticeLineEnd(job, front), p.keptStart - p.collapse), 0);
  const int error = errno;
  const int64_t newSize = fs::SizeOf(p.rewrite);
  // The end is where it will stay for those who open the file now.
  p.openHold.Release();
  if (!collapsed) return Failed({Outcome::OpenForWriting, error});
  if (!noticed) return Failed({Outcome::NoticeWriteFailed, error});
  if (!fs::SyncData(p.rewrite)) return Failed(Outcome::NoticeWriteFailed);
  // Those who opened the file meanwhile go on now, after the notice's
  // kept part.
  p.writeLease.Release();
  if (p.covered) return Counted(job, newSize);
  return LookAfterTheCut(job, p, newSize, opensHeld);
}

constexpr StepOf<InPlaceAttempt> kCutInPlace[] = {OpenForRewrite,
                                                  MeasureTheRoom,
                                                  OnFront<LockAndRecheck, InPlaceAttempt>,
                                                  OnFront<Locate, InPlaceAttempt>,
                                                  PlaceTheCut,
                                                  CoverTheCut,
                                                  Collapse};

// A file the run meets again keeps what the collapse would leave of it: the
// padded notice, then the kept part as stored.
void KeepWhatTheCollapseLeaves(const Job& job, InPlaceAttempt& p) {
  Front& front = p.front;
  os::OwnedFd kept = ForeseenCopyOf(front.info.id, front.dir);
  const textio::Stream out = textio::AdoptCopyOf(kept.fd, true);
  if (!out) return;
  const std::string notice =
      StoredNotice(job.start, NoticeLineEnd(job, front), p.keptStart - p.collapse);
  if (textio::WriteStored(*out, notice) && textio::SeekTo(*front.source, p.keptStart) &&
      textio::CopyRest(*front.source, *out, {}, textio::CopyMode::AsStored) ==
          textio::CopyResult::Done &&
      textio::Close(*out)) {
    KeepForeseen(front.info.id, std::move(kept));
  }
}

// The size the collapse would leave: the file's end as it is now, less
// what would come off.
Step ForeseeCollapse(const Job& job, InPlaceAttempt& p) {
  if (p.collapse <= 0) return TooSmall(job, p);
  const int64_t newSize = textio::SeekToEnd(*p.front.source) - p.collapse;
  KeepWhatTheCollapseLeaves(job, p);
  return Counted(job, newSize);
}

constexpr StepOf<InPlaceAttempt> kForeseenInPlace[] = {
    MeasureTheRoom, OnFront<Locate, InPlaceAttempt>, PlaceTheCut, ForeseeCollapse};

// Without a hold on the file's opens, the write lease is what keeps a
// writer from opening it unseen during the cut: whether it can be had now
// (nobody else has the file open), tried with the front half's reading
// descriptor swapped for one on the same open as `p.rewrite`, which the
// kernel does not count as another open. Where not, it is read as before.
bool WriteLeaseCanBeHad(InPlaceAttempt& p) {
  Front& front = p.front;
  textio::Stream own = textio::AdoptCopyOf(p.rewrite.fd, false);
  if (!own) return false;
  front.source = std::move(own);
  writers::Lease probe;
  if (probe.TakeWrite(p.rewrite.fd) == writers::LeaseResult::Held) return true;
  os::OwnedFd reading = fs::ReopenForReading(p.rewrite.fd);
  if (reading.fd >= 0) front.source = textio::AdoptDescriptor(reading.Release(), false);
  return false;
}

// Whether a file InPlace chose can be cut in place, found before anything
// is shown: a file system that takes blocks off a file's front, at least a
// block before the cut point besides the notice's room (so that some
// blocks go wherever the kept part starts), and, for the cut itself, the
// file opened for writing. The read lease goes first: our own open for
// writing would break it.
bool ChosenCanBe(const Job& job, InPlaceAttempt& p, bool opened) {
  Front& front = p.front;
  p.collapseUnit = fs::CollapseUnit(textio::Descriptor(*front.source), kCollapsingFileSystems);
  const int64_t room = NoticeRoom(job, textio::LineEnd::CrLf);
  if (p.collapseUnit <= 0 || front.cutPoint - room < p.collapseUnit) return false;
  if (!opened) return true;
  front.readLease.Release();
  if (!fs::OpenInPlace(front.dir, job.name, front.info.id, p.rewrite)) return false;
  return !front.way.needsWriteLease || WriteLeaseCanBeHad(p);
}

// A file InPlace chose that cannot be cut in place goes the way it would
// have gone without it: copied, or refused as the copy would refuse it.
Step Otherwise(const Job& job, Front& front) {
  if (front.way.refusal == Outcome::Cut) return job.ways.copy(job, front);
  Step refused = Ended(front.way.refusal);
  Report(refused.result, job);
  return refused;
}

// A cut made (or foreseen) in place says so, and why where no writer was
// kept from opening the file meanwhile.
Step MadeInPlace(Step answer, const Way& way) {
  if (answer.result.outcome != Outcome::Cut) return answer;
  answer.result.inPlace = true;
  if (way.uncoveredBecause != nullptr) {
    answer.result.why = std::string("cut in place, as ") + way.uncoveredBecause +
                        " and its opens can be neither held (CAP_SYS_ADMIN) nor leased (CAP_LEASE)";
  }
  return answer;
}

}  // namespace

Step CutInPlace(const Job& job, Front& front) {
  {
    InPlaceAttempt attempt{front};
    if (!front.way.chosen || ChosenCanBe(job, attempt, true)) {
      return MadeInPlace(RunSteps(kCutInPlace, job, attempt), front.way);
    }
  }
  return Otherwise(job, front);
}

Step ForeseeInPlace(const Job& job, Front& front) {
  {
    InPlaceAttempt attempt{front};
    if (!front.way.chosen || ChosenCanBe(job, attempt, false)) {
      return MadeInPlace(RunSteps(kForeseenInPlace, job, attempt), front.way);
    }
  }
  return Otherwise(job, front);
}

}  // namespace cutter
