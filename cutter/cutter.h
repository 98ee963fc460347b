#pragma once
// The file cutter: holds one text file within a size limit by keeping only
// its newest whole lines behind a one-line cut notice and an empty line,
// written to a temporary file beside it that then replaces it in one step.
// A file that other programs keep open and append to is cut in place
// instead (with InPlace, one that nobody writes too): whole blocks are
// taken off its front and the notice is written over what is left of the
// old lines before the kept part.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cutter/rules.h"
#include "fs/files.h"

namespace cutter {

/// The temporary file's name, in the directory of the file being cut.
inline constexpr std::string_view kTempFileName = "$$$-!!!.%%%";

// Process-wide, for the run's record; ResetCutter() puts back these values.
inline std::string TempName;  // the temporary path MakeTempName built last
inline int32_t CutCount = 0;  // files cut in this run

/// Points of a cut at which the run's record may add a line. Each is
/// optional (null: nothing happens) and changes nothing in the cut itself.
struct CutHooks {
  /// The temporary file could not be created; after its console message.
  void (*TempFileFailed)(const std::string& tempPath) = nullptr;
  /// The kept part has been found; before the Cutting console message.
  void (*Cutting)(const std::string& path, int64_t limitBytes, int64_t oldSize) = nullptr;
  /// The copy is complete and closed; before the New File Size message.
  void (*NewSize)(int64_t newSize) = nullptr;
  /// A cut failed after the file was found over its limit; `message` is the
  /// console line's words without the line end, printed just before.
  void (*Failure)(const std::string& message) = nullptr;
};

/// What every cut of a run goes by, given to CutFile as a whole.
struct CutOptions {
  /// CutFile goes as far as it can without changing anything: the console
  /// lines a cut would print, in their order; New File Size as the cut
  /// would make it, counted by reading the kept part (never what lies
  /// before the cut point); and every refusal that can be known without
  /// writing, the temporary file's directory that cannot be written
  /// included. No temporary file, no lock, no rename, and the lease on the
  /// file is given up before CutFile returns; the hooks are called as in a
  /// real run (a dry run's driver gives only those that foresee the
  /// activity log it would create). A file that would be cut is counted in
  /// CutCount and ends as Outcome::Cut. Files met again, and one the run
  /// would create, are foreseen as ForeseeAgain and ForeseeCreated say.
  bool dryRun = false;
  CutHooks hooks;
  /// The kept part starts after an empty line: right after the next one
  /// after the cut point, or at the first line that is not empty when the
  /// cut point falls among empty lines.
  bool startFromBlank = false;
  /// The kept part is copied byte for byte (but for a final Ctrl-Z), and
  /// the notice and its empty line end as the partial line did: a bare LF,
  /// or CR LF (also where it had no line end).
  bool keepLineEnds = false;
  /// A file over its limit that nobody writes is cut in place too, where
  /// it can be (see CutFile), and by copy where not. No writer may open it
  /// unseen while it is cut.
  bool inPlace = false;
  /// The limit, in KB, of a file whose own is 0 or less.
  int64_t defaultSizeKB = 50;
  /// The bound of the wait for a directory's lock, in milliseconds.
  long lockWaitMs = kLockWaitMs;
  /// Asked between the pieces of a copy; true gives the cut up
  /// (Outcome::Abandoned): the temporary file discarded, the file as it
  /// was. Null: never asked.
  bool (*abandon)() = nullptr;
};

/// Sets TempName to the drive and directory of `path` (everything up to
/// and including its last "/" or "\", or only a leading "X:" when there is
/// no separator) followed by kTempFileName.
void MakeTempName(std::string_view path);

/// How a cut ended. Every outcome has its row in kOutcomes, in this order.
enum class Outcome : uint8_t {
  WithinLimit,
  Cut,
  CannotOpen,
  NotRegular,
  IsSymbolicLink,
  ReadFailed,
  IsTempFile,
  OpenForWriting,
  CannotLock,
  KeptBeingReplaced,
  CannotCreateTemp,
  CannotKeepOwner,
  WriteFailed,
  ReplaceFailed,
  LockTimedOut,
  HasHardLinks,
  CannotKeepAcl,
  TempReplaced,
  LinesMayBeLost,
  OutOfMemory,
  NoticeWriteFailed,
  LeftItsFolder,
  TempMovedAway,
  TempLost,
  ReplacedUnseen,
  LateLinesNotCarried,
  WrittenDuringTheCut,
  NotText,
  PassedOverNotText,
  HoleInKeptPart,
  Abandoned,
};

/// A cut's outcome and, when a system call failed, its errno (0 when the
/// cut was refused or did not fail).
struct CutResult {
  Outcome outcome = Outcome::WithinLimit;
  int error = 0;
  bool inPlace = false;  // a cut made (in a dry run: foreseen) in place
  /// The cause in plain words where more is known than the row's reason
  /// (which writer, which process could not be looked at); told instead of
  /// it. Empty otherwise.
  std::string why = {};
};

/// Whose name a failure's console line carries.
enum class Names : uint8_t { Nobody, Path, TempPath };

/// Which hook a failure calls, right after its console line.
enum class Tells : uint8_t { Nobody, Failure, TempFileFailed };

/// What an outcome shows. A failure's console line is `before`, the name
/// that `names` says, `after` and a line end; the hook gets it without the
/// line end (TempFileFailed: the temporary path). `reason` says in plain
/// words what happened when no call failed.
struct OutcomeRow {
  Outcome outcome;
  Names names;
  Tells tells;
  const char* before;
  const char* after;
  const char* reason;
};

/// Every outcome of CutFile. Only a cut is counted; a cut prints its Cutting
/// and New File Size lines on its way, the others print at most their own
/// line. On every outcome but Cut the file stays byte for byte as it was and
/// no temporary file is left behind.
inline constexpr OutcomeRow kOutcomes[] = {
    // outcome, whose name, hook, words before and after the name, reason
    // within its limit, or a limit of 0 or less: nothing shown
    {Outcome::WithinLimit, Names::Nobody, Tells::Nobody, "", "", "within its limit"},
    {Outcome::Cut, Names::Nobody, Tells::Nobody, "", "", "cut"},
    // its directory or the file cannot be opened
    {Outcome::CannotOpen, Names::Path, Tells::Nobody, "Error Can't Open \"", "\"",
     "cannot be opened"},
    // a FIFO, device, directory, ...: never opened
    {Outcome::NotRegular, Names::Path, Tells::Nobody, "Error Can't Open \"", "\"",
     "not a regular file"},
    // a symbolic link at the name: never followed
    {Outcome::IsSymbolicLink, Names::Path, Tells::Nobody, "Error Can't Open \"", "\"",
     "is a symbolic link"},
    {Outcome::ReadFailed, Names::Path, Tells::Failure, "Error Can't Read \"",
     "\",Please Check Disk!", "read failed"},
    // the path names the temporary file, or another name of it
    {Outcome::IsTempFile, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",It Is The TEMP File!", "it is the temporary file"},
    // another process has it open for writing, now or during the cut, and
    // it cannot be cut in place: a writer without O_APPEND or a shared
    // mapping, a process that cannot be looked at, a file system that does
    // not take blocks off a file's front, or too little to cut
    {Outcome::OpenForWriting, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",It Is Open For Writing!", "another process has it open for writing"},
    // the directory's lock, which overlapping runs take turns by, fails
    {Outcome::CannotLock, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",Can't Lock Its Folder!", "its directory cannot be locked"},
    // other runs replaced it at every attempt
    {Outcome::KeptBeingReplaced, Names::Path, Tells::Nobody, "Error Can't Open \"", "\"",
     "other runs kept replacing it"},
    {Outcome::CannotCreateTemp, Names::TempPath, Tells::TempFileFailed, "Error Can't Open \"", "\"",
     "the temporary file cannot be created"},
    {Outcome::CannotKeepOwner, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",Can't Keep Its Owner!", "its owner and mode cannot be kept"},
    // a write, fsync or close of the temporary file fails
    {Outcome::WriteFailed, Names::TempPath, Tells::Failure, "Error Can't Write \"",
     "\",Please Check Disk!", "write failed"},
    {Outcome::ReplaceFailed, Names::Path, Tells::Failure, "Error Can't Replace \"",
     "\",Please Check Disk!", "replacing it failed"},
    // another run held the directory's lock past the bound
    {Outcome::LockTimedOut, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",Its Folder Stayed Locked!", "its directory stayed locked by another run"},
    // a second name elsewhere would keep the old file, or get the new one
    {Outcome::HasHardLinks, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",It Has More Than One Hard Link!", "it has more than one hard link"},
    {Outcome::CannotKeepAcl, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",Can't Keep Its ACL Or Label!", "its ACL or security label cannot be kept"},
    // the temporary name no longer names the copy: that entry is left alone
    {Outcome::TempReplaced, Names::Path, Tells::Failure, "Error Can't Replace \"",
     "\",Its TEMP File Was Replaced!", "someone else replaced the temporary file"},
    // cut, but a writer kept the old file open past the wait for it
    {Outcome::LinesMayBeLost, Names::Path, Tells::Failure, "Error Lines May Be Lost In \"",
     "\",It Stayed Open For Writing!", "a writer kept the replaced file open"},
    {Outcome::OutOfMemory, Names::Path, Tells::Failure, "Error Can't Cut \"", "\",Out Of Memory!",
     "memory ran out"},
    // cut in place: the notice, or its sync, fails after the front was
    // taken off; the file then starts inside the old lines before the kept
    // part, and every kept line is still there
    {Outcome::NoticeWriteFailed, Names::Path, Tells::Failure, "Error Can't Write \"",
     "\",Please Check Disk!", "writing the notice in place failed"},
    // a file a pattern found: its directory, opened now, is not the one it
    // was found in below the pattern's directory
    {Outcome::LeftItsFolder, Names::Path, Tells::Nobody, "Error Can't Open \"", "\"",
     "it is no longer in the directory its pattern found it in"},
    // the temporary file was renamed away from its name before the rename
    // over the file: emptied, and found in the directory and removed
    {Outcome::TempMovedAway, Names::Path, Tells::Failure, "Error Can't Replace \"",
     "\",Its TEMP File Was Moved Away!",
     "someone else moved the temporary file away; it was emptied, found and removed"},
    // the same, but no name of it is left in the directory: emptied
    {Outcome::TempLost, Names::Path, Tells::Failure, "Error Can't Replace \"",
     "\",Its TEMP File Went Missing!",
     "someone else moved the temporary file out of the directory; it was emptied"},
    // replaced by the copy, but the file now at its name cannot be looked
    // at: whether it is the copy is not known
    {Outcome::ReplacedUnseen, Names::Path, Tells::Failure, "Error Can't Check \"",
     "\",It Was Replaced!", "what replaced it cannot be looked at"},
    // replaced by the copy, but lines written to the old file meanwhile
    // could not be read from it or appended to the new one
    {Outcome::LateLinesNotCarried, Names::Path, Tells::Failure, "Error Lines May Be Lost In \"",
     "\",Please Check Disk!", "lines written during the cut could not be carried over"},
    // cut in place, but a writer without O_APPEND wrote at the old end
    // during the cut: its line lies past a hole, whose whole blocks were
    // taken out again; lines it wrote over may be gone
    {Outcome::WrittenDuringTheCut, Names::Path, Tells::Failure, "Error Lines May Be Lost In \"",
     "\",A Writer Came During The Cut!",
     "a writer without O_APPEND wrote at the old end during the cut"},
    // its first block is not text: a compressed file's magic, or NUL
    // bytes among bytes that text does not hold (see WhyNotText)
    {Outcome::NotText, Names::Path, Tells::Failure, "Error Can't Cut \"",
     "\",It Is Not A Text File!", "it is not a text file"},
    // the same for a file a pattern found: passed over without a line (the
    // run's -v tells it)
    {Outcome::PassedOverNotText, Names::Nobody, Tells::Nobody, "", "", "it is not a text file"},
    // cut, but what it kept has a hole: a writer without O_APPEND (one whose
    // descriptor no process showed, say) wrote past an end that an earlier
    // cut had moved; lines it wrote over, or in the hole, are gone
    {Outcome::HoleInKeptPart, Names::Path, Tells::Failure, "Error Lines May Be Lost In \"",
     "\",A Writer Left A Hole In It!",
     "a writer without O_APPEND left a hole of NUL bytes in the part it keeps"},
    // the copy was given up when CutOptions::abandon asked: nothing shown,
    // the file as it was
    {Outcome::Abandoned, Names::Nobody, Tells::Nobody, "", "",
     "the copy was given up, as asked; the file is as it was"},
};

/// The row of `outcome`.
const OutcomeRow& RowOf(Outcome outcome);

/// Why a cut ended as it did: the failed call's error text, the cause the
/// cut found, or the row's reason.
std::string ReasonOf(const CutResult& result);

/// The path that the console line of `outcome` names: `path` or
/// `tempPath`, as its row says; null when the outcome prints no line.
const std::string* NamedPath(Outcome outcome, const std::string& path, const std::string& tempPath);

/// Cuts the file at `path` when it is larger than `limitKB` (0 or less:
/// options.defaultSizeKB) times 1024 bytes, by way of `tempPath`, and shows
/// the outcome as kOutcomes says. Every step happens in the file's
/// directory, held open and locked against other runs; a file replaced or
/// truncated by someone else meanwhile is started over. A file that other
/// processes have open for writing, all of them with O_APPEND, is cut in
/// place instead (tempPath unused): the fewest whole blocks off its front
/// that leave it no larger than the copy would be, the notice padded with
/// blanks up to the first whole line after its room; its kept lines are
/// left as stored. With options.inPlace, so is a file that nobody writes,
/// where its file system and size allow and it opens for writing, under a
/// write lease that holds back every other open of it until the notice is
/// synced (where the lease cannot be had, the writers are looked at after
/// the cut too); where not, it is copied. The result tells a cut in place.
CutResult CutFile(const std::string& path, const std::string& tempPath, int64_t limitKB,
                  const CutOptions& options);

/// The same for a file by both forms of its path (a pattern's match, say),
/// its temporary file given as TempPathBeside gives it: the console shows
/// the `shown` forms, every step takes the `host` ones, and a file found by
/// a pattern is cut only in the directory it was found in (otherwise
/// Outcome::LeftItsFolder).
CutResult CutFile(const fs::FilePath& file, const fs::FilePath& temp, int64_t limitKB,
                  const CutOptions& options);

/// The temporary file beside `file`: MakeTempName's path for a path the
/// configuration wrote; for a file a pattern found, kTempFileName in the
/// directory it was found in, named as the match names it.
fs::FilePath TempPathBeside(const fs::FilePath& file);

/// The same path, TempName left as it is.
fs::FilePath TempPathOf(const fs::FilePath& file);

/// The kept size: `oldSize` replaced by (value div 3) * 2 until it is at
/// most `limitBytes`; `oldSize` must be over `limitBytes`, which is > 0.
int64_t KeepSizeFor(int64_t oldSize, int64_t limitBytes);

/// "%d %b %Y" of a local date: "05 Mar 2026".
std::string DateText(const std::tm& local);

/// What a dry run foresees in place of what is on the disk, so that it shows
/// what the real run would: a file that it meets a second time, at what the
/// first cut would leave of it; a file that the run would create (the
/// activity log), with what the run would write into it. Each is held in an
/// unnamed file that is never linked (beside the file where it may be made,
/// else in the temporary directory), gone once forgotten. Only a dry run
/// looks here.
///
/// The files with these ids are met again: keep what a foreseen cut leaves
/// of each, by copy or in place.
void ForeseeAgain(const std::vector<fs::FileId>& ids);
/// The missing file `path` (the host's form) as the run would create it:
/// what the file of `written` holds once the run is through writing it
/// (through a descriptor of its own, closed before the file's turn).
void ForeseeCreated(const std::string& path, os::OwnedFd written);
/// A scratch file for ForeseeCreated beside `path`, else in the temporary
/// directory; -1 when none can be had.
os::OwnedFd ForeseenScratch(const std::string& path);
/// Forgets every file foreseen.
void ForgetForeseen();

/// Puts TempName and CutCount back to their start values, and forgets
/// what was foreseen and looked at ahead.
void ResetCutter();

}  // namespace cutter
