#pragma once
// What the path of a Cut line stands for: one file, or every file a pattern
// matches at the moment the entry's turn comes.

#include <string>
#include <string_view>
#include <vector>

#include "fs/files.h"

namespace config {

enum class CutPathKind { Literal, Pattern, NoMatch, Unreadable };

/// Fills `files` with what the Cut path `path` stands for, each to be cut
/// as if it had a Cut line of its own with the entry's limit:
///
///   path                                   kind      files
///   names an existing entry (of any kind), Literal   `path` itself
///     or holds none of "*", "?", "["
///   a pattern that matches something       Pattern   every regular file it
///                                                    matches, sorted, shown
///                                                    by the pattern's
///                                                    directories as written
///                                                    (may be empty)
///   a pattern that matches nothing         NoMatch   `path` itself, which
///                                                    names nothing, so it
///                                                    is reported missing
///   a pattern that cannot be expanded:     Unreadable  as for Pattern; or
///     a directory on its way cannot be               `path` itself when
///     read (`readError` tells why)                   nothing matched
///
/// A matched file is found by its names as they are on the disk (a
/// backslash in one is no separator) and carries the directory it was found
/// in, below the pattern's own directory. A pattern never yields a file
/// named `tempName` (the cutter's temporary file) nor the activity log,
/// which is cut by its own limit at the end; nor a name with a control
/// character (a byte below 0x20, or 0x7F; a C1 code point U+0080 to U+009F
/// in UTF-8, or a byte 0x80 to 0x9F outside UTF-8) or a double quote, which
/// would break or forge the lines that show it: with `told`, each of those
/// gets there the line that would say so on standard error, to be told at
/// the entry's turn. Nor a match with "." or ".." among the names after the
/// pattern's directory.
CutPathKind ExpandCutPath(const std::string& path, std::string_view tempName,
                          std::vector<fs::FilePath>& files,
                          std::vector<std::string>* told = nullptr, int* readError = nullptr);

/// `name` with each control character (as ExpandCutPath counts them) shown
/// as "\xHH", a C1 code point in UTF-8 byte by byte, and with `quotes` each
/// double quote too: what a line may show of a name read from the disk.
/// Other bytes, UTF-8 or not, are kept.
std::string VisibleName(std::string_view name, bool quotes = false);

}  // namespace config
