// The front half that every cut shares: the file opened and measured,
// refused when it must not be cut, the way chosen; and, called by each way
// where it fits, the lock with its re-check and the kept part located.
// Also how an attempt's end is shown, the notice, and the count.

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "config/fixed_texts.h"
#include "cutter/attempt.h"
#include "cutter/lookahead.h"
#include "os/calls.h"
#include "os/clock.h"
#include "textio/console.h"
#include "writers/census.h"
#include "writers/openhold.h"

namespace cutter {
namespace {

constexpr size_t kNoticeCells = 1024;

bool IsEmptyLine(const char* piece, long length) { return length == 1 && piece[0] == '\n'; }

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
// piece when that had to be read to be found: then `kept.piece` holds it
// and `kept.carried` is its length. Kept as stored (`end` given), the kept
// part is always left to be read from its start, and `end` tells how the
// partial line's line end is stored. `kept.start` is where the kept part
// begins in the file. False on a read error.
//
//   startFromBlank  partial line  the kept part begins
//   false           any           right after the partial line
//   true            empty         at the first piece that is not empty
//   true            not empty     right after the next empty line
//   true            any           as with false, when the search hit the end
bool LocateKeptPart(textio::TextStream& source, int64_t cutPoint, bool startFromBlank,
                    textio::LineEnd* end, KeptPart& kept) {
  char* const piece = kept.piece;
  kept.carried = 0;
  const long partial = DropPartialLine(source, cutPoint, piece, end);
  if (partial < 0) return false;
  if (startFromBlank) {
    const bool skipEmpty = IsEmptyLine(piece, partial);
    for (;;) {
      const int64_t at = textio::Position(source);
      const long n = textio::ReadPiece(source, piece, kPieceCells);
      if (n < 0) return false;
      if (n == 0) break;
      if (skipEmpty != IsEmptyLine(piece, n)) {
        // The first line of the kept part: carried as text, read again as
        // stored.
        kept.start = at;
        if (skipEmpty && end != nullptr) return textio::SeekTo(source, at);
        if (skipEmpty) kept.carried = n;
        break;
      }
    }
  }
  if (kept.carried > 0) return true;
  const textio::Remaining left = textio::Peek(source);
  if (left == textio::Remaining::ReadError) return false;
  if (left == textio::Remaining::Nothing && DropPartialLine(source, cutPoint, piece, end) < 0) {
    return false;
  }
  kept.start = textio::Position(source);
  return true;
}

// Whether the file has a hole between `from` and `to`: bytes nobody wrote,
// past an end that a writer without O_APPEND found before a cut moved it.
// The source's offset is put back where its reads left it; false where it
// cannot be (a failed read of the file).
bool LookForAHole(const Front& front, int64_t from, int64_t to, bool& hole) {
  hole = false;
  if (from >= to) return true;
  const int fd = textio::Descriptor(*front.source);
  const off_t at = os::SysLseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  const off_t found = os::SysLseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  hole = found >= 0 && found < to;
  return os::SysLseek(fd, at, SEEK_SET) == at;
}

// Cutting a file by way of itself would empty it: the same name, or another
// name of the same file (a link, a second spelling of the directory).
bool IsItsOwnTempFile(const Job& job, const Front& front) {
  if (job.dirName == job.tempDirName && job.name == job.tempName) return true;
  fs::FileId tempId;
  return fs::IdOfEntry(front.TempDir(job), job.tempName, tempId) && tempId == front.info.id;
}

// The watched file is opened as the regular file it was when looked at, not
// through a symbolic link at its name, and measured.
Step OpenAndMeasure(const Job& job, Front& front) {
  if (!fs::OpenDirectory(job.dirName, front.dir)) return Failed(Outcome::CannotOpen);
  // A name that changed its meaning between the match and now (another
  // directory renamed into its way) is not followed elsewhere.
  fs::FileId folder;
  if (job.folder != nullptr && (!fs::IdOfDirectory(front.dir, folder) || folder != *job.folder)) {
    return Ended(Outcome::LeftItsFolder);
  }
  switch (fs::Examine(front.dir, job.name, front.info)) {
    case fs::EntryKind::Regular:
      // A dry run meets the file as its earlier cuts would have left it.
      front.source = ForeseenSource(job, front, false);
      break;
    case fs::EntryKind::NotRegular:
      return Ended(S_ISLNK(front.info.mode) ? Outcome::IsSymbolicLink : Outcome::NotRegular);
    case fs::EntryKind::Missing:
      // Or as the run would have created it.
      front.source = ForeseenSource(job, front, true);
      if (!front.source || !fs::IdOfStream(*front.source, front.info.id)) {
        return Failed({Outcome::CannotOpen, ENOENT});
      }
      front.info.links = 1;
      break;
    case fs::EntryKind::Error:
      return Failed(Outcome::CannotOpen);
  }
  if (!front.source) front.source = fs::OpenRegularForReading(front.dir, job.name, front.info);
  if (!front.source) return Failed(Outcome::CannotOpen);
  front.lease = front.readLease.Take(*front.source);
  front.oldSize = textio::SeekToEnd(*front.source);
  if (front.oldSize < 0) return Failed(Outcome::ReadFailed);
  if (front.oldSize <= job.limitBytes || job.limitBytes <= 0) {
    job.ways.withinLimit(job, front);
    return Ended(Outcome::WithinLimit);
  }
  front.cutPoint = front.oldSize - KeepSizeFor(front.oldSize, job.limitBytes);
  return GoOn();
}

// A file over its limit that is still not cut: the temporary file itself,
// and a file that is not text, judged by its first block (a bounded read,
// the only one before the cut point): one a pattern found is passed over.
// (A writer and a second name are judged with the way of the cut.)
Step Refuse(const Job& job, Front& front) {
  if (!job.TempBeside() && !fs::OpenDirectory(job.tempDirName, front.separateTempDir)) {
    front.tempDirError = errno;
  }
  if (IsItsOwnTempFile(job, front)) return Ended(Outcome::IsTempFile);
  char start[kTextCheckBytes];
  const long n = fs::ReadStart(textio::Descriptor(*front.source), start, sizeof start);
  if (n < 0) return Failed(Outcome::ReadFailed);
  std::string why = WhyNotText(std::string_view(start, static_cast<size_t>(n)));
  if (why.empty()) return GoOn();
  return Ended(job.folder != nullptr ? Outcome::PassedOverNotText : Outcome::NotText,
               std::move(why));
}

// A file whose writers could not all be seen, and whose owner a copy could
// not keep anyway, is refused as the copy would have ended: where its
// temporary file cannot be created at all, by that, else by the owner.
Step CopyCouldNotBegin(const Job& job, const Front& front, const WayFacts& facts) {
  const fs::Directory& tempDir = front.TempDir(job);
  if (tempDir.fd < 0) return Failed({Outcome::CannotCreateTemp, front.tempDirError});
  if (!fs::MayCreateIn(tempDir)) return Failed(Outcome::CannotCreateTemp);
  return Ended(Outcome::CannotKeepOwner, WhyRefused(facts));
}

// The first look of an attempt. One that starts over (the file was
// truncated, or its directory's lock was waited for) begins from the
// attempt before's last look, where that saw every process whole, at this
// same file, less than a look's time ago: the look right before the file
// is changed is made again in any case, so a user who makes the cut start
// over again and again gains one look each time, not two. A first attempt
// takes the look the run made ahead for all its files, where that was
// made for this one a moment ago.
writers::WriterCensus FirstLook(const Job& job, const Front& front) {
  std::optional<LookBudget::Whole>& last = job.looks->lastWhole;
  if (last && last->file == front.info.id &&
      std::chrono::steady_clock::now() - last->taken < kLookBound) {
    writers::WriterCensus carried = std::move(last->census);
    last.reset();
    return carried;
  }
  if (std::optional<writers::WriterCensus> ahead = TakeLookedAhead(front.info.id)) {
    return std::move(*ahead);
  }
  return LookAtWriters(job, front);
}

// Whether the copy's temporary file has room: the kept part, the notice
// and a block more, free on its file system. Where that cannot be told,
// the copy itself tells.
bool CopyFits(const Job& job, const Front& front) {
  if (job.looks->copyHadNoRoom) return false;
  const fs::Directory& tempDir = front.TempDir(job);
  struct statfs st {};
  if (tempDir.fd < 0 || os::SysFstatfs(tempDir.fd, &st) != 0) return true;
  const auto block = static_cast<int64_t>(st.f_bsize);
  const int64_t needs = front.oldSize - front.cutPoint + static_cast<int64_t>(kNoticeCells) + block;
  return static_cast<int64_t>(st.f_bavail) * block >= needs;
}

// What the way in place needs to know where it may be preferred: whether
// the file's opens can be held while it is cut, and, where not and no
// lease tells either, whether a copy can be made.
void FactsForInPlace(const Job& job, const Front& front, WayFacts& facts) {
  facts.inPlace = job.inPlace || job.looks->writerCame;
  if (!facts.inPlace || !NobodyWrites(front.lease, facts.census)) return;
  writers::OpenHold probe;
  facts.opensHeld = probe.Hold(textio::Descriptor(*front.source)) == writers::HoldResult::Held;
  if (facts.opensHeld || front.lease == writers::LeaseResult::Held) return;
  facts.ownerKept = fs::MayGiveOwner(front.info);
  facts.copyFits = CopyFits(job, front);
}

// The way, from what the lease and (where it does not tell) the look at
// every process show of the file's writers; with InPlace, a file nobody
// writes is cut in place where it can be. A writer the lease saw and the
// look did not is looked for again.
Step Choose(const Job& job, Front& front) {
  WayFacts facts{front.lease, {}, front.info.links, true};
  if (NeedsCensus(front.lease)) {
    facts.census = FirstLook(job, front);
    if (!facts.census.complete) facts.ownerKept = fs::MayGiveOwner(front.info);
  }
  FactsForInPlace(job, front, facts);
  facts.mayLookAgain = job.looks->comeAndGoneLeft > 0;
  front.way = ChooseTheWay(facts);
  if (front.way.kind == Way::Kind::LookAgain) {
    job.looks->lastWhole.reset();  // it missed the writer: the next attempt looks anew
    return WriterCameAndWent(job);
  }
  if (front.way.refusal == Outcome::CannotKeepOwner) return CopyCouldNotBegin(job, front, facts);
  if (front.way.kind == Way::Kind::Refuse) return Ended(front.way.refusal, WhyRefused(facts));
  return GoOn();
}

constexpr StepOf<Front> kFrontHalf[] = {OpenAndMeasure, Refuse, Choose};

}  // namespace

Step Failed(Outcome outcome) { return {Step::Next::End, {outcome, errno}}; }

void Report(const CutResult& result, const Job& job) {
  const std::string* name = NamedPath(result.outcome, job.path, job.tempPath);
  if (name == nullptr) return;
  const OutcomeRow& row = RowOf(result.outcome);
  const std::string words = row.before + *name + row.after;
  textio::Print("%s\n", words.c_str());
  if (row.tells == Tells::Failure && job.hooks.Failure != nullptr) job.hooks.Failure(words);
  if (row.tells == Tells::TempFileFailed && job.hooks.TempFileFailed != nullptr) {
    job.hooks.TempFileFailed(job.tempPath);
  }
}

Step RunFrontHalf(const Job& job, Front& front) { return RunSteps(kFrontHalf, job, front); }

// The lock is one only a run with this run's rights can take, and the wait
// for it is bounded: past it the file is given up, and the run goes on. A
// truncated file is started over too: what was written into it since it
// was measured would be lost.
Step LockAndRecheck(const Job& job, Front& front) {
  switch (fs::TakeRunLock(RunLockHome(), front.dir, front.runLock, job.lockWaitMs)) {
    case fs::LockResult::Taken:
      break;
    case fs::LockResult::TimedOut:
      return Ended(Outcome::LockTimedOut);
    case fs::LockResult::Failed:
      return Failed(Outcome::CannotLock);
  }
  fs::FileInfo now;
  if (fs::Examine(front.dir, job.name, now) != fs::EntryKind::Regular ||
      !(now.id == front.info.id)) {
    return StartOver();
  }
  if (textio::SeekToEnd(*front.source) < front.oldSize) return StartOver();
  return GoOn();
}

Step Locate(const Job& job, Front& front) {
  if (!LocateKeptPart(*front.source, front.cutPoint, job.startFromBlank,
                      job.keepLineEnds ? &front.kept.lineEnd : nullptr, front.kept)) {
    return Failed(Outcome::ReadFailed);
  }
  if (!LookForAHole(front, front.kept.start, front.oldSize, job.looks->holeInKept)) {
    return Failed(Outcome::ReadFailed);
  }
  // (A cut in place keeps the writers that come from then on out by itself.)
  if (front.way.kind == Way::Kind::Copy && front.readLease.Broken()) return WriterCameAndWent(job);
  if (job.looks->announced) return GoOn();
  job.looks->announced = true;
  if (job.hooks.Cutting != nullptr) job.hooks.Cutting(job.path, job.limitBytes, front.oldSize);
  textio::Print("Cutting \"%s\" Maximum Size - %lld Current Size - %lld\n", job.path.c_str(),
                static_cast<long long>(job.limitBytes), static_cast<long long>(front.oldSize));
  return GoOn();
}

bool LocateAgain(const Job& job, Front& front, int64_t size) {
  front.oldSize = size;
  front.cutPoint = size - KeepSizeFor(size, job.limitBytes);
  return LocateKeptPart(*front.source, front.cutPoint, job.startFromBlank,
                        job.keepLineEnds ? &front.kept.lineEnd : nullptr, front.kept);
}

Step WriterCameAndWent(const Job& job, std::string why) {
  if (job.looks->comeAndGoneLeft <= 0) return Ended(Outcome::OpenForWriting, std::move(why));
  --job.looks->comeAndGoneLeft;
  job.looks->writerCame = true;
  return StartOver();
}

writers::WriterCensus LookAtWriters(const Job& job, const Front& front, int skipFd, bool untilOne) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  const Clock::duration left = kLooksOfACutBound - job.looks->spent;
  if (left <= Clock::duration::zero()) {
    writers::WriterCensus none;
    none.complete = false;
    none.why = "the looks at every process for it took longer than " +
               std::to_string(kLooksOfACutBound.count()) + " ms in all";
    return none;
  }
  writers::LookOptions options;
  options.ownFd = front.source ? textio::Descriptor(*front.source) : -1;
  options.skipFd = skipFd;
  options.untilOne = untilOne;
  options.deadline = begun + std::min<Clock::duration>(kLookBound, left);
  writers::WriterCensus census = writers::CountWriters(front.info.id, options);
  job.looks->spent += Clock::now() - begun;
  // Dated from its beginning: the processes looked at first were seen then.
  if (census.complete && census.notAppending == 0) {
    job.looks->lastWhole = LookBudget::Whole{front.info.id, begun, census};
  } else {
    job.looks->lastWhole.reset();
  }
  return census;
}

std::string CutNotice(std::time_t start) {
  char notice[kNoticeCells];
  std::snprintf(notice, sizeof notice, "On %s This File Was Cut To Size By %s%s, %s\n",
                DateText(os::LocalTime(start)).c_str(), config::kProgramName, config::kVersion,
                config::kCredit);
  return notice;
}

std::string StoredNotice(std::time_t start, textio::LineEnd partialLineEnd, int64_t length) {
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

void AnnounceNewSize(const Job& job, int64_t newSize) {
  if (job.hooks.NewSize != nullptr) job.hooks.NewSize(newSize);
  textio::Print("New File Size - %lld\n", static_cast<long long>(newSize));
}

Step CountedCut(const Job& job) {
  if (job.looks->holeInKept) return Ended(Outcome::HoleInKeptPart);
  ++CutCount;
  return Ended(Outcome::Cut);
}

Step Counted(const Job& job, int64_t newSize) {
  AnnounceNewSize(job, newSize);
  return CountedCut(job);
}

}  // namespace cutter
