#pragma once
// Files a run takes its orders from (its configuration): read only when
// nobody but root and the user running the program could have written them.

#include <cstdint>
#include <string>
#include <string_view>

#include "textio/textstream.h"

namespace fs {

/// What keeps a file from being trusted.
enum class Distrust : uint8_t {
  None,            // trusted, or it could not be opened at all
  NotRegular,      // a FIFO, a device, a directory, ...
  TooLarge,        // over the bound
  OthersCanWrite,  // someone else could have written it, or put it there
};

/// Opens `path` (backslashes counting as "/") for reading, never blocking,
/// when it can be trusted: a regular file of at most `maxBytes` bytes,
/// owned by root or by the user running this, not writable by its group
/// or others, whose directory is owned by one of those two and may be
/// written by nobody else, or is sticky (where nobody else may replace the
/// file). A link at the name is followed, and then the directory the file
/// really lies in must be such a directory too. Null either when it cannot
/// be opened (`distrust` None, errno from the failed call) or when it is not
/// trusted (`distrust` says which way, `why` in words).
textio::Stream OpenTrustedForReading(std::string_view path, int64_t maxBytes, Distrust& distrust,
                                     std::string& why);

}  // namespace fs
