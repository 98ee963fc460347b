#include "config/cutpaths.h"

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "config/fixed_texts.h"
#include "fs/pattern.h"

namespace config {
namespace {

// How long the UTF-8 sequence at the start of `text` is; 0 when it is none
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t Utf8Length(std::string_view text) {
  const auto at = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = at(0);
  const auto follows = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return at(i) >= low && at(i) <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes at the start of `text` a terminal takes as one control
// code: a C0 byte or DEL; a C1 code point, as UTF-8 (C2 80 to C2 9F) or as
// a byte 0x80 to 0x9F of no UTF-8 sequence. 0 for anything else.
size_t ControlLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x20 || lead == 0x7F) return 1;
  if (lead < 0x80) return 0;
  const size_t length = Utf8Length(text);
  if (length == 0) return lead <= 0x9F ? 1 : 0;
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F ? 2 : 0;
}

// The length of the character at the start of `text`: a UTF-8 sequence is
// kept whole.
size_t CharacterLength(std::string_view text) {
  const size_t length = Utf8Length(text);
  return length == 0 ? 1 : length;
}

bool HoldsControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); i += CharacterLength(text.substr(i))) {
    if (ControlLength(text.substr(i)) > 0) return true;
  }
  return false;
}

// Whether one of the names after the pattern's directory, joined by "/",
// leads up or stays put instead of down: glob matches "." and ".." for a
// pattern that writes the dot.
bool LeadsElsewhere(std::string_view names) {
  for (size_t begin = 0; begin <= names.size();) {
    size_t end = names.find('/', begin);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = names.substr(begin, end - begin);
    if (name == "." || name == "..") return true;
    begin = end + 1;
  }
  return false;
}

// The directory a match lies in, found from the pattern's directory by the
// matched names alone: what the cut compares the directory it opens with.
// None (no directory has that id) when it cannot be opened: the cut then
// fails to open it too, and says so.
fs::FileId DirectoryOf(const fs::PatternMatch& match, const fs::Directory* top) {
  const std::string_view names = std::string_view(match.host).substr(match.below);
  const size_t slash = names.rfind('/');
  fs::Directory below;
  const fs::Directory* dir = top;
  if (top != nullptr && slash != std::string_view::npos) {
    dir = fs::OpenDirectoryBelow(*top, names.substr(0, slash), below) ? &below : nullptr;
  }
  fs::FileId id;
  if (dir == nullptr || !fs::IdOfDirectory(*dir, id)) return {};
  return id;
}

// Matches a pattern passes over: a name that lines cannot show (a control
// code, or a double quote, which would end the quoted name); a way out
// of the pattern's directory; whatever is not a regular file (a directory,
// a FIFO, a link); the temporary file of a cut; and the activity log, which
// is open for appending during the run.
bool PassedOver(const std::string& pattern, const fs::PatternMatch& match,
                std::string_view tempName, const fs::FileInfo* log,
                std::vector<std::string>* told) {
  const std::string_view names = std::string_view(match.host).substr(match.below);
  const bool control = HoldsControl(names);
  if (control || names.find('"') != std::string_view::npos) {
    if (told != nullptr) {
      told->push_back(std::string(kCommandName) + ": " + VisibleName(pattern) + ": passed over \"" +
                      VisibleName(match.shown, true) + "\": " +
                      (control ? "a control character" : "a double quote") + " in its name\n");
    }
    return true;
  }
  if (LeadsElsewhere(names)) return true;
  const size_t slash = match.host.rfind('/');
  if (match.host.substr(slash == std::string::npos ? 0 : slash + 1) == tempName) return true;
  fs::FileInfo info;
  if (fs::ExamineFile({match.shown, match.host, false, {}}, info) != fs::EntryKind::Regular) {
    return true;
  }
  return log != nullptr && info.id == log->id;
}

}  // namespace

std::string VisibleName(std::string_view name, bool quotes) {
  std::string shown;
  for (size_t i = 0; i < name.size();) {
    const std::string_view rest = name.substr(i);
    size_t escaped = ControlLength(rest);
    if (escaped == 0 && quotes && rest[0] == '"') escaped = 1;
    if (escaped == 0) {
      const size_t length = CharacterLength(rest);
      shown.append(rest.substr(0, length));
      i += length;
      continue;
    }
    for (const char c : rest.substr(0, escaped)) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
      shown += escape;
    }
    i += escaped;
  }
  return shown;
}

CutPathKind ExpandCutPath(const std::string& path, std::string_view tempName,
                          std::vector<fs::FilePath>& files, std::vector<std::string>* told,
                          int* readError) {
  files.assign(1, fs::WrittenPath(path));
  fs::FileInfo existing;
  if (!fs::HoldsWildcard(path) || fs::ExaminePath(path, existing) != fs::EntryKind::Missing) {
    return CutPathKind::Literal;
  }
  std::vector<fs::PatternMatch> matches;
  const fs::PatternResult expanded = fs::ExpandPattern(path, matches);
  if (expanded == fs::PatternResult::NoMatch) return CutPathKind::NoMatch;
  const CutPathKind kind =
      expanded == fs::PatternResult::Failed ? CutPathKind::Unreadable : CutPathKind::Pattern;
  if (kind == CutPathKind::Unreadable && readError != nullptr) *readError = errno;
  if (matches.empty()) return kind;
  fs::FileInfo logInfo;
  const bool haveLog =
      !LogFileName.empty() && fs::ExaminePath(LogFileName, logInfo) == fs::EntryKind::Regular;
  // Every match begins with the same directories, the pattern's own.
  const std::string topPath = matches.front().host.substr(0, matches.front().below);
  fs::Directory top;
  const bool haveTop = fs::OpenDirectory(topPath.empty() ? "." : topPath, top);
  files.clear();
  for (const fs::PatternMatch& match : matches) {
    if (PassedOver(path, match, tempName, haveLog ? &logInfo : nullptr, told)) continue;
    files.push_back({match.shown, match.host, true, DirectoryOf(match, haveTop ? &top : nullptr)});
  }
  return kind;
}

}  // namespace config
