#pragma once
// File-system calls by path. Paths come as the configuration wrote them: a
// backslash is a directory separator there and becomes "/" here; a drive
// prefix such as "D:" means nothing on this system and stays in the name.

#include <cstdint>
#include <string>
#include <string_view>

#include "textio/textstream.h"

namespace textio {

/// The path as this system takes it: every backslash turned into "/".
std::string HostPath(std::string_view path);

/// Deletes the file. False on failure, with errno set.
bool RemoveFile(std::string_view path);

/// Renames `from` to `to` in one step, replacing `to` when it exists. False
/// on failure, with errno set.
bool RenameFile(std::string_view from, std::string_view to);

/// What tells two names of one file apart from two files.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// The file that `path` names, following links. False when there is none.
bool IdOfPath(std::string_view path, FileId& id);

/// The file that an open stream reads or writes. False on failure.
bool IdOfStream(const TextStream& stream, FileId& id);

}  // namespace textio
