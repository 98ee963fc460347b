#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "config/cutpaths.h"
#include "config/fixed_texts.h"
#include "fs/files.h"
#include "fs/pattern.h"
#include "fs/trust.h"
#include "os/reserve.h"
#include "textio/console.h"
#include "textio/textstream.h"

namespace config {
namespace {

// One line read holds at most 259 characters; a longer line comes in pieces.
constexpr size_t kLineCells = 260;
// The argument text of a Log or Cut line is at most 255 characters.
constexpr size_t kEntryTextCells = 256;

CutEntry* AllocateZeroFilled() { return new (std::nothrow) CutEntry{}; }

EntryAllocator gAllocator = AllocateZeroFilled;
LintReporter gLintReporter = nullptr;

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char FoldAsciiUpper(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A keyword matches the beginning of the text, A to Z without case; whatever
// follows it in the same word does not matter.
bool StartsWithKeyword(const char* text, const char* keyword) {
  for (; *keyword != '\0'; ++text, ++keyword) {
    if (*text == '\0' || FoldAsciiUpper(*text) != FoldAsciiUpper(*keyword)) {
      return false;
    }
  }
  return true;
}

// Strips the line end (at most one character). A NUL in the line ends its
// text by itself, since the rest of the reader sees C strings.
void EndLine(char* line, long length) {
  if (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
    line[length - 1] = '\0';
  }
}

// The word at the start of `text`, a tab shown as \t so that it can be seen.
std::string ShownWord(const char* text, const char* stop = " \t\n\v\f\r") {
  std::string word;
  for (; *text != '\0' && std::strchr(stop, *text) == nullptr; ++text) {
    word += *text == '\t' ? std::string("\\t") : std::string(1, *text);
  }
  return word;
}

// The UTF-8 byte-order mark that some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// How many KB one of a size's units stands for, and how long the unit is:
// K, M, G or T, either case, then optionally B or iB; 0 when `text` holds
// none that ends the word.
int64_t UnitAt(const char* text, size_t& length) {
  int64_t kb = 0;
  switch (FoldAsciiUpper(*text)) {
    case 'k':
      kb = 1;
      break;
    case 'm':
      kb = int64_t{1} << 10;
      break;
    case 'g':
      kb = int64_t{1} << 20;
      break;
    case 't':
      kb = int64_t{1} << 30;
      break;
    default:
      return 0;
  }
  length = 1;
  if (FoldAsciiUpper(text[length]) == 'i' && FoldAsciiUpper(text[length + 1]) == 'b') {
    length += 2;
  } else if (FoldAsciiUpper(text[length]) == 'b') {
    length += 1;
  }
  const char after = text[length];
  return after == '\0' || IsWhiteSpace(after) ? kb : 0;
}

// A size word taken apart: its sign, its digits' value (held at 2^59 when
// larger, enough to tell), where the digits end and the unit there.
struct SizeWord {
  bool negative = false;
  int64_t magnitude = 0;
  const char* end = nullptr;  // behind the digits
  int64_t unitKB = 0;         // 0: no unit
  bool digits = false;
};

SizeWord TakeSizeApart(const char* text) {
  SizeWord size;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  size.negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    size.digits = true;
    size.magnitude = std::min<int64_t>(size.magnitude * 10 + (*p - '0'), int64_t{1} << 59);
  }
  size.end = p;
  size_t length = 0;
  if (size.digits) size.unitKB = UnitAt(p, length);
  return size;
}

// A size with a unit whose bytes would not fit in 63 bits.
bool TooLarge(const SizeWord& size, int64_t unitKB) {
  return unitKB > 0 && size.magnitude > kLargestSizeKB / unitKB;
}

// Behind the word at the start of `text`.
const char* WordEnd(const char* text) {
  while (*text != '\0' && !IsWhiteSpace(*text)) ++text;
  return text;
}

// The text from `begin` to `end`, a tab shown as \t.
std::string Shown(const char* begin, const char* end) {
  std::string shown;
  for (; begin != end; ++begin)
    shown += *begin == '\t' ? std::string("\\t") : std::string(1, *begin);
  return shown;
}

// A size as a line gives it, taken apart once: what it reads as and, when
// it may not read as meant, why (what applies to a size of 0 or less is
// the caller's to say).
struct SizeReading {
  bool written = false;  // a word was there
  int64_t kb = 0;
  std::string shown;  // the words it was read from
  std::string doubt;  // empty: read as written
};

//   the words                              read as            doubt
//   digits, then a unit, in one word       the unit's KB      too large for 63 bits
//   digits alone, then a word of a unit    the unit's KB      too large for 63 bits
//   digits alone                           32 bits, wrapping  beyond 32 bits
//   something else after the digits        ReadNumber's       always
// and then a word that is not a comment: ignored, told.
SizeReading ReadSizeWords(const char* text) {
  SizeReading read;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return read;
  read.written = true;
  const SizeWord size = TakeSizeApart(text);
  const char* last = WordEnd(text);
  const bool digitsEndTheWord = size.digits && size.end == last;
  int64_t unitKB = size.unitKB;
  if (digitsEndTheWord) {
    const char* next = SkipSpace(last);
    size_t length = 0;
    if (*next != '\0' && (unitKB = UnitAt(next, length)) > 0) last = next + length;
  }
  if (unitKB > 0) {
    const int64_t kb = TooLarge(size, unitKB) ? kLargestSizeKB : size.magnitude * unitKB;
    read.kb = size.negative ? -kb : kb;
  } else {
    read.kb = ReadNumber(text);
  }
  read.shown = Shown(text, last);
  const std::string as = std::to_string(read.kb) + " KB";
  if (TooLarge(size, unitKB)) {
    read.doubt = "size '" + read.shown + "' is too large; read as " + as;
  } else if (unitKB == 0 && size.end != last) {
    read.doubt = "size '" + read.shown + "' is read as " + as;
  } else if (unitKB == 0 &&
             size.magnitude > (size.negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1)) {
    read.doubt = "size '" + read.shown + "' wraps around to " + as;
  } else {
    const char* after = SkipSpace(last);
    if (*after != '\0' && *after != '%' && *after != ';') {
      const char* afterEnd = WordEnd(after);
      read.shown = Shown(text, afterEnd);
      read.doubt = "size '" + read.shown + "' is read as " + as + "; '" + Shown(after, afterEnd) +
                   "' is ignored";
    }
  }
  return read;
}

// ParseEntry's work, and how the size read.
SizeReading TakeEntry(const char* text) {
  char copy[kEntryTextCells];
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  SizeReading size = ReadSizeWords(NextToken(text));
  EntrySize = size.kb;
  // Only a space ends a path; a tab stays part of it.
  if (char* space = std::strchr(copy, ' ')) *space = '\0';
  EntryPath = copy;
  return size;
}

// The argument text of a Log or Cut line, parsed when there is one; a bare
// keyword leaves EntryPath and EntrySize as the last parse set them (and
// its size reads as none written).
SizeReading ParseArgument(const char* text) {
  const char* argument = NextToken(text);
  if (*argument == '\0') return {};
  return TakeEntry(argument);
}

// A lint line's words, and whether the default size applies to the line
// (it names it once its value is known).
struct Lint {
  std::string words;
  bool namesDefault = false;
};

// What is doubtful about the size of a Cut or Log line: as for any size,
// and one of 0 or less, which stands for the default size.
Lint EntrySizeDoubt(const SizeReading& size) {
  if (!size.written || size.kb > 0) return {size.doubt};
  if (!size.doubt.empty()) return {size.doubt, true};
  if (size.kb < 0) return {"size '" + size.shown + "' is negative", true};
  return {"size '" + size.shown + "' is read as 0 KB", true};
}

// What is doubtful about the path of a Log or Cut line, as ParseEntry cut
// it out: the marks a shell would take away or expand, and a directory.
std::string PathDoubt(const std::string& path) {
  const std::string shown = Shown(path.data(), path.data() + path.size());
  const std::string named = "the path '" + shown + "' ";
  if (path.find('\t') != std::string::npos) {
    return "a tab in the path '" + shown + "'; only a space ends a path";
  }
  if (shown.front() == '"' || shown.front() == '\'') {
    return named + "begins with a quote; quotes are part of the name";
  }
  // "$" as a shell's variable would begin ("$HOME", "${LOGS}"); the
  // cutter's own temporary name begins with "$$$".
  const bool variable = shown.size() > 1 && shown.front() == '$' &&
                        (std::isalpha(static_cast<unsigned char>(shown[1])) != 0 ||
                         shown[1] == '_' || shown[1] == '{' || shown[1] == '(');
  if (shown.front() == '~' || variable) {
    return named + "begins with '" + shown.front() + "'; it is not expanded";
  }
  if (shown.back() == '/') return named + "ends in '/'; it names no file";
  return {};
}

// What is doubtful about a Log or Cut line whose size read as `size`.
Lint EntryDoubt(const char* keywordText, const SizeReading& size) {
  const char* argument = NextToken(keywordText);
  if (*argument == '\0') return {};
  std::string doubt = PathDoubt(std::string(argument, std::strcspn(argument, " ")));
  if (!doubt.empty()) return {doubt};
  return EntrySizeDoubt(size);
}

std::string DefaultSizeDoubt(const SizeReading& size) {
  if (!size.doubt.empty()) return size.doubt;
  if (size.kb > 0) return {};
  return "DefaultSize " + std::to_string(size.kb) + ": Cut lines without a size never cut";
}

// A first word that is no keyword, and why.
std::string UnknownWordDoubt(const char* text) {
  std::string doubt;
  const std::string_view start(text, std::strlen(text));
  if (start.starts_with(kByteOrderMark)) {
    doubt = "a byte-order mark before '";
    doubt += ShownWord(text + kByteOrderMark.size());
    doubt += "'; the line is ignored";
    return doubt;
  }
  // Built by appending: GCC 12 at -O3 warns (-Wrestrict) on a chain of
  // string concatenations here, a known false positive.
  doubt = "'";
  doubt += ShownWord(text);
  doubt += "' is no keyword; the line is ignored";
  return doubt;
}

// The settings one included file gives, each where it gives it.
struct Lane {
  bool setsDefaultSize = false;
  int64_t defaultSize = 0;
  bool startFromBlank = false;
  bool keepLineEnds = false;
  bool inPlace = false;
};

// A lint line, told once the reading ends, when the default size it may
// name is known.
struct Told {
  std::string file;
  long line = 0;
  std::string words;
  size_t defaultOf = 0;  // the lane whose default size applies to the line
  bool namesDefault = false;
};

// What one ReadConfig has met so far: the directories and files read, each
// only once; the files' settings (lane 0 is Prunetal.CFG, whose settings
// are the process-wide ones); the entries of included files, each with its
// lane; the lint lines.
struct Reading {
  std::vector<fs::FileId> directories;
  std::vector<fs::FileId> files;
  std::vector<Lane> lanes{1};
  std::vector<std::pair<CutEntry*, size_t>> laned;
  std::vector<Told> told;
};

Reading* gReading = nullptr;
bool gTellPatterns = false;

bool Seen(std::vector<fs::FileId>& seen, const fs::FileId& id) {
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
  seen.push_back(id);
  return false;
}

CutSettings MainSettings() {
  return {DefaultSize, StartFromBlank != 0, KeepLineEnds != 0, InPlace != 0};
}

// The settings a line of lane `lane` cuts with.
CutSettings SettingsOf(const Reading& reading, size_t lane) {
  CutSettings settings = MainSettings();
  if (lane == 0) return settings;
  const Lane& own = reading.lanes[lane];
  if (own.setsDefaultSize) settings.DefaultSizeKB = own.defaultSize;
  settings.StartFromBlank = settings.StartFromBlank || own.startFromBlank;
  settings.KeepLineEnds = settings.KeepLineEnds || own.keepLineEnds;
  settings.InPlace = settings.InPlace || own.inPlace;
  return settings;
}

// Every entry given the settings of its own file, now that all are known.
void Settle(const Reading& reading) {
  const CutSettings main = MainSettings();
  for (CutEntry* entry = CutList.First; entry != nullptr; entry = entry->Next) {
    entry->Settings = main;
  }
  for (const auto& [entry, lane] : reading.laned) entry->Settings = SettingsOf(reading, lane);
}

// A lint line of lane `lane`, kept to be told when the reading ends.
void Doubt(const std::string& file, long number, const Lint& lint, size_t lane = 0) {
  if (lint.words.empty() || gLintReporter == nullptr) return;
  gReading->told.push_back({file, number, lint.words, lane, lint.namesDefault});
}

void Doubt(const std::string& file, long number, const std::string& words) {
  Doubt(file, number, Lint{words});
}

// What a line read shows goes out with its control characters as "\xHH",
// so that a stray escape sequence cannot reach a terminal.
void TellDoubts(const Reading& reading) {
  for (const Told& told : reading.told) {
    std::string words = told.words;
    if (told.namesDefault) {
      words += "; the default size, ";
      words += std::to_string(SettingsOf(reading, told.defaultOf).DefaultSizeKB);
      words += " KB, applies";
    }
    gLintReporter(VisibleName(told.file), told.line, VisibleName(words));
  }
}

// What is doubtful about a Cut line: its argument text, or else (when
// asked for) a path that is a pattern matching nothing now (its turn will
// report it missing).
Lint CutDoubt(const char* keywordText, const SizeReading& size) {
  Lint doubt = EntryDoubt(keywordText, size);
  std::vector<fs::FilePath> files;
  if (doubt.words.empty() && gTellPatterns &&
      ExpandCutPath(EntryPath, {}, files) == CutPathKind::NoMatch) {
    doubt.words = "pattern '";
    doubt.words += EntryPath;
    doubt.words += "' matches no file";
  }
  return doubt;
}

bool ReadFile(const std::string& path, textio::TextStream& file, size_t lane);

// The directory of an Include line: the word after the keyword, up to the
// first space as for a path, at most as long as a path.
std::string IncludedDirectory(const char* keywordText) {
  const char* argument = NextToken(keywordText);
  std::string dir(argument, std::strcspn(argument, " "));
  if (dir.size() >= kPathCells) dir.resize(kPathCells - 1);
  return dir;
}

// `dir` as a pattern that matches only itself: each wildcard in brackets.
std::string AsLiteralPattern(const std::string& dir) {
  std::string pattern;
  for (const char c : dir) {
    if (c == '*' || c == '?' || c == '[') {
      pattern.append("[").append(1, c).append("]");
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// A file of the directory, with the directory's path as written in front.
std::string InDirectory(const std::string& dir, const std::string& name) {
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

// A part of the configuration the reading goes on without: told, and
// counted, so that the run does not end as if it had all its orders.
void LeaveOut(const std::string& file, long number, const std::string& words) {
  ++LeftOut;
  Doubt(file, number, words);
}

// Reads every *.CFG file of the directory that an Include line names, each
// in a lane of its own. False when memory for an entry ran out.
bool Include(const char* keywordText, const std::string& file, long number) {
  const std::string dir = IncludedDirectory(keywordText);
  if (dir.empty()) {
    Doubt(file, number, "Include without a directory; nothing is included");
    return true;
  }
  const std::string named = "Include directory '" + dir + "' ";
  const auto unreadable = [&] {
    LeaveOut(file, number,
             named + "cannot be read (" + std::strerror(errno) + "); nothing is included");
  };
  fs::Directory opened;
  if (!fs::OpenDirectory(fs::WrittenPath(dir).host, opened)) {
    if (errno == ENOENT || errno == ENOTDIR) {
      LeaveOut(file, number, named + "is missing; nothing is included");
    } else {
      unreadable();
    }
    return true;
  }
  fs::FileId id;
  if (!fs::IdOfEntry(opened, ".", id)) {
    unreadable();
    return true;
  }
  if (Seen(gReading->directories, id)) {
    Doubt(file, number, named + "is read already; it is read once");
    return true;
  }
  DirectoriesIncluded.push_back(fs::WrittenPath(dir).host);
  std::vector<fs::PatternMatch> matches;
  std::string pattern = AsLiteralPattern(dir);
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  if (fs::ExpandPattern(pattern + "*.CFG", matches) == fs::PatternResult::Failed) {
    unreadable();
    return true;
  }
  for (const fs::PatternMatch& match : matches) {
    const std::string path = InDirectory(dir, match.host.substr(match.host.rfind('/') + 1));
    // One that someone else could have written gives no orders.
    ConfigRefusal refused;
    textio::Stream snippet = OpenTrustedConfig(path, refused);
    if (!snippet) {
      std::string doubt = refused.console.empty() ? "cannot read '" : "cannot trust '";
      doubt += path;
      doubt += refused.console.empty() ? "' (" + std::string(std::strerror(errno)) + ")"
                                       : "': " + refused.reason;
      doubt += "; it is left out";
      LeaveOut(file, number, doubt);
      continue;
    }
    if (fs::IdOfStream(*snippet, id) && Seen(gReading->files, id)) {
      Doubt(file, number, "'" + path + "' is read already; it is read once");
      continue;
    }
    FilesRead.push_back(fs::WrittenPath(path).host);
    gReading->lanes.emplace_back();
    if (!ReadFile(path, *snippet, gReading->lanes.size() - 1)) return false;
  }
  return true;
}

// A setting of lane `lane`: the process-wide one for Prunetal.CFG.
void Set(size_t lane, int& global, bool Lane::*own) {
  if (lane == 0) {
    global = 1;
  } else {
    gReading->lanes[lane].*own = true;
  }
}

// Handles one line (or piece), line `number` of `file`, of lane `lane`.
// False when memory for an entry ran out.
bool HandleLine(const char* line, const std::string& file, long number, size_t lane) {
  const char* text = SkipSpace(line);
  if (*text == '%' || *text == ';') return true;
  if (StartsWithKeyword(text, "Log")) {
    const SizeReading size = ParseArgument(text);
    LogFileName = EntryPath;
    LogMaxSize = EntrySize;
    // The activity log is cut with Prunetal.CFG's settings.
    Doubt(file, number, EntryDoubt(text, size), 0);
  } else if (StartsWithKeyword(text, "DefaultSize")) {
    const SizeReading size = ReadSizeWords(NextToken(text));
    if (lane == 0) {
      DefaultSize = size.kb;
    } else {
      gReading->lanes[lane].setsDefaultSize = true;
      gReading->lanes[lane].defaultSize = size.kb;
    }
    Doubt(file, number, DefaultSizeDoubt(size));
  } else if (StartsWithKeyword(text, "StartFromBlank")) {
    Set(lane, StartFromBlank, &Lane::startFromBlank);
  } else if (StartsWithKeyword(text, "KeepLineEnds")) {
    Set(lane, KeepLineEnds, &Lane::keepLineEnds);
  } else if (StartsWithKeyword(text, "InPlace")) {
    Set(lane, InPlace, &Lane::inPlace);
  } else if (StartsWithKeyword(text, "Cut")) {
    const SizeReading size = ParseArgument(text);
    Doubt(file, number, CutDoubt(text, size), lane);
    CutEntry* entry = AddEntry(EntryPath.c_str(), EntrySize);
    if (entry == nullptr) {
      textio::Print("Ran out of Memory!\n");
      return false;
    }
    if (lane != 0) gReading->laned.emplace_back(entry, lane);
  } else if (StartsWithKeyword(text, "Include")) {
    return Include(text, file, number);
  } else if (*text != '\0') {
    Doubt(file, number, UnknownWordDoubt(text));
  }
  return true;
}

// Reads the lines of one configuration file, `path` being its name in
// lint lines and `lane` its settings. False when memory for an entry ran
// out.
bool ReadFile(const std::string& path, textio::TextStream& file, size_t lane) {
  char line[kLineCells];
  // A line longer than the buffer comes in pieces that share its number.
  long number = 1;
  for (;;) {
    const long length = textio::ReadPiece(file, line, sizeof line);
    if (length <= 0) return true;  // the end of the file, or a read error
    const bool lineEnds = line[length - 1] == '\n';
    EndLine(line, length);
    if (!HandleLine(line, path, number, lane)) return false;
    if (lineEnds) ++number;
  }
}

}  // namespace

textio::Stream OpenTrustedConfig(const std::string& path) {
  return OpenTrustedConfig(path, Refusal);
}

textio::Stream OpenTrustedConfig(const std::string& path, ConfigRefusal& refusal) {
  fs::Distrust distrust = fs::Distrust::None;
  std::string why;
  textio::Stream file = fs::OpenTrustedForReading(path, kMaxConfigBytes, distrust, why);
  const char* words = nullptr;
  switch (distrust) {
    case fs::Distrust::None:
      return file;
    case fs::Distrust::NotRegular:
      words = "\",It Is Not A File!";
      break;
    case fs::Distrust::TooLarge:
      words = "\",It Is Larger Than 1024 KB!";
      break;
    case fs::Distrust::OthersCanWrite:
      words = "\",Others Can Write It!";
      break;
  }
  refusal.path = path;
  refusal.console = "Could'nt Use \"" + path + words;
  refusal.reason = why;
  errno = EPERM;
  return nullptr;
}

namespace {

// The end of a reading, however it came: every entry given the settings of
// its own file, every lint line told.
void EndReading(const Reading& reading) {
  gReading = nullptr;
  Settle(reading);
  if (gLintReporter != nullptr) TellDoubts(reading);
}

}  // namespace

int ReadConfig(const std::string& name) {
  Reading reading;
  gReading = &reading;
  FilesRead.clear();
  DirectoriesIncluded.clear();
  LeftOut = 0;
  // Memory that runs out in the reader (its buffer, a line's words) ends
  // the load as an entry that cannot be allocated does.
  try {
    textio::Stream file = OpenTrustedConfig(name);
    if (!file) {
      gReading = nullptr;
      return 0;
    }
    fs::FileId id;
    if (fs::IdOfStream(*file, id)) reading.files.push_back(id);
    FilesRead.push_back(name);
    const bool read = ReadFile(name, *file, 0);
    file.reset();
    EndReading(reading);
    if (!read) {
      errno = ENOMEM;
      return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    os::RenewMemoryReserve();
    textio::Print("Ran out of Memory!\n");
    try {
      EndReading(reading);
    } catch (const std::bad_alloc&) {
      os::RenewMemoryReserve();
      gReading = nullptr;  // what was to be told is lost with the memory
    }
    errno = ENOMEM;
    return 0;
  }
}

void ParseEntry(const char* text) { TakeEntry(text); }

CutEntry* AddEntry(const char* path, int64_t size) {
  CutEntry* entry = gAllocator();
  if (entry == nullptr) {
    os::RenewMemoryReserve();
    textio::Print("Error allocating memory.\n\n");
    return nullptr;
  }
  std::strncpy(entry->Path, path, kPathCells - 1);
  entry->Path[kPathCells - 1] = '\0';
  entry->MaxSizeKB = size;
  entry->Settings = MainSettings();
  entry->Next = nullptr;
  if (CutList.First == nullptr) {
    CutList.First = entry;
  } else {
    CutList.Last->Next = entry;
  }
  CutList.Last = entry;
  return entry;
}

void FreeEntries() {
  // Walked, not recursed: a configuration may list a hundred thousand files.
  CutEntry* entry = CutList.First;
  while (entry != nullptr) {
    CutEntry* next = entry->Next;
    delete entry;
    entry = next;
  }
  CutList = {};
}

const char* SkipSpace(const char* text) {
  while (IsWhiteSpace(*text)) ++text;
  return text;
}

const char* NextToken(const char* text) {
  while (*text != '\0' && !IsWhiteSpace(*text)) ++text;
  return SkipSpace(text);
}

int32_t ReadNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned arithmetic wraps modulo 2^32 without undefined behaviour.
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

int64_t ReadSize(const char* text) { return ReadSizeWords(text).kb; }

void ResetConfig() {
  FreeEntries();
  LogFileName.clear();
  LogMaxSize = 0;
  DefaultSize = 50;
  StartFromBlank = 0;
  KeepLineEnds = 0;
  InPlace = 0;
  LeftOut = 0;
  EntryPath.clear();
  EntrySize = 0;
  gAllocator = AllocateZeroFilled;
  gLintReporter = nullptr;
  Refusal = {};
  gTellPatterns = false;
  FilesRead.clear();
  DirectoriesIncluded.clear();
}

void SetEntryAllocator(EntryAllocator allocator) { gAllocator = allocator; }

void SetLintReporter(LintReporter reporter, bool patterns) {
  gLintReporter = reporter;
  gTellPatterns = patterns;
}

}  // namespace config
