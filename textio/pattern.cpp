#include "textio/pattern.h"

#include <glob.h>

#include <algorithm>

#include "textio/files.h"
#include "textio/sys.h"

namespace textio {
namespace {

constexpr const char* kWildcards = "*?[";

// Releases what glob filled in, on every path out.
struct GlobMatches {
  glob_t found{};
  ~GlobMatches() { globfree(&found); }
};

}  // namespace

bool HoldsWildcard(std::string_view path) {
  return path.find_first_of(kWildcards) != std::string_view::npos;
}

PatternResult ExpandPattern(std::string_view pattern, std::vector<std::string>& paths) {
  paths.clear();
  const std::string host = HostPath(pattern);
  GlobMatches result;
  // Sorted here rather than by glob, which would sort by the locale's rules.
  const int rc = SysGlob(host.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, &result.found);
  if (rc == GLOB_NOMATCH) return PatternResult::NoMatch;
  if (rc != 0) return PatternResult::Failed;
  std::vector<std::string> matches(result.found.gl_pathv,
                                   result.found.gl_pathv + result.found.gl_pathc);
  std::sort(matches.begin(), matches.end());
  // glob hands back the directories before the first wildcard as it got
  // them; backslashes map one to one onto slashes, so the written form of
  // that part has the same length.
  const size_t wildcard = host.find_first_of(kWildcards);
  const size_t separator = host.rfind('/', wildcard);
  const size_t literal = separator == std::string::npos ? 0 : separator + 1;
  for (std::string& match : matches) {
    if (match.compare(0, literal, host, 0, literal) == 0) {
      match.replace(0, literal, pattern.substr(0, literal));
    }
    paths.push_back(std::move(match));
  }
  return PatternResult::Matched;
}

}  // namespace textio
