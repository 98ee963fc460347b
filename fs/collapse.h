#pragma once
// Changing a file where it lies, for a file that another program keeps open
// and appends to: whole blocks taken off its front, bytes written at chosen
// offsets. Nothing here goes through a stream's buffer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fs/files.h"

namespace fs {

/// A regular file opened for reading and writing without O_APPEND, so that
/// a write lands at the offset asked for. Closed when it goes.
struct InPlaceFile : os::OwnedFd {};

/// Opens the regular file `name` of `directory` so, refusing a symbolic link
/// at the name and never blocking. False unless it opened and is `expected`.
bool OpenInPlace(const Directory& directory, const std::string& name, const FileId& expected,
                 InPlaceFile& file);

/// The file's size now, or -1 on failure.
int64_t SizeOf(const InPlaceFile& file);

/// The unit in which the file system of the open file `fd` takes blocks off
/// a file's front, or 0 when it is not one of `fileSystems` (statfs f_type
/// values), those the caller trusts to do so with appends going on.
int64_t CollapseUnit(int fd, std::span<const long> fileSystems);

/// The name of the file system that the open file `fd` lies on, for a
/// message ("tmpfs", "btrfs"); its magic number in hexadecimal where it is
/// not one of the common ones, "its file system" when that cannot be told.
std::string FileSystemName(int fd);

/// Takes the first `length` bytes (a multiple of CollapseUnit, less than the
/// size) off the file in one step: what followed them now starts the file,
/// and a writer appending meanwhile goes on at the new end. False on
/// failure, with errno set; the file is then unchanged.
bool CollapseFront(const InPlaceFile& file, int64_t length);

/// Takes the `length` bytes at `offset` (both multiples of CollapseUnit,
/// their end before the file's end) out of the file in one step: what
/// followed them moves up. False on failure, with errno set.
bool CollapseRange(const InPlaceFile& file, int64_t offset, int64_t length);

/// The first hole in the file at or after `from` that data follows: where
/// it starts, and where that data starts. False when there is none, or the
/// file system cannot tell.
bool FindHole(const InPlaceFile& file, int64_t from, int64_t& start, int64_t& end);

/// Writes all of `bytes` at `offset`, going on after short writes.
bool WriteAt(const InPlaceFile& file, std::string_view bytes, int64_t offset);

/// Puts the file's data, and what is needed to read it back, on the disk.
bool SyncData(const InPlaceFile& file);

}  // namespace fs
