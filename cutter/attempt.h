#pragma once
// One attempt at a cut, as the cutter's parts share it: the job it works
// from, how its steps answer, and the front half that every cut goes
// through before its way is chosen (open and measure, refuse, then, within
// the way, lock and re-check and locate the kept part). The ways themselves
// (cutter/copy.h, cutter/inplace.h) keep their own state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "cutter/cutter.h"
#include "cutter/way.h"
#include "fs/files.h"
#include "fs/runlock.h"
#include "textio/textstream.h"
#include "writers/census.h"
#include "writers/lease.h"

namespace cutter {

/// A piece is at most 1023 characters: a longer line comes in several.
inline constexpr size_t kPieceCells = 1024;

struct Job;
struct Front;

/// How long one look at every process may take, and all the looks of one
/// cut together: another user's processes must not hold a run up, however
/// many descriptors they have and however often they make the cut start
/// over.
inline constexpr std::chrono::milliseconds kLookBound{1000};
inline constexpr std::chrono::milliseconds kLooksOfACutBound{3000};

/// How often one cut starts over for a writer that came and went: the
/// lease broke during a copy, or saw a writer that the look then did not.
inline constexpr int kComeAndGoneStartOvers = 30;

/// The time the looks of one cut have taken so far, and the last of them
/// where it saw every process whole and found no writer without O_APPEND:
/// an attempt that starts over begins from that one, if it is recent. And
/// what else one attempt leaves the next.
struct LookBudget {
  std::chrono::steady_clock::duration spent{};
  struct Whole {
    fs::FileId file;
    std::chrono::steady_clock::time_point taken;
    writers::WriterCensus census;
  };
  std::optional<Whole> lastWhole;
  int comeAndGoneLeft = kComeAndGoneStartOvers;
  /// A writer came and went: from then on the cut prefers the way in place,
  /// as InPlace does, where opens can be kept back while it is made.
  bool writerCame = false;
  bool copyHadNoRoom = false;  // the temporary file could not be created for want of room
  bool announced = false;      // the Cutting line is shown once a cut
  bool holeInKept = false;     // the kept part, as located, has a hole in it
};

/// A step's answer: go on with the next one, start the cut over, or the cut
/// has ended.
struct Step {
  enum class Next : uint8_t { GoOn, StartOver, End } next = Next::GoOn;
  CutResult result;
};

inline Step GoOn() { return {}; }
inline Step StartOver() { return {Step::Next::StartOver, {}}; }
/// The cut ended without a failed call: done, left alone or refused.
inline Step Ended(Outcome outcome) { return {Step::Next::End, {outcome, 0}}; }
/// The same, with the cause in plain words (see CutResult::why).
inline Step Ended(Outcome outcome, std::string why) {
  Step ended{Step::Next::End, {outcome, 0}};
  ended.result.why = std::move(why);
  return ended;
}
/// A call failed; errno tells which way.
Step Failed(Outcome outcome);
inline Step Failed(const CutResult& result) { return {Step::Next::End, result}; }

/// What a cut does once the front half is through: act, or (a dry run)
/// foresee. Chosen once for the whole cut, so that no step asks which.
struct Ways {
  /// A file within its limit: the copy's leftover of a crash removed, or
  /// left.
  void (*withinLimit)(const Job&, Front&);
  Step (*copy)(const Job&, Front&);
  Step (*inPlace)(const Job&, Front&);
};

/// What every attempt of one cut works from.
struct Job {
  const std::string& path;  // as shown
  const std::string& tempPath;
  const fs::FileId* folder;  // the directory a pattern found the file in
  int64_t limitBytes;
  std::time_t start;
  const Ways& ways;
  CutHooks hooks;  // in a dry run, only those that foresee the run's record
  bool keepLineEnds;
  bool inPlace;
  bool startFromBlank;
  long lockWaitMs;
  bool dryRun;
  std::string dirName, name, tempDirName, tempName;
  LookBudget* looks;  // shared by every attempt of the cut
  bool (*abandon)();  // CutOptions::abandon
  bool TempBeside() const { return tempDirName == dirName; }
};

/// Where the kept part begins, as the front half found it.
struct KeptPart {
  int64_t start = 0;                                // in the file
  textio::LineEnd lineEnd = textio::LineEnd::None;  // the partial line's, when kept as stored
  char piece[kPieceCells] = {};
  long carried = 0;  // the length of the kept part's first piece in `piece`
};

/// What the front half finds and holds for the way that follows. It
/// outlives the way's own state, so that a temporary file is discarded
/// while the directory is still held open and locked; its members go in the
/// reverse order.
struct Front {
  fs::Directory dir;
  // Opened up front: the temporary file is refused as a file to cut by
  // what it is, wherever its directory lies.
  fs::Directory separateTempDir;
  fs::RunLock runLock;
  int tempDirError = 0;  // errno of a separate temporary directory's open
  fs::FileInfo info;
  textio::Stream source;
  writers::Lease readLease;  // given up when the attempt ends
  writers::LeaseResult lease = writers::LeaseResult::Unavailable;
  Way way;
  int64_t oldSize = 0;
  int64_t cutPoint = 0;
  KeptPart kept;

