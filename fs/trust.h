#pragma once
// Files a run takes its orders from (its configuration): read only when
// nobody but root and the user running the program could have written them,
// nor changed the way to them.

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
  OthersCanWrite,  // someone else could have written it, put it there, or changed the way to it
};

/// Opens `path` (backslashes counting as "/") for reading, never blocking,
/// when it can be trusted: a regular file of at most `maxBytes` bytes,
/// owned by root or by the user running this, not writable by its group
/// or others, whose directory is owned by one of those two and may be
/// written by nobody else, or is sticky (where nobody else may replace the
/// file). The way there must be as sure, step by step from the current
/// directory (or "/"): every directory on it such a directory, and in a
/// sticky one that others may write, the entry itself (a link too) owned by
/// root or this user. A link on the way is read and walked the same way,
/// never followed by the kernel; the directory a link at the name leads to
/// must be such a directory too. Null either when it cannot be opened
/// (`distrust` None, errno from the failed call) or when it is not trusted
/// (`distrust` says which way, `why` in words).
textio::Stream OpenTrustedForReading(std::string_view path, int64_t maxBytes, Distrust& distrust,
                                     std::string& why);

/// Makes the directory `path` (a path of this system) the current one,
/// walked as OpenTrustedForReading walks the way to a file: every step
/// first looked at, none through a directory someone else could have
/// changed. False on failure: with `why` in words (errno EPERM) when a step
/// is not trusted, else with errno from the failed call and `why` empty.
bool ChangeDirectoryTrusted(const std::string& path, std::string& why);

}  // namespace fs
