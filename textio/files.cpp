/*
 * Works on directory entries through an open directory descriptor, so that later steps stay in the
 * same directory even if its path is renamed. A caller splits a path, opens the directory,
 * examines the entry and passes the identity it saw to an opener, which compares it with what it
 * really opened. Replacing a file runs through CreateExclusive, KeepOwnerAndMode, RenameEntry and
 * SyncDirectory. The same directory descriptor carries the lock that keeps cooperating processes
 * apart.
 */
#include "textio/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "textio/sys.h"

namespace textio {

std::string HostPath(std::string_view path) {
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

namespace {
// Both numbers are needed: an inode number is unique only within its device.
FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A descriptor opened here for a moment, closed when it goes.
struct OwnedDescriptor {
  int fd;
  ~OwnedDescriptor() {
    if (fd >= 0) SysClose(fd);
  }
};
}  // namespace

void SplitPath(std::string_view path, std::string& dir, std::string& name) {
  std::string host = HostPath(path);
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos) {
    dir.assign(1, '.');  // (not = ".": GCC 12 warns wrongly about overlap)
    name = std::move(host);
    return;
  }
  // The name is copied out before the resize cuts it off: "/var/log/x" has its last slash at 8,
  // giving "x" and "/var/log". "logs/" gives an empty name.
  name = host.substr(slash + 1);
  host.resize(slash == 0 ? 1 : slash);  // "/name" lies in "/"
  dir = std::move(host);
}

Directory::~Directory() {
  if (fd >= 0) SysClose(fd);  // closing also releases the lock
}

bool OpenDirectory(const std::string& dir, Directory& directory) {
  directory.fd = SysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

namespace {
// Looks at the entry itself, so a link is NotRegular whatever it points to. info is filled for
// these two kinds only; Missing and Error leave it as it was.
EntryKind ExamineAt(int dirFd, const std::string& name, FileInfo& info) {
  struct stat st;
  if (name.empty()) return EntryKind::Missing;
  if (SysFstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means a file stands where the path needs a directory, so the name cannot exist.
    // After other errors, such as EACCES, that is unknown.
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Error;
  }
  info.id = IdOf(st);
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::NotRegular;
}
}  // namespace

EntryKind Examine(const Directory& directory, const std::string& name, FileInfo& info) {
  return ExamineAt(directory.fd, name, info);
}

EntryKind ExaminePath(std::string_view path, FileInfo& info) {
  return ExamineAt(AT_FDCWD, HostPath(path), info);
}

Stream OpenRegularForReading(const Directory& directory, const std::string& name,
                             const FileInfo& expected) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open until a writer comes.
  const int fd =
      SysOpenat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Stream stream = AdoptDescriptor(fd, false);
  struct stat st;
  // Asks the descriptor, not the name: the name may have been given to another file since it was
  // examined.
  if (SysFstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(IdOf(st) == expected.id)) {
    errno = EINVAL;
    return nullptr;
  }
  return stream;
}

Stream OpenRegularForAppending(const Directory& directory, const std::string& name,
                               const FileId& expected) {
  // O_APPEND puts every write at the current end, even while other processes append. A FIFO
  // without a reader fails here at once.
  const int fd = SysOpenat(directory.fd, name.c_str(),
                           O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Stream stream = AdoptDescriptor(fd, true);
  struct stat st;
  if (SysFstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(IdOf(st) == expected)) {
    errno = EINVAL;
    return nullptr;
  }
  return stream;
}

bool IdOfStream(const TextStream& stream, FileId& id) {
  struct stat st;
  if (SysFstat(Descriptor(stream), &st) != 0) return false;
  id = IdOf(st);
  return true;
}

bool IdOfEntry(const Directory& directory, const std::string& name, FileId& id) {
  struct stat st;
  // Follows links, unlike Examine: for a link this is the identity of its target.
  if (SysFstatat(directory.fd, name.c_str(), &st, 0) != 0) return false;
  id = IdOf(st);
  return true;
}

// Waits as long as another holder has the lock; a signal only restarts the wait.
bool LockDirectory(Directory& directory) {
  for (;;) {
    if (SysFlock(directory.fd, LOCK_EX) == 0) {
      directory.locked = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

void UnlockDirectory(Directory& directory) {
  if (directory.locked) SysFlock(directory.fd, LOCK_UN);
  directory.locked = false;
}

bool RemoveEntry(const Directory& directory, const std::string& name) {
  // An entry already gone counts as removed.
  return SysUnlinkat(directory.fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

Stream CreateExclusive(const Directory& directory, const std::string& name) {
  // O_EXCL fails on any existing name, even a dangling link. Mode 0600 keeps others out until
  // KeepOwnerAndMode sets the final mode.
  const int fd = SysOpenat(directory.fd, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  Stream stream = AdoptDescriptor(fd, true);
  StartWritebackAsWritten(*stream);
  return stream;
}

bool KeepOwnerAndMode(const TextStream& stream, const FileInfo& like) {
  // The owner first: changing it may clear bits that the mode then sets.
  const int fd = Descriptor(stream);
  // The mask drops the file type and the set-id and sticky bits: 0100640 becomes 0640.
  return SysFchown(fd, like.owner, like.group) == 0 && SysFchmod(fd, like.mode & 0777) == 0;
}

bool RenameEntry(const Directory& fromDir, const std::string& from, const Directory& toDir,
                 const std::string& to) {
  return SysRenameat(fromDir.fd, from.c_str(), toDir.fd, to.c_str()) == 0;
}

// A rename may be lost in a crash until the directory itself is synced.
bool SyncDirectory(const Directory& directory) { return SysFsync(directory.fd) == 0; }

bool DropCachedPages(const Directory& directory, const std::string& name, const FileId& expected,
                     int64_t keepLast) {
  const OwnedDescriptor file{
      SysOpenat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (file.fd < 0 || SysFstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !(IdOf(st) == expected)) {
    return false;
  }
  // Whole pages only: the page that holds the first kept byte stays.
  const int64_t page = 4096;
  // With size 10000 and keepLast 3000, 7000 / 4096 is 1, so 4096 bytes are dropped.
  const int64_t drop = (static_cast<int64_t>(st.st_size) - keepLast) / page * page;
  // The test for zero is needed: a length of 0 would tell the kernel "to the end of the file" and
  // drop the part to keep.
  return drop <= 0 || SysFadvise(file.fd, 0, drop, POSIX_FADV_DONTNEED) == 0;
}

bool ChangeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

}  // namespace textio
