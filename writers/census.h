#pragma once
// Who has a file open for writing, found the way the kernel shows it in
// /proc: every descriptor of every process whose target is the file, with
// the flags it was opened with, and every shared mapping of the file. A
// lease only tells that somebody writes; this tells how.

#include <string_view>

#include "fs/files.h"

namespace writers {

/// What a look at every process found for one file.
struct WriterCensus {
  int appending = 0;     // descriptors open for writing with O_APPEND
  int notAppending = 0;  // descriptors for writing without it, shared mappings
  /// False when some process could not be looked at, or processes may exist
  /// that this process cannot see at all: the counts above are then a floor.
  /// Processes of a pid namespace above this one's are never seen.
  bool complete = true;
};

/// Looks at every process, this one included, for descriptors and shared
/// mappings of the file `file`. `skipFd`, when not -1, is a descriptor of
/// this process that is left out (the caller's own handle on the file).
WriterCensus CountWriters(const fs::FileId& file, int skipFd = -1);

/// The open flags in the text of a /proc/<pid>/fdinfo/<n> file ("flags:"
/// followed by octal digits). False when there is no such line.
bool FlagsFromFdinfo(std::string_view fdinfo, int& flags);

/// Whether one line of a /proc/<pid>/maps file is a shared mapping of
/// `file`. Any shared mapping counts, writable or not: from this line alone
/// a read-only one cannot be told from one that may be made writable.
bool MapsLineSharesFile(std::string_view line, const fs::FileId& file);

}  // namespace writers
