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

// The argument text of a Log or Cut line, parsed when there is one; a bare
// keyword leaves EntryPath and EntrySize as the last parse set them.
void ParseArgument(const char* text) {
  const char* argument = NextToken(text);
  if (*argument != '\0') ParseEntry(argument);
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
bool TooLarge(const SizeWord& size) {
  return size.unitKB > 0 && size.magnitude > kLargestSizeKB / size.unitKB;
}

// What is doubtful about the size word at `text`, or nothing when it reads
// as written: digits (after an optional sign) that fit in 32 bits, or
// digits with a unit, and nothing else in the word. An absent size is no
// doubt: it means 0.
std::string SizeDoubt(const char* text) {
  if (*text == '\0') return {};
  const SizeWord size = TakeSizeApart(text);
  const std::string word = ShownWord(text);
  const std::string read = std::to_string(ReadSize(text)) + " KB";
  if (size.unitKB > 0) {
    if (TooLarge(size)) return "size '" + word + "' is too large; read as " + read;
    return {};
  }
  if (*size.end != '\0' && !IsWhiteSpace(*size.end))
    return "size '" + word + "' is read as " + read;
  if (size.magnitude > (size.negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1)) {
    return "size '" + word + "' wraps around to " + read;
  }
  return {};
}

// What is doubtful about the path of a Log or Cut line, as ParseEntry cut
// it out: the marks a shell would take away or expand, and a directory.
std::string PathDoubt(const std::string& shown) {
  const std::string named = "the path '" + shown + "' ";
  if (shown.find("\\t") != std::string::npos) {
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

// What is doubtful about the argument text of a Log or Cut line.
std::string EntryDoubt(const char* keywordText) {
  const char* argument = NextToken(keywordText);
  if (*argument == '\0') return {};
  std::string doubt = PathDoubt(ShownWord(argument, " "));
  if (doubt.empty()) doubt = SizeDoubt(NextToken(argument));
  return doubt;
}

std::string DefaultSizeDoubt(const char* keywordText) {
  std::string doubt = SizeDoubt(NextToken(keywordText));
  if (doubt.empty() && DefaultSize <= 0) {
    doubt = "DefaultSize " + std::to_string(DefaultSize) + ": Cut lines without a size never cut";
  }
  return doubt;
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

// The directories and files read so far in one ReadConfig, each read only
// once.
struct Reading {
  std::vector<fs::FileId> directories;
  std::vector<fs::FileId> files;
};

Reading* gReading = nullptr;
bool gTellPatterns = false;

bool Seen(std::vector<fs::FileId>& seen, const fs::FileId& id) {
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
  seen.push_back(id);
  return false;
}

// What a line read shows goes out with its control characters as "\xHH",
// so that a stray escape sequence cannot reach a terminal.
void Doubt(const std::string& file, long number, const std::string& words) {
  if (!words.empty() && gLintReporter != nullptr) {
    gLintReporter(VisibleName(file), number, VisibleName(words));
  }
}

// What is doubtful about a Cut line: its argument text, or else (when
// asked for) a path that is a pattern matching nothing now (its turn will
// report it missing).
std::string CutDoubt(const char* keywordText) {
  std::string doubt = EntryDoubt(keywordText);
  std::vector<fs::FilePath> files;
  if (doubt.empty() && gTellPatterns &&
      ExpandCutPath(EntryPath, {}, files) == CutPathKind::NoMatch) {
    doubt = "pattern '";
    doubt += EntryPath;
    doubt += "' matches no file";
  }
  return doubt;
}

bool ReadFile(const std::string& path, textio::TextStream& file);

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

// Reads every *.CFG file of the directory that an Include line names.
// False when memory for an entry ran out, or a file was refused.
bool Include(const char* keywordText, const std::string& file, long number) {
  const std::string dir = IncludedDirectory(keywordText);
  if (dir.empty()) {
    Doubt(file, number, "Include without a directory; nothing is included");
    return true;
  }
  const std::string named = "Include directory '" + dir + "' ";
  fs::Directory opened;
  if (!fs::OpenDirectory(fs::WrittenPath(dir).host, opened)) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Doubt(file, number, named + "is missing; nothing is included");
    } else {
      Doubt(file, number,
            named + "cannot be read (" + std::strerror(errno) + "); nothing is included");
    }
    return true;
  }
  fs::FileId id;
  if (!fs::IdOfEntry(opened, ".", id)) {
    Doubt(file, number,
          named + "cannot be read (" + std::strerror(errno) + "); nothing is included");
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
  fs::ExpandPattern(pattern + "*.CFG", matches);
  for (const fs::PatternMatch& match : matches) {
    const std::string path = InDirectory(dir, match.host.substr(match.host.rfind('/') + 1));
    textio::Stream snippet = OpenTrustedConfig(path);
    if (!snippet) {
      // One that someone else could have written gives no orders, and the
      // rest is not followed either: the whole configuration is refused.
      if (!Refusal.console.empty()) return false;
      std::string doubt = "cannot read '";
      doubt.append(path).append("' (").append(std::strerror(errno)).append("); it is left out");
      Doubt(file, number, doubt);
      continue;
    }
    if (fs::IdOfStream(*snippet, id) && Seen(gReading->files, id)) {
      Doubt(file, number, "'" + path + "' is read already; it is read once");
      continue;
    }
    FilesRead.push_back(fs::WrittenPath(path).host);
    if (!ReadFile(path, *snippet)) return false;
  }
  return true;
}

// Handles one line (or piece), line `number` of `file`. False when memory
// for an entry ran out, or an included file was refused.
bool HandleLine(const char* line, const std::string& file, long number) {
  const char* text = SkipSpace(line);
  if (*text == '%' || *text == ';') return true;
  if (StartsWithKeyword(text, "Log")) {
    ParseArgument(text);
    LogFileName = EntryPath;
    LogMaxSize = EntrySize;
    Doubt(file, number, EntryDoubt(text));
  } else if (StartsWithKeyword(text, "DefaultSize")) {
    DefaultSize = ReadSize(NextToken(text));
    Doubt(file, number, DefaultSizeDoubt(text));
  } else if (StartsWithKeyword(text, "StartFromBlank")) {
    StartFromBlank = 1;
  } else if (StartsWithKeyword(text, "KeepLineEnds")) {
    KeepLineEnds = 1;
  } else if (StartsWithKeyword(text, "InPlace")) {
    InPlace = 1;
  } else if (StartsWithKeyword(text, "Cut")) {
    ParseArgument(text);
    Doubt(file, number, CutDoubt(text));
    if (AddEntry(EntryPath.c_str(), EntrySize) == nullptr) {
      textio::Print("Ran out of Memory!\n");
      return false;
    }
  } else if (StartsWithKeyword(text, "Include")) {
    return Include(text, file, number);
  } else if (*text != '\0') {
    Doubt(file, number, UnknownWordDoubt(text));
  }
  return true;
}

// Reads the lines of one configuration file, `path` being its name in
// lint lines. False when memory for an entry ran out, or an included file
// was refused.
bool ReadFile(const std::string& path, textio::TextStream& file) {
  char line[kLineCells];
  // A line longer than the buffer comes in pieces that share its number.
  long number = 1;
  for (;;) {
    const long length = textio::ReadPiece(file, line, sizeof line);
    if (length <= 0) return true;  // the end of the file, or a read error
    const bool lineEnds = line[length - 1] == '\n';
    EndLine(line, length);
    if (!HandleLine(line, path, number)) return false;
    if (lineEnds) ++number;
  }
}

}  // namespace

textio::Stream OpenTrustedConfig(const std::string& path) {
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
  Refusal.path = path;
  Refusal.console = "Could'nt Use \"" + path + words;
  Refusal.reason = why;
  errno = EPERM;
  return nullptr;
}

int ReadConfig() {
  Reading reading;
  gReading = &reading;
  FilesRead.clear();
  DirectoriesIncluded.clear();
  // Memory that runs out in the reader (its buffer, a line's words) ends
  // the load as an entry that cannot be allocated does.
  try {
    textio::Stream file = OpenTrustedConfig(kConfigFileName);
    if (!file) {
      gReading = nullptr;
      return 0;
    }
    fs::FileId id;
    if (fs::IdOfStream(*file, id)) reading.files.push_back(id);
    FilesRead.emplace_back(kConfigFileName);
    const bool read = ReadFile(kConfigFileName, *file);
    gReading = nullptr;
    if (!read) {
      file.reset();
      errno = Refusal.console.empty() ? ENOMEM : EPERM;
      return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    gReading = nullptr;
    textio::Print("Ran out of Memory!\n");
    errno = ENOMEM;
    return 0;
  }
}

void ParseEntry(const char* text) {
  char copy[kEntryTextCells];
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  EntrySize = ReadSize(NextToken(text));
  // Only a space ends a path; a tab stays part of it.
  if (char* space = std::strchr(copy, ' ')) *space = '\0';
  EntryPath = copy;
}

CutEntry* AddEntry(const char* path, int64_t size) {
  CutEntry* entry = gAllocator();
  if (entry == nullptr) {
    textio::Print("Error allocating memory.\n\n");
    return nullptr;
  }
  std::strncpy(entry->Path, path, kPathCells - 1);
  entry->Path[kPathCells - 1] = '\0';
  entry->MaxSizeKB = size;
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

int64_t ReadSize(const char* text) {
  const SizeWord size = TakeSizeApart(text);
  if (size.unitKB == 0) return ReadNumber(text);
  const int64_t kb = TooLarge(size) ? kLargestSizeKB : size.magnitude * size.unitKB;
  return size.negative ? -kb : kb;
}

void ResetConfig() {
  FreeEntries();
  LogFileName.clear();
  LogMaxSize = 0;
  DefaultSize = 50;
  StartFromBlank = 0;
  KeepLineEnds = 0;
  InPlace = 0;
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
