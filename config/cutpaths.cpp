#include "config/cutpaths.h"

#include "config/config.h"
#include "textio/files.h"
#include "textio/pattern.h"

namespace config {
namespace {

std::string_view LastName(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Matches a pattern passes over without a word: whatever is not a regular
// file (a directory, a FIFO, a link), the temporary file of a cut, and the
// activity log, which is open for appending during the run.
bool PassedOver(const std::string& match, std::string_view tempName, const textio::FileInfo* log) {
  if (LastName(match) == tempName) return true;
  textio::FileInfo info;
  if (textio::ExaminePath(match, info) != textio::EntryKind::Regular) return true;
  return log != nullptr && info.id == log->id;
}

}  // namespace

CutPathKind ExpandCutPath(const std::string& path, std::string_view tempName,
                          std::vector<std::string>& paths) {
  paths.assign(1, path);
  textio::FileInfo existing;
  if (!textio::HoldsWildcard(path) ||
      textio::ExaminePath(path, existing) != textio::EntryKind::Missing) {
    return CutPathKind::Literal;
  }
  std::vector<std::string> matches;
  if (textio::ExpandPattern(path, matches) != textio::PatternResult::Matched) {
    return CutPathKind::NoMatch;
  }
  textio::FileInfo logInfo;
  const bool haveLog = !LogFileName.empty() &&
                       textio::ExaminePath(LogFileName, logInfo) == textio::EntryKind::Regular;
  paths.clear();
  for (std::string& match : matches) {
    if (!PassedOver(match, tempName, haveLog ? &logInfo : nullptr)) {
      paths.push_back(std::move(match));
    }
  }
  return CutPathKind::Pattern;
}

}  // namespace config
