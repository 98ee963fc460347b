#pragma once
// File-system calls: a path split into its directory, held open, and names
// in it, so that a cut does every step in one directory. Paths come as the
// configuration wrote them: a backslash is a directory separator there and
// becomes "/" here; a drive prefix such as "D:" means nothing on this system
// and stays in the name.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/calls.h"
#include "textio/textstream.h"

namespace fs {

/// What tells two names of one file apart from two files.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// Splits a path (backslashes counting as "/") into the directory that
/// holds its last name, "." when it names none, and that name.
void SplitPath(std::string_view path, std::string& dir, std::string& name);

/// The same for a path of this system, where only "/" separates: a
/// backslash in it belongs to a name read from the disk.
void SplitHostPath(std::string_view path, std::string& dir, std::string& name);

/// A file to act on, by the two forms of its path: as the console and the
/// activity log show it, and as this system takes it. A path the
/// configuration wrote has its backslashes turned into "/"; a name a
/// pattern matched on the disk is taken as it is, backslashes and all.
struct FilePath {
  std::string shown;
  std::string host;
  /// Found by a pattern in the directory `directory`: the file is acted on
  /// only in that directory.
  bool found = false;
  FileId directory;
};

/// The path the configuration wrote, as a FilePath.
FilePath WrittenPath(std::string_view path);

/// A directory held open, so that every step on the names in it happens in
/// this directory even if its path is renamed or replaced meanwhile. Closed
/// when it goes.
struct Directory : os::OwnedFd {};

/// Opens the directory at `dir` (as SplitPath gives it), one name at a time.
/// A symbolic link on the way that a user other than root could have put
/// there (its directory is that user's, or its group or everyone may write
/// it) is followed only into a directory owned by the link's owner, who
/// must be one of those who may write there; otherwise the open fails, as it
/// does on a loop of links. False on failure.
bool OpenDirectory(const std::string& dir, Directory& directory);

/// Opens the directory `names` below `base`: names joined by "/", each
/// looked up in the one before it (never "." or ".."), a link among them
/// followed as OpenDirectory follows one. False on failure.
bool OpenDirectoryBelow(const Directory& base, std::string_view names, Directory& directory);

/// A step a walk is about to take: from the directory `dir`, whose path as
/// walked is `dirShown` ("." for the current one), to its entry `name`,
/// which is `entry` (looked at without following a link there).
struct Step {
  const struct stat& dir;
  const std::string& dirShown;
  const std::string& name;
  const struct stat& entry;
};

/// Whether a walk may take a step; false stops it.
using StepCheck = std::function<bool(const Step&)>;

/// Walks the directory path `path` from the directory `start` (AT_FDCWD:
/// the current one; "/" when `path` is absolute), whose path is `shown`, as
/// OpenDirectory walks, and shows `check` every step first, those through
/// the links on the way too. A descriptor (O_PATH) of the directory reached;
/// -1 on failure with errno set: EPERM when `check` stopped it, EAGAIN when
/// a directory was replaced between the look and the step into it.
os::OwnedFd WalkToDirectory(int start, std::string_view path, const StepCheck& check,
                            const std::string& shown);

/// The directory that `directory` holds open. False on failure.
bool IdOfDirectory(const Directory& directory, FileId& id);

/// What a name in a directory is, looked at without following a link there.
struct FileInfo {
  FileId id;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;  // its hard links
  int64_t size = 0;   // in bytes, when looked at
};

enum class EntryKind { Regular, Missing, NotRegular, Error };

/// Looks at `name` without opening it and without following a symbolic
/// link at the name itself.
EntryKind Examine(const Directory& directory, const std::string& name, FileInfo& info);

/// Reads up to `size` bytes from the start of the open file `fd` into
/// `buf`, without moving its offset. The count read (less at the end of a
/// short file), -1 on failure with errno set.
long ReadStart(int fd, char* buf, size_t size);

/// The same for a whole path, counted from the current directory when
/// relative: only a link at the last name is not followed.
EntryKind ExaminePath(std::string_view path, FileInfo& info);

/// The same for a FilePath, by its path on this system.
EntryKind ExamineFile(const FilePath& file, FileInfo& info);

/// The one way a file that should be a regular file is opened: `name` in
/// the directory `dirfd` (AT_FDCWD: the current one) with `flags` and
/// `mode`, never through a symbolic link at the name and never blocking (on
/// a FIFO, say), then checked after the open, since something else may have
/// taken the name meanwhile: a regular file and, when `expected` is given,
/// that file. Its descriptor, with `st` filled, or -1 with errno set (EINVAL
/// when what was opened is anything else, the fstat's error when that
/// failed).
int OpenRegularAt(int dirfd, const std::string& name, int flags, const FileId* expected,
                  struct stat& st, mode_t mode = 0);

/// Opens the regular file `name` for reading, refusing a symbolic link at
/// the name and never blocking; null unless the opened file is still the
/// regular file `expected` describes.
textio::Stream OpenRegularForReading(const Directory& directory, const std::string& name,
                                     const FileInfo& expected);

/// Opens the regular file `name` for appending, refusing a symbolic link at
/// the name; null unless the opened file is `expected`.
textio::Stream OpenRegularForAppending(const Directory& directory, const std::string& name,
                                       const FileId& expected);

/// Opens the file for appending, creating it when missing, as
/// AdoptForAppending appends. Only a regular file is opened, never through a
/// symbolic link at `path` itself, and the open never blocks (on a FIFO,
/// say). A file with a second hard link is not opened either. Null on
/// failure, with errno set.
textio::Stream OpenForAppending(std::string_view path);

/// OpenForAppending of the name `name` in the directory `dirfd`.
textio::Stream OpenForAppendingAt(int dirfd, const std::string& name);

/// OpenForAppending, the directories on the way walked as OpenDirectory
/// walks them.
textio::Stream OpenForAppendingGuarded(std::string_view path);

/// Gives the file of `to` the POSIX access ACL and the security label of
/// the file of `from`, and takes from it an ACL that `from` lacks (one
/// inherited from its directory, say). False when that cannot be done.
bool KeepAclAndLabel(const textio::TextStream& from, const textio::TextStream& to);

/// The file that an open stream reads or writes. False on failure.
bool IdOfStream(const textio::TextStream& stream, FileId& id);

/// The file `name` names, following links. False when there is none.
bool IdOfEntry(const Directory& directory, const std::string& name, FileId& id);

/// Removes the name (never what a link there points to). True also when
/// there was none.
bool RemoveEntry(const Directory& directory, const std::string& name);

/// Removes every name that the file `id` has in `directory` (one a rename
/// gave it there, say), looked for by its inode. How many names it removed,
/// or -1 when the directory could not be read to its end.
int RemoveNamesOf(const Directory& directory, const FileId& id);

/// Creates `name`, which must not exist (not even as a link), for writing,
/// readable and writable by its owner only, with writeback as it goes
/// (StartWritebackAsWritten). Null on failure.
textio::Stream CreateExclusive(const Directory& directory, const std::string& name);

/// Creates a file in `directory` that has no name yet (O_TMPFILE), as
/// CreateExclusive would; a crash before NameUnnamed leaves nothing behind.
/// Null where the file system, or a missing /proc, does not allow it.
/// `handle` gets a second descriptor of the file (O_PATH), which outlives
/// the stream's close.
textio::Stream CreateUnnamed(const Directory& directory, os::OwnedFd& handle);

/// An unnamed file in `directory`, open for reading and writing, that is
/// never linked and goes with its last descriptor: a dry run's scratch
/// copy. Its descriptor, or -1 with errno set.
os::OwnedFd CreateScratch(const Directory& directory);

/// A descriptor for reading only on the file `fd` is open on (an unnamed
/// one too), through /proc; -1 with errno set.
os::OwnedFd ReopenForReading(int fd);

/// Gives the file that `handle` (from CreateUnnamed) refers to the name
/// `name` in `directory`; fails with EEXIST when something has that name.
bool NameUnnamed(int handle, const Directory& directory, const std::string& name);

/// Gives the file of `stream` the owner and group of `like`, leaving its
/// permission bits to KeepMode: a change of owner may clear bits that the
/// mode then sets. False on failure.
bool KeepOwner(const textio::TextStream& stream, const FileInfo& like);

/// Gives the file of `stream` the permission bits of `like`. False on
/// failure.
bool KeepMode(const textio::TextStream& stream, const FileInfo& like);

/// Whether KeepOwnerAndMode could give a file this process creates the
/// owner and group of `like`: with CAP_CHOWN in effect, or where `like` is
/// this process's own and its group one of this process's groups. Only
/// asks; false where the rights cannot be read.
bool MayGiveOwner(const FileInfo& like);

/// Renames `from` to `to` in one step, replacing `to`. False on failure.
bool RenameEntry(const Directory& fromDir, const std::string& from, const Directory& toDir,
                 const std::string& to);

/// Puts the directory's entries (a rename, say) on the disk.
bool SyncDirectory(const Directory& directory);

/// Asks the system to drop from its page cache what it holds of the file
/// `name`, when that is still the regular file `expected`, except the pages
/// of its last `keepLast` bytes. For data already on the disk that nobody is
/// likely to read soon; nothing is lost when it fails, it only says so.
bool DropCachedPages(const Directory& directory, const std::string& name, const FileId& expected,
                     int64_t keepLast);

/// What a process's right to read a file rests on, read once: whether
/// every permission to read is its own by its capabilities
/// (CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in effect), and its user.
struct ReadRights {
  bool readsAny = false;
  uid_t user = 0;
};
ReadRights OwnReadRights();

/// Whether this process may open the regular file `name` in `directory`,
/// which `info` describes as Examine saw it, for reading: where `rights` or
/// the owner bits of a file of its own tell, by them; otherwise by the
/// system's access check. Nothing is opened.
bool MayRead(const Directory& directory, const std::string& name, const FileInfo& info,
             const ReadRights& rights);

/// Whether this process may create a name in `directory`, as far as can be
/// told without creating one: write and search permission there, on a file
/// system that is not read-only. False with errno set when it may not.
bool MayCreateIn(const Directory& directory);

/// Whether a name in `directory` may be renamed and removed, as far as its
/// inode flags tell: not in an append-only or immutable directory (chattr
/// +a, +i), where a copy could be created but never take the file's name
/// nor go again. False with errno EPERM when it may not; true where the
/// file system keeps no such flags.
bool MayReplaceIn(const Directory& directory);

/// Makes the directory that `fd` holds (O_PATH will do) the current one.
/// False on failure, with errno set.
bool ChangeDirectory(int fd);

/// The current directory's path, or "." when it cannot be had.
std::string CurrentDirectory();

}  // namespace fs
