#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "config/cutpaths.h"
#include "config/fixed_texts.h"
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

// What is doubtful about the size word at `text`, or nothing when it reads
// as written: digits (after an optional sign) that fit in 32 bits, and
// nothing else in the word. An absent size is no doubt: it means 0.
std::string SizeDoubt(const char* text) {
  if (*text == '\0') return {};
  const char* p = text;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = std::min<int64_t>(magnitude * 10 + (*p - '0'), int64_t{1} << 40);
  }
  const std::string word = ShownWord(text);
  const std::string read = std::to_string(ReadNumber(text)) + " KB";
  if (*p != '\0' && !IsWhiteSpace(*p)) return "size '" + word + "' is read as " + read;
  if (magnitude > (negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1)) {
    return "size '" + word + "' wraps around to " + read;
  }
  return {};
}

// What is doubtful about the argument text of a Log or Cut line.
std::string EntryDoubt(const char* keywordText) {
  const char* argument = NextToken(keywordText);
  if (*argument == '\0') return {};
  const std::string path = ShownWord(argument, " ");
  if (path.find("\\t") != std::string::npos) {
    return "a tab in the path '" + path + "'; only a space ends a path";
  }
  return SizeDoubt(NextToken(argument));
}

// What is doubtful about a Cut line: its argument text, or else a path
// that is a pattern matching nothing now (its turn will report it missing).
std::string CutDoubt(const char* keywordText) {
  std::string doubt = EntryDoubt(keywordText);
  std::vector<fs::FilePath> files;
  if (doubt.empty() && ExpandCutPath(EntryPath, {}, files) == CutPathKind::NoMatch) {
    doubt = "pattern '";
    doubt += EntryPath;
    doubt += "' matches no file";
  }
  return doubt;
}

std::string DefaultSizeDoubt(const char* keywordText) {
  std::string doubt = SizeDoubt(NextToken(keywordText));
  if (doubt.empty() && DefaultSize <= 0) {
    doubt = "DefaultSize " + std::to_string(DefaultSize) + ": Cut lines without a size never cut";
  }
  return doubt;
}

void Doubt(long number, const std::string& words) {
  if (!words.empty()) gLintReporter(number, words);
}

// Handles one line (or piece), line `number` of the file. False when
// memory for an entry ran out.
bool HandleLine(const char* line, long number) {
  const char* text = SkipSpace(line);
  if (*text == '%' || *text == ';') return true;
  const bool lint = gLintReporter != nullptr;
  if (StartsWithKeyword(text, "Log")) {
    ParseArgument(text);
    LogFileName = EntryPath;
    LogMaxSize = EntrySize;
    if (lint) Doubt(number, EntryDoubt(text));
  } else if (StartsWithKeyword(text, "DefaultSize")) {
    DefaultSize = ReadNumber(NextToken(text));
    if (lint) Doubt(number, DefaultSizeDoubt(text));
  } else if (StartsWithKeyword(text, "StartFromBlank")) {
    StartFromBlank = 1;
  } else if (StartsWithKeyword(text, "KeepLineEnds")) {
    KeepLineEnds = 1;
  } else if (StartsWithKeyword(text, "InPlace")) {
    InPlace = 1;
  } else if (StartsWithKeyword(text, "Cut")) {
    ParseArgument(text);
    if (lint) Doubt(number, CutDoubt(text));
    if (AddEntry(EntryPath.c_str(), EntrySize) == nullptr) {
      textio::Print("Ran out of Memory!\n");
      return false;
    }
  } else if (lint && *text != '\0') {
    // Built by appending: GCC 12 at -O3 warns (-Wrestrict) on a chain of
    // string concatenations here, a known false positive.
    std::string doubt = "'";
    doubt += ShownWord(text);
    doubt += "' is no keyword; the line is ignored";
    Doubt(number, doubt);
  }
  return true;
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
  Refusal.console = "Could'nt Use \"" + path + words;
  Refusal.reason = why;
  errno = EPERM;
  return nullptr;
}

int ReadConfig() {
  // Memory that runs out in the reader (its buffer, a line's words) ends
  // the load as an entry that cannot be allocated does.
  try {
    textio::Stream file = OpenTrustedConfig(kConfigFileName);
    if (!file) return 0;
    char line[kLineCells];
    // A line longer than the buffer comes in pieces that share its number.
    long number = 1;
    for (;;) {
      const long length = textio::ReadPiece(*file, line, sizeof line);
      if (length <= 0) return 1;  // the end of the file, or a read error
      const bool lineEnds = line[length - 1] == '\n';
      EndLine(line, length);
      if (!HandleLine(line, number)) {
        file.reset();
        errno = ENOMEM;
        return 0;
      }
      if (lineEnds) ++number;
    }
  } catch (const std::bad_alloc&) {
    textio::Print("Ran out of Memory!\n");
    errno = ENOMEM;
    return 0;
  }
}

void ParseEntry(const char* text) {
  char copy[kEntryTextCells];
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  EntrySize = ReadNumber(NextToken(text));
  // Only a space ends a path; a tab stays part of it.
  if (char* space = std::strchr(copy, ' ')) *space = '\0';
  EntryPath = copy;
}

CutEntry* AddEntry(const char* path, int32_t size) {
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
}

void SetEntryAllocator(EntryAllocator allocator) { gAllocator = allocator; }

void SetLintReporter(LintReporter reporter) { gLintReporter = reporter; }

}  // namespace config
