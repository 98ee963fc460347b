#pragma once
// Who has a file open for writing, found the way the kernel shows it in
// /proc: every descriptor table of every process (a thread may have one of
// its own) with the descriptors whose target is the file and the flags they
// were opened with, and every shared mapping of the file that may write. A
// lease only tells that somebody writes; this tells how.
//
// A descriptor's target is told by what /proc says of the descriptor itself
// (its fdinfo gives the mount and the inode, mountinfo the mount's device),
// never by a look at the file system it lies on: a file system that some
// user controls (FUSE) can neither hide the file nor stall the look.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/files.h"

namespace writers {

/// What a look at every process found for one file.
struct WriterCensus {
  int appending = 0;     // descriptors open for writing with O_APPEND
  int notAppending = 0;  // descriptors for writing without it, shared mappings that may write
  /// False when some process could not be looked at, processes may exist
  /// that this process cannot see at all, or the look ran out of time: the
  /// counts above are then a floor. Processes of a pid namespace above this
  /// one's are never seen.
  bool complete = true;
  /// In plain words, the writers without O_APPEND (pid and command name, a
  /// few of them) and why the look is not complete, "; " between them;
  /// empty when neither.
  std::string why = {};
};

/// How one look goes.
struct LookOptions {
  /// A descriptor of the file in this process, which tells how /proc names
  /// the file (some file systems give stat another device or inode than
  /// /proc shows); -1: as stat gives `file`.
  int ownFd = -1;
  /// A descriptor of this process that is left out (the caller's own
  /// handle on the file); -1: none.
  int skipFd = -1;
  /// Stop at the first writer without O_APPEND or the first process that
  /// cannot be looked at: all the caller needs to know is whether there is
  /// one.
  bool untilOne = false;
  /// Past this the look gives up, incomplete.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

/// Looks at every process, this one included, for descriptors and shared
/// mappings of the file `file`.
WriterCensus CountWriters(const fs::FileId& file, const LookOptions& options);

/// One look at every process for several files at once, each named as
/// stat gives it (no descriptor of them tells /proc's name for them): what
/// it found of each, in their order. With `untilOne` it stops once each
/// has a writer without O_APPEND or is incomplete; `ownFd` and `skipFd`
/// are for one file only.
std::vector<WriterCensus> CountWritersOfEach(const std::vector<fs::FileId>& files,
                                             const LookOptions& options);

/// Whether /proc names the file this process's descriptor `fd` has open
/// as stat names it (`file`): a look for it by those ids then finds its
/// descriptors. Not on every file system (a btrfs subvolume, say).
bool ProcNamesAsStat(int fd, const fs::FileId& file);

/// The same with only `skipFd` left out.
WriterCensus CountWriters(const fs::FileId& file, int skipFd = -1);

/// What a /proc/<pid>/fdinfo/<n> file tells of a descriptor.
struct FdInfo {
  int flags = 0;       // the open flags ("flags:", octal)
  uint64_t mount = 0;  // the mount's id ("mnt_id:")
  uint64_t inode = 0;  // the target's inode ("ino:")
  bool hasMount = false;
  bool hasInode = false;
};

/// Reads `fdinfo`'s text. False when there is no flags line.
bool ParseFdinfo(std::string_view fdinfo, FdInfo& info);

/// The open flags in the text of a /proc/<pid>/fdinfo/<n> file ("flags:"
/// followed by octal digits). False when there is no such line.
bool FlagsFromFdinfo(std::string_view fdinfo, int& flags);

/// The mount id and device of one line of a /proc/<pid>/mountinfo file
/// ("36 35 98:0 /mnt1 /mnt2 ..."; the device as makedev gives it). False
/// when the line is not one.
bool ParseMountinfoLine(std::string_view line, uint64_t& mount, uint64_t& device);

/// Whether one line of a /proc/<pid>/maps file is a shared mapping of
/// `file`, writable or not.
bool MapsLineSharesFile(std::string_view line, const fs::FileId& file);

/// Whether a "VmFlags:" line of /proc/<pid>/smaps allows writing ("mw":
/// the mapping may be made writable). A shared mapping without it can never
/// write to its file.
bool VmFlagsMayWrite(std::string_view line);

}  // namespace writers
