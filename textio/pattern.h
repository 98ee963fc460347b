#pragma once
// Path-name patterns, expanded by the system's glob as a shell would expand
// them: "*", "?" and "[...]" only (no backslash escapes, no braces, no "~"),
// and a name that begins with a dot is matched only by a pattern that writes
// the dot. Paths come as the configuration wrote them: backslashes are
// directory separators.

#include <string>
#include <string_view>
#include <vector>

namespace textio {

/// Whether `path` holds "*", "?" or "[", the characters that make a pattern.
bool HoldsWildcard(std::string_view path);

enum class PatternResult { Matched, NoMatch, Failed };

/// Every path that names an entry (of any kind) matching `pattern`, sorted
/// byte by byte. The directories in front of the first wildcard are given
/// as `pattern` writes them, the rest as matched: "logs\*.log" gives
/// "logs\a.log". `paths` is empty unless the result is Matched.
PatternResult ExpandPattern(std::string_view pattern, std::vector<std::string>& paths);

}  // namespace textio
