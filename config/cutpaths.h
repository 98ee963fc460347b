#pragma once
// What the path of a Cut line stands for: one file, or every file a pattern
// matches at the moment the entry's turn comes.

#include <string>
#include <string_view>
#include <vector>

namespace config {

enum class CutPathKind { Literal, Pattern, NoMatch };

/// Fills `paths` with what the Cut path `path` stands for, each to be cut
/// as if it had a Cut line of its own with the entry's limit:
///
///   path                                   kind      paths
///   names an existing entry (of any kind), Literal   `path` itself
///     or holds none of "*", "?", "["
///   a pattern that matches something       Pattern   every regular file it
///                                                    matches, sorted, named
///                                                    by the pattern's
///                                                    directories as written
///                                                    (may be empty)
///   a pattern that matches nothing, or     NoMatch   `path` itself, which
///     cannot be expanded                             names nothing, so it
///                                                    is reported missing
///
/// A pattern never yields a file named `tempName` (the cutter's temporary
/// file) nor the activity log, which is cut by its own limit at the end.
CutPathKind ExpandCutPath(const std::string& path, std::string_view tempName,
                          std::vector<std::string>& paths);

}  // namespace config
