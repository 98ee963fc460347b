#include "fs/pattern.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>

#include "fs/files.h"
#include "os/calls.h"

namespace fs {
namespace {

constexpr const char* kWildcards = "*?[";

// Releases what glob filled in, on every path out.
struct GlobMatches {
  glob_t found{};
  ~GlobMatches() { globfree(&found); }
};

// The first error glob met reading a directory, other than one that is
// not there; glob takes a plain function, so it is kept here for one call.
int gReadError = 0;

int NoteReadError(const char*, int err) {
  if (err != ENOENT && err != ENOTDIR && gReadError == 0) gReadError = err;
  return 0;  // go on: the other directories still count
}

}  // namespace

bool HoldsWildcard(std::string_view path) {
  return path.find_first_of(kWildcards) != std::string_view::npos;
}

PatternResult ExpandPattern(std::string_view pattern, std::vector<PatternMatch>& matches) {
  matches.clear();
  const std::string host = textio::HostPath(pattern);
  GlobMatches result;
  // Sorted here rather than by glob, which would sort by the locale's rules.
  gReadError = 0;
  const int rc =
      os::SysGlob(host.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, NoteReadError, &result.found);
  const int readError = gReadError;
  if (rc == GLOB_NOMATCH && readError == 0) return PatternResult::NoMatch;
  if (rc != 0 && rc != GLOB_NOMATCH) {
    if (rc == GLOB_NOSPACE) errno = ENOMEM;
    return PatternResult::Failed;
  }
  std::vector<std::string> found(result.found.gl_pathv,
                                 result.found.gl_pathv + result.found.gl_pathc);
  std::sort(found.begin(), found.end());
  // glob hands back the directories before the first wildcard as it got
  // them; backslashes map one to one onto slashes, so the written form of
  // that part has the same length. What follows is glob's own answer, names
  // read from the disk: never converted again.
  const size_t wildcard = host.find_first_of(kWildcards);
  const size_t separator = host.rfind('/', wildcard);
  const size_t literal = separator == std::string::npos ? 0 : separator + 1;
  for (std::string& path : found) {
    if (path.compare(0, literal, host, 0, literal) != 0)
      continue;  // not below the pattern's directory
    PatternMatch match;
    match.shown.assign(pattern.substr(0, literal)).append(path, literal);
    match.host = std::move(path);
    match.below = literal;
    matches.push_back(std::move(match));
  }
  if (readError != 0) {
    errno = readError;
    return PatternResult::Failed;
  }
  return matches.empty() ? PatternResult::NoMatch : PatternResult::Matched;
}

}  // namespace fs
