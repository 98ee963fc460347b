#pragma once
// Path-name patterns, expanded by the system's glob as a shell would expand
// them: "*", "?" and "[...]" only (no backslash escapes, no braces, no "~"),
// and a name that begins with a dot is matched only by a pattern that writes
// the dot. A pattern comes as the configuration wrote it: its backslashes
// are directory separators. The names it matches come from the disk, where
// a backslash is a character like any other.

#include <string>
#include <string_view>
#include <vector>

namespace fs {

/// Whether `path` holds "*", "?" or "[", the characters that make a pattern.
bool HoldsWildcard(std::string_view path);

enum class PatternResult { Matched, NoMatch, Failed };

/// One path a pattern matched, in two forms of the same length that differ
/// only before `below`: the pattern's directories in front of the first
/// wildcard (as written in `shown`, with "/" in `host`), then the names as
/// matched, joined by "/". "logs\*.log" gives "logs\a.log" and "logs/a.log";
/// a name "x\y.log" on the disk stays one name: "logs\x\y.log" and
/// "logs/x\y.log".
struct PatternMatch {
  std::string shown;
  std::string host;
  size_t below = 0;
};

/// Every path that names an entry (of any kind) matching `pattern`, sorted
/// byte by byte. Failed, with errno set, when a directory on the way could
/// not be read (one that is missing is no failure): `matches` then holds
/// what the others matched. `matches` is empty after NoMatch.
PatternResult ExpandPattern(std::string_view pattern, std::vector<PatternMatch>& matches);

}  // namespace fs
