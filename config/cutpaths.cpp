#include "config/cutpaths.h"

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "config/fixed_texts.h"
#include "fs/pattern.h"

namespace config {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool HoldsControl(std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return true;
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

// Matches a pattern passes over: a name that lines cannot show; a way out
// of the pattern's directory; whatever is not a regular file (a directory,
// a FIFO, a link); the temporary file of a cut; and the activity log, which
// is open for appending during the run.
bool PassedOver(const std::string& pattern, const fs::PatternMatch& match,
                std::string_view tempName, const fs::FileInfo* log,
                std::vector<std::string>* told) {
  const std::string_view names = std::string_view(match.host).substr(match.below);
  if (HoldsControl(names)) {
    if (told != nullptr) {
      told->push_back(std::string(kCommandName) + ": " + VisibleName(pattern) + ": passed over \"" +
                      VisibleName(match.shown) + "\": a control character in its name\n");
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

std::string VisibleName(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    if (!IsControl(c)) {
      shown += c;
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
    shown += escape;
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