  const fs::Directory& TempDir(const Job& job) const {
    return job.TempBeside() ? dir : separateTempDir;
  }
};

template <class State>
using StepOf = Step (*)(const Job&, State&);

/// Shows how the cut ended, as its row says, and tells the hooks.
void Report(const CutResult& result, const Job& job);

/// Runs `steps` in turn over `state` until one ends the attempt (shown
/// while `state` still holds its files) or starts it over. GoOn when every
/// step went on.
template <class State, size_t N>
Step RunSteps(const StepOf<State> (&steps)[N], const Job& job, State& state) {
  for (StepOf<State> step : steps) {
    Step answer = step(job, state);
    if (answer.next == Step::Next::GoOn) continue;
    if (answer.next == Step::Next::End) Report(answer.result, job);
    return answer;
  }
  return GoOn();
}

/// A front-half step in a way's table, on the front that the way's state
/// refers to.
template <Step (*FrontStep)(const Job&, Front&), class State>
Step OnFront(const Job& job, State& state) {
  return FrontStep(job, state.front);
}

/// A dry run's stand-in for the file the front half looks at, read from
/// its start: what an earlier foreseen cut would have left of the file with
/// `front.info`'s id, or (`missing`) what the run would have created at the
/// job's name. Null when none is foreseen.
textio::Stream ForeseenSource(const Job& job, const Front& front, bool missing);

/// Whether what a foreseen cut leaves of the file `id` is to be kept, and
/// where: an unnamed file beside it (in `dir`), else in the temporary
/// directory; -1 when it is not to be kept or none can be had.
os::OwnedFd ForeseenCopyOf(const fs::FileId& id, const fs::Directory& dir);

/// Keeps `content` as what the file `id` holds after a foreseen cut.
void KeepForeseen(const fs::FileId& id, os::OwnedFd content);

/// The front half up to the choice of the way: the file opened and
/// measured, refused when it is the temporary file or when no way suits its
/// writers and names; `front.way` then tells the way. Each end is shown.
Step RunFrontHalf(const Job& job, Front& front);

/// Runs that overlap in one directory take turns from here on; a file
/// replaced or truncated meanwhile is started over.
Step LockAndRecheck(const Job& job, Front& front);

/// A look at every process for the writers of the file, within what is
/// left of the cut's time for looks; `skipFd` (the caller's own handle on
/// the file) is left out, and with `untilOne` the look stops at the first
/// writer without O_APPEND or process it cannot look at.
writers::WriterCensus LookAtWriters(const Job& job, const Front& front, int skipFd = -1,
                                    bool untilOne = false);

/// Finds where the kept part begins, and announces the cut (once, whatever
/// the attempt).
Step Locate(const Job& job, Front& front);

/// Finds it again, as Locate would have found it had the file measured
/// `size` (larger than `front.oldSize`, which becomes `size`): what came
/// since the first measurement is then reckoned with. Reads near the new
/// cut point only, and shows nothing. False on a read error.
bool LocateAgain(const Job& job, Front& front, int64_t size);

/// A writer came during the cut and made it give up: the cut starts over,
/// preferring the way in place (see LookBudget), a few times; then it ends
/// as refused, for `why`.
Step WriterCameAndWent(const Job& job, std::string why = {});

/// The notice and its empty line as stored: with a bare LF after a partial
/// line that ended in one, with CR LF otherwise. For a cut in place the
/// notice is padded with blanks before its line end, so that the two lines
/// fill `length` bytes; `length` 0 (or too short): no padding.
std::string StoredNotice(std::time_t start, textio::LineEnd partialLineEnd, int64_t length = 0);

/// The notice with its own line end, as text (CR LF once written).
std::string CutNotice(std::time_t start);

/// The new size on the console and to the run's record.
void AnnounceNewSize(const Job& job, int64_t newSize);

/// The cut is made: counted, and the attempt ends; where the kept part has
/// a hole, that is told instead, and it is not counted.
Step CountedCut(const Job& job);

/// A cut whose size is final once made: announced, counted, ended.
Step Counted(const Job& job, int64_t newSize);

}  // namespace cutter
