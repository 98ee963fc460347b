#pragma once
// The configuration file and the cut list.
//
// ReadConfig reads Prunetal.CFG once, with the snippets its Include lines
// name, and is the only writer of the settings and the list below. The
// reader is lenient: it never rejects a line.

#include <cstdint>
#include <string>
#include <vector>

#include "config/fixed_texts.h"
#include "textio/textstream.h"

namespace config {

/// Longest path a configuration line can give, and the cells that hold it.
inline constexpr int kPathCells = 260;

/// The settings a Cut line cuts with: each one its own file gives, or else
/// the one Prunetal.CFG gives (its start value when that gives none).
struct CutSettings {
  int64_t DefaultSizeKB = 50;
  bool StartFromBlank = false;
  bool KeepLineEnds = false;
  bool InPlace = false;
};

/// One file to hold within its limit.
struct CutEntry {
  char Path[kPathCells];  // as the configuration wrote it
  int64_t MaxSizeKB;      // 0 or less stands for Settings.DefaultSizeKB
  CutSettings Settings;   // complete once ReadConfig has returned
  CutEntry* Next;         // none for the last entry
};

/// The entries in configuration order; it owns them.
struct CutListHead {
  CutEntry* First = nullptr;
  CutEntry* Last = nullptr;
};

// Settings and list, process-wide; ResetConfig() puts back these values.
// The settings are those Prunetal.CFG itself gives: the activity log's, and
// those of every Cut line whose own file does not give its own.
inline CutListHead CutList;
inline std::string LogFileName;   // empty: no activity log
inline int64_t LogMaxSize = 0;    // KB
inline int64_t DefaultSize = 50;  // KB
inline int StartFromBlank = 0;    // 1: kept parts start after an empty line
inline int KeepLineEnds = 0;      // 1: kept parts are copied byte for byte
inline int InPlace = 0;           // 1: files nobody writes are cut in place where they can be
inline int LeftOut = 0;           // Include directories and included files the reading left out

// What the last ReadConfig read, for a watch that rereads it when one of
// them changes: every configuration file it opened (Prunetal.CFG first,
// then each included file as DIR/NAME) and every directory an Include line
// named that it could open, as the host names them.
inline std::vector<std::string> FilesRead;
inline std::vector<std::string> DirectoriesIncluded;

// What the last ParseEntry left; bare Log and Cut lines reuse it.
inline std::string EntryPath;
inline int64_t EntrySize = 0;

/// Reads Prunetal.CFG, or the file `name` in its place, from the current
/// directory; lint lines and a refusal name it as `name`. Returns 1 when it was
/// read to its end (a read error counts as the end), 0 when it cannot be
/// opened, is refused (Refusal says why; errno EPERM) or memory ran out
/// ("Ran out of Memory!" is printed then); errno then tells which (ENOMEM
/// for the memory). After 0 the entries appended so far stay in CutList.
/// The file is closed again on every path.
///
/// "Include DIR" reads every file of DIR whose name ends in ".CFG" (not
/// one that begins with a dot), in byte order, its Cut lines taking their
/// places in CutList where the Include line stands; a relative DIR, and
/// every relative path in those files, counts from the current directory,
/// where Prunetal.CFG is. Included files may include in turn. The settings
/// an included file gives (DefaultSize, StartFromBlank, KeepLineEnds,
/// InPlace) hold for its own Cut lines only, wherever they stand in it;
/// Prunetal.CFG's hold for its own and for those of every included file
/// that does not give that setting. A directory, or a file, that is met a
/// second time (a loop, or two Include lines naming one directory) is not
/// read again: a lint line says so. A DIR that is missing or cannot be
/// read, an included file that cannot be opened, and one that
/// OpenTrustedConfig refuses (someone else could have written it), are
/// lint lines too, each counted in LeftOut; the reading goes on without
/// them.
///
/// Lint lines are told once the reading ends (so that one can name the
/// default size that applies to its line), in the order of the lines.
int ReadConfig(const std::string& name = kConfigFileName);

/// Largest configuration file that is read: one larger is refused.
inline constexpr int64_t kMaxConfigBytes = int64_t{1} << 20;

/// Why a configuration file that could be opened was not read: its path,
/// the console's line for it (without the line end) and the reason in
/// plain words. Empty when nothing was refused.
struct ConfigRefusal {
  std::string path;
  std::string console;
  std::string reason;
};
inline ConfigRefusal Refusal;

/// Opens the configuration file at `path` (Prunetal.CFG, or an included
/// file) for reading when it can be trusted, as fs::OpenTrustedForReading judges
/// it, with the bound
/// kMaxConfigBytes. Null on failure, errno telling why; EPERM with Refusal
/// filled when it was refused.
textio::Stream OpenTrustedConfig(const std::string& path);

/// The same, `refusal` filled in place of Refusal.
textio::Stream OpenTrustedConfig(const std::string& path, ConfigRefusal& refusal);

/// Sets EntryPath to `text` up to the first space (code 32) and EntrySize
/// to the number at the start of its second word. `text` begins with a word.
void ParseEntry(const char* text);

/// Appends a zero-filled entry with the settings Prunetal.CFG gives so far
/// (ReadConfig puts in those of the entry's own file). Returns it, or none after printing
/// "Error allocating memory." and an empty line.
CutEntry* AddEntry(const char* path, int64_t size);

/// Releases every entry; the list is empty afterwards.
void FreeEntries();

/// The first character of `text` that is not white space (codes 9 to 13
/// and 32), or the end of `text`.
const char* SkipSpace(const char* text);

/// The position behind the word at the start of `text` and the white space
/// after it: the start of the next word, or the end of `text`.
const char* NextToken(const char* text);

/// Reads a signed decimal number after spaces and tabs, in 32-bit
/// arithmetic that wraps; 0 without digits.
int32_t ReadNumber(const char* text);

/// Reads a size in KB after spaces and tabs. Digits directly followed by
/// K, M, G or T (either case), then optionally B or iB (either case), and
/// then by the end of the word, are that many KiB, MiB, GiB or TiB, in
/// 64 bits: "1M" is 1024, "2GiB" 2097152, "10KB" 10. So are digits that
/// end their word followed, after white space, by a word that is just such
/// a unit: "1 M" is 1024, "100 MB" 102400. A size so large that its bytes
/// would not fit in 63 bits is read as the largest size, kLargestSizeKB.
/// Anything else is ReadNumber's reading: plain KB, "1Mx" is 1, "1 X" is 1.
int64_t ReadSize(const char* text);

/// The largest size a unit can give, in KB: its bytes still fit in 63 bits.
inline constexpr int64_t kLargestSizeKB = INT64_MAX / 1024;

/// Where ReadConfig tells of a line that it takes as written but that
/// looks like a mistake: the file (Prunetal.CFG, or an included file's path
/// as DIR/NAME), the line's number (from 1) and what it makes of it, in
/// words. At most one report per line (per piece of a long line):
///
///   first word is no keyword
///     'Dfault' is no keyword; the line is ignored
///   a byte-order mark before the first word
///     a byte-order mark before 'Cut'; the line is ignored
///   a tab inside a Log or Cut path
///     a tab in the path 'a.log\t100'; only a space ends a path
///   a path that begins with a quote
///     the path '"a.log"' begins with a quote; quotes are part of the name
///   a path that begins with ~, or with $ and a letter, _, { or (
///     the path '~/a.log' begins with '~'; it is not expanded
///   a path that ends in /
///     the path 'logs/' ends in '/'; it names no file
///   characters after a size's digits (a unit ends the word)
///     size '1Mx' is read as 1 KB
///   a plain size beyond 32 bits
///     size '4294967297' wraps around to 1 KB
///   a size with a unit whose bytes do not fit in 63 bits
///     size '9999999999T' is too large; read as 9007199254740991 KB
///   a word after a size, or after its unit, that is not a comment (% or ;)
///     size '1 X' is read as 1 KB; 'X' is ignored
///   a Cut or Log size below 0, or read as 0 (so the default size applies)
///     size '-5' is negative; the default size, 50 KB, applies
///     size '0x10' is read as 0 KB; the default size, 50 KB, applies
///     (any of the size lines above, when it reads as 0 or less, ends so too)
///   DefaultSize 0 or less
///     DefaultSize 0: Cut lines without a size never cut
///   an Include line without a directory
///     Include without a directory; nothing is included
///   an Include directory that is missing, or cannot be read
///     Include directory 'snips' is missing; nothing is included
///     Include directory 'snips' cannot be read (Permission denied); nothing is included
///   a directory or file included before
///     Include directory 'snips' is read already; it is read once
///     'snips/a.CFG' is read already; it is read once
///   an included file that cannot be opened, or cannot be trusted
///     cannot read 'snips/a.CFG' (Permission denied); it is left out
///     cannot trust 'snips/a.CFG': its group or others may write it (mode 0666); it is left out
///   a Cut pattern that matches nothing (told only when `patterns` is set)
///     pattern 'logs/*.log' matches no file
///
/// Null (the default): nothing is told, and the reading is the same.
using LintReporter = void (*)(const std::string& file, long line, const std::string& words);
void SetLintReporter(LintReporter reporter, bool patterns = false);

/// Puts the settings, LeftOut, the reader state, Refusal and the list back to their
/// start values (the list is released), the allocator to the real one, and the
/// lint reporter to none.
void ResetConfig();

/// How AddEntry obtains a zero-filled entry; null when memory is
/// exhausted. Tests put in one that runs out.
using EntryAllocator = CutEntry* (*)();
void SetEntryAllocator(EntryAllocator allocator);

}  // namespace config
