#pragma once
// The configuration file and the cut list.
//
// ReadConfig reads Prunetal.CFG once and is the only writer of the settings
// and the list below. The reader is lenient: it never rejects a line.

#include <cstdint>
#include <string>

#include "textio/textstream.h"

namespace config {

/// Longest path a configuration line can give, and the cells that hold it.
inline constexpr int kPathCells = 260;

/// One file to hold within its limit.
struct CutEntry {
  char Path[kPathCells];  // as the configuration wrote it
  int32_t MaxSizeKB;      // 0 or less stands for DefaultSize
  CutEntry* Next;         // none for the last entry
};

/// The entries in configuration order; it owns them.
struct CutListHead {
  CutEntry* First = nullptr;
  CutEntry* Last = nullptr;
};

// Settings and list, process-wide; ResetConfig() puts back these values.
inline CutListHead CutList;
inline std::string LogFileName;   // empty: no activity log
inline int32_t LogMaxSize = 0;    // KB
inline int32_t DefaultSize = 50;  // KB
inline int StartFromBlank = 0;    // 1: kept parts start after an empty line
inline int KeepLineEnds = 0;      // 1: kept parts are copied byte for byte
inline int InPlace = 0;           // 1: files nobody writes are cut in place where they can be

// What the last ParseEntry left; bare Log and Cut lines reuse it.
inline std::string EntryPath;
inline int32_t EntrySize = 0;

/// Reads Prunetal.CFG from the current directory. Returns 1 when it was
/// read to its end (a read error counts as the end), 0 when it cannot be
/// opened, is refused (Refusal says why; errno EPERM) or memory ran out
/// ("Ran out of Memory!" is printed then); errno then tells which (ENOMEM
/// for the memory). After 0 the entries appended so far stay in CutList.
/// The file is closed again on every path.
int ReadConfig();

/// Largest configuration file that is read: one larger is refused.
inline constexpr int64_t kMaxConfigBytes = int64_t{1} << 20;

/// Why a configuration file that could be opened was not read: the
/// console's line for it (without the line end) and the reason in plain
/// words. Empty when nothing was refused.
struct ConfigRefusal {
  std::string console;
  std::string reason;
};
inline ConfigRefusal Refusal;

/// Opens the configuration file at `path` for reading when it can be
/// trusted, as fs::OpenTrustedForReading judges it, with the bound
/// kMaxConfigBytes. Null on failure, errno telling why; EPERM with Refusal
/// filled when it was refused.
textio::Stream OpenTrustedConfig(const std::string& path);

/// Sets EntryPath to `text` up to the first space (code 32) and EntrySize
/// to the number at the start of its second word. `text` begins with a word.
void ParseEntry(const char* text);

/// Appends a zero-filled entry. Returns it, or none after printing
/// "Error allocating memory." and an empty line.
CutEntry* AddEntry(const char* path, int32_t size);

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

/// Where ReadConfig tells of a line that it takes as written but that
/// looks like a mistake: the line's number (from 1) and what it makes of
/// it, in words. At most one report per line (per piece of a long line):
///
///   the line                             the words
///   first word is no keyword             'Dfault' is no keyword; the line is ignored
///   a tab inside a Log or Cut path       a tab in the path 'a.log\t100'; only a space ends a path
///   characters after a size's digits     size '1M' is read as 1 KB
///   a size beyond 32 bits                size '4294967297' wraps around to 1 KB
///   DefaultSize 0 or less                DefaultSize 0: Cut lines without a size never cut
///   a Cut pattern that matches nothing   pattern 'logs/*.log' matches no file
///
/// Null (the default): nothing is told, and the reading is the same.
using LintReporter = void (*)(long line, const std::string& words);
void SetLintReporter(LintReporter reporter);

/// Puts the settings, the reader state, Refusal and the list back to their
/// start values (the list is released), the allocator to the real one, and the
/// lint reporter to none.
void ResetConfig();

/// How AddEntry obtains a zero-filled entry; null when memory is
/// exhausted. Tests put in one that runs out.
using EntryAllocator = CutEntry* (*)();
void SetEntryAllocator(EntryAllocator allocator);

}  // namespace config
