#include "fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "os/calls.h"

namespace fs {

namespace {
FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

FilePath WrittenPath(std::string_view path) {
  return {std::string(path), textio::HostPath(path), false, {}};
}

void SplitPath(std::string_view path, std::string& dir, std::string& name) {
  SplitHostPath(textio::HostPath(path), dir, name);
}

void SplitHostPath(std::string_view path, std::string& dir, std::string& name) {
  std::string host(path);
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos) {
    dir.assign(1, '.');  // (not = ".": GCC 12 warns wrongly about overlap)
    name = std::move(host);
    return;
  }
  name = host.substr(slash + 1);
  host.resize(slash == 0 ? 1 : slash);  // "/name" lies in "/"
  dir = std::move(host);
}

namespace {

// More links than this on one path is a loop, as the kernel counts it.
constexpr int kMaxLinks = 40;

// Whether a user other than root could have put an entry into the
// directory: its owner is such a user, or its group or everyone may write.
bool WritableByOthersThanRoot(const struct stat& dir) {
  return dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A link in `dir` may lead where whoever could have planted it reaches
// anyway: into a directory of the link's own owner, who is the one user
// that may write `dir`, or one of those who may write it when its group
// or everyone may.
bool MayFollow(const struct stat& dir, const struct stat& link, const struct stat& reached) {
  if (!WritableByOthersThanRoot(dir)) return true;
  const bool sharedDir = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return link.st_uid != 0 && reached.st_uid == link.st_uid &&
         (sharedDir || dir.st_uid == link.st_uid);
}

int OpenPathDescriptor(int dirfd, const char* name) {
  return os::SysOpenat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// `name` in the directory whose path is `dir`, as a walk names it.
std::string Joined(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// Walks `path` from the directory `start`, one name at a time, so that the
// kernel follows no link of its own accord; each link met is read and walked
// the same way, and followed only as MayFollow allows. With a `check`, every
// step is shown to it before it is taken (`shown` being the path of `start`),
// and the directory stepped into must be the entry it was shown. Returns a
// descriptor of the directory reached, -1 with errno set on failure.
int WalkDirectories(int start, std::string_view path, int& linksLeft, const StepCheck* check,
                    std::string shown) {
  const bool absolute = path.substr(0, 1) == "/";
  os::OwnedFd at(OpenPathDescriptor(absolute ? AT_FDCWD : start, absolute ? "/" : "."));
  if (at.fd < 0) return -1;
  if (absolute) shown.assign(1, '/');
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(begin, end - begin));
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    struct stat entry, dir;
    if (os::SysFstatat(at.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (check != nullptr) {
      if (os::SysFstat(at.fd, &dir) != 0) return -1;
      if (!(*check)({dir, shown, name, entry})) {
        errno = EPERM;
        return -1;
      }
    }
    const std::string next = Joined(shown, name);
    if (!S_ISLNK(entry.st_mode)) {
      os::OwnedFd reached(OpenPathDescriptor(at.fd, name.c_str()));
      if (reached.fd < 0) return -1;
      struct stat there;
      if (check != nullptr &&
          (os::SysFstat(reached.fd, &there) != 0 || !(IdOf(there) == IdOf(entry)))) {
        errno = EAGAIN;  // replaced between the look and the open
        return -1;
      }
      std::swap(at.fd, reached.fd);
      shown = next;
      continue;
    }
    if (--linksLeft < 0) {
      errno = ELOOP;
      return -1;
    }
    char target[4096];
    const ssize_t length = os::SysReadlinkat(at.fd, name.c_str(), target, sizeof target);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    os::OwnedFd reached(WalkDirectories(
        at.fd, std::string_view(target, static_cast<size_t>(length)), linksLeft, check, shown));
    if (reached.fd < 0) return -1;
    struct stat there;
    if (os::SysFstat(at.fd, &dir) != 0 || os::SysFstat(reached.fd, &there) != 0) return -1;
    if (!MayFollow(dir, entry, there)) {
      errno = EACCES;
      return -1;
    }
    std::swap(at.fd, reached.fd);
    shown = next;
  }
  return at.Release();
}

}  // namespace

bool OpenDirectory(const std::string& dir, Directory& directory) {
  // A path without links is opened in one call; the walk by hand is for
  // paths with links, and kernels or sandboxes without this call.
  directory.fd = os::SysOpenat2(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                RESOLVE_NO_SYMLINKS);
  if (directory.fd >= 0) return true;
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return false;
  int linksLeft = kMaxLinks;
  const os::OwnedFd reached(WalkDirectories(AT_FDCWD, dir, linksLeft, nullptr, "."));
  if (reached.fd < 0) return false;
  directory.fd = os::SysOpenat(reached.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

bool OpenDirectoryBelow(const Directory& base, std::string_view names, Directory& directory) {
  // Below means below: no way up, and no way back to the root.
  if (names.substr(0, 1) == "/") {
    errno = EACCES;
    return false;
  }
  for (size_t begin = 0; begin <= names.size();) {
    size_t end = names.find('/', begin);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = names.substr(begin, end - begin);
    if (name == "." || name == "..") {
      errno = EACCES;
      return false;
    }
    begin = end + 1;
  }
  int linksLeft = kMaxLinks;
  const os::OwnedFd reached(WalkDirectories(base.fd, names, linksLeft, nullptr, "."));
  if (reached.fd < 0) return false;
  directory.fd = os::SysOpenat(reached.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

os::OwnedFd WalkToDirectory(int start, std::string_view path, const StepCheck& check,
                            const std::string& shown) {
  int linksLeft = kMaxLinks;
  return os::OwnedFd(WalkDirectories(start, path, linksLeft, &check, shown));
}

bool IdOfDirectory(const Directory& directory, FileId& id) {
  struct stat st;
  if (os::SysFstat(directory.fd, &st) != 0) return false;
  id = IdOf(st);
  return true;
}

textio::Stream OpenForAppending(std::string_view path) {
  return OpenForAppendingAt(AT_FDCWD, textio::HostPath(path));
}

textio::Stream OpenForAppendingAt(int dirfd, const std::string& name) {
  // Look before opening: a symbolic link, a FIFO or a device at the path is
  // not a log to append to.
  struct stat st;
  if (os::SysFstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  // Read access as well, to look at the last byte.
  const int fd = OpenRegularAt(dirfd, name, O_RDWR | O_APPEND | O_CREAT, nullptr, st, 0666);
  if (fd < 0) return nullptr;
  // A second name of the file lies elsewhere, maybe where someone else
  // reads: lines appended here would land there too.
  if (st.st_nlink > 1) {
    os::SysClose(fd);
    errno = EINVAL;
    return nullptr;
  }
  return textio::AdoptForAppending(fd);
}

textio::Stream OpenForAppendingGuarded(std::string_view path) {
  std::string dirName, name;
  SplitPath(path, dirName, name);
  Directory dir;
  if (name.empty() || !OpenDirectory(dirName, dir)) return nullptr;
  return OpenForAppendingAt(dir.fd, name);
}

namespace {

// The ACL of a file and its label under a security module: besides owner
// and mode, what decides who may read and write it.
constexpr const char* kAclAttribute = "system.posix_acl_access";
constexpr const char* kLabelAttribute = "security.selinux";
// The largest value an extended attribute may have.
constexpr size_t kAttributeCells = 65536;

// (ENOTSUP is EOPNOTSUPP on Linux.)
bool NoSuchAttribute(int err) { return err == ENODATA || err == EOPNOTSUPP; }

// Makes `attribute` of `to` what it is on `from`: the same value, or none.
// A label cannot be taken away, only replaced; one `from` lacks is left.
bool KeepAttribute(int from, int to, const char* attribute, bool removable) {
  static char wanted[kAttributeCells];
  static char present[kAttributeCells];
  const ssize_t length = os::SysFgetxattr(from, attribute, wanted, sizeof wanted);
  if (length < 0) {
    if (!NoSuchAttribute(errno)) return false;
    return !removable || os::SysFremovexattr(to, attribute) == 0 || NoSuchAttribute(errno);
  }
  // Already the same (a label the directory gives every new file, say):
  // nothing to set, which a user without the right to set it needs.
  const ssize_t now = os::SysFgetxattr(to, attribute, present, sizeof present);
  if (now == length && std::equal(wanted, wanted + length, present)) return true;
  return os::SysFsetxattr(to, attribute, wanted, static_cast<size_t>(length), 0) == 0;
}

}  // namespace

bool KeepAclAndLabel(const textio::TextStream& from, const textio::TextStream& to) {
  const int in = textio::Descriptor(from);
  const int out = textio::Descriptor(to);
  return KeepAttribute(in, out, kAclAttribute, true) &&
         KeepAttribute(in, out, kLabelAttribute, false);
}

namespace {
EntryKind ExamineAt(int dirFd, const std::string& name, FileInfo& info) {
  struct stat st;
  if (name.empty()) return EntryKind::Missing;
  if (os::SysFstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Error;
  }
  info.id = IdOf(st);
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.links = st.st_nlink;
  info.size = static_cast<int64_t>(st.st_size);
  return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::NotRegular;
}
}  // namespace

long ReadStart(int fd, char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = os::SysPread(fd, buf + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

EntryKind Examine(const Directory& directory, const std::string& name, FileInfo& info) {
  return ExamineAt(directory.fd, name, info);
}

EntryKind ExaminePath(std::string_view path, FileInfo& info) {
  return ExamineAt(AT_FDCWD, textio::HostPath(path), info);
}

EntryKind ExamineFile(const FilePath& file, FileInfo& info) {
  return ExamineAt(AT_FDCWD, file.host, info);
}

int OpenRegularAt(int dirfd, const std::string& name, int flags, const FileId* expected,
                  struct stat& st, mode_t mode) {
  const int fd =
      os::SysOpenat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const bool looked = os::SysFstat(fd, &st) == 0;
  if (looked && S_ISREG(st.st_mode) && (expected == nullptr || IdOf(st) == *expected)) return fd;
  const int err = looked ? EINVAL : errno;
  os::SysClose(fd);
  errno = err;
  return -1;
}

textio::Stream OpenRegularForReading(const Directory& directory, const std::string& name,
                                     const FileInfo& expected) {
  struct stat st;
  const int fd = OpenRegularAt(directory.fd, name, O_RDONLY, &expected.id, st);
  return fd < 0 ? nullptr : textio::AdoptDescriptor(fd, false);
}

textio::Stream OpenRegularForAppending(const Directory& directory, const std::string& name,
                                       const FileId& expected) {
  struct stat st;
  const int fd = OpenRegularAt(directory.fd, name, O_WRONLY | O_APPEND, &expected, st);
  return fd < 0 ? nullptr : textio::AdoptDescriptor(fd, true);
}

bool IdOfStream(const textio::TextStream& stream, FileId& id) {
  struct stat st;
  if (os::SysFstat(textio::Descriptor(stream), &st) != 0) return false;
  id = IdOf(st);
  return true;
}

bool IdOfEntry(const Directory& directory, const std::string& name, FileId& id) {
  struct stat st;
  if (os::SysFstatat(directory.fd, name.c_str(), &st, 0) != 0) return false;
  id = IdOf(st);
  return true;
}

bool RemoveEntry(const Directory& directory, const std::string& name) {
  return os::SysUnlinkat(directory.fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

int RemoveNamesOf(const Directory& directory, const FileId& id) {
  // A descriptor of its own: the listing moves its offset.
  const os::OwnedFd list(os::SysOpenat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (list.fd < 0) return -1;
  int removed = 0;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t n = os::SysListDir(list.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return removed;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      if (entry->d_ino != id.inode) continue;
      struct stat st;
      if (os::SysFstatat(directory.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          IdOf(st) == id && os::SysUnlinkat(directory.fd, entry->d_name, 0) == 0) {
        ++removed;
      }
    }
  }
}

textio::Stream CreateExclusive(const Directory& directory, const std::string& name) {
  const int fd = os::SysOpenat(directory.fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  textio::Stream stream;
  // Created, but with no stream over it for want of memory: it goes again.
  try {
    stream = textio::AdoptDescriptor(fd, true);
  } catch (const std::bad_alloc&) {
    RemoveEntry(directory, name);
    throw;
  }
  textio::StartWritebackAsWritten(*stream);
  return stream;
}

namespace {
// Where the kernel lets a process name an unnamed file it has open without
// a capability: the descriptor's entry under /proc.
std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
}  // namespace

textio::Stream CreateUnnamed(const Directory& directory, os::OwnedFd& handle) {
  handle.Reset();
  const int fd = os::SysOpenat(directory.fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  textio::Stream stream = textio::AdoptDescriptor(fd, true);
  // Naming it at the end needs /proc: found out now, before the copy.
  handle.Reset(os::SysOpen(ProcPathOf(fd).c_str(), O_PATH | O_CLOEXEC));
  if (handle.fd < 0) return nullptr;
  textio::StartWritebackAsWritten(*stream);
  return stream;
}

os::OwnedFd CreateScratch(const Directory& directory) {
  return os::OwnedFd(os::SysOpenat(directory.fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
}

os::OwnedFd ReopenForReading(int fd) {
  return os::OwnedFd(os::SysOpen(ProcPathOf(fd).c_str(), O_RDONLY | O_CLOEXEC));
}

bool NameUnnamed(int handle, const Directory& directory, const std::string& name) {
  return os::SysLinkat(AT_FDCWD, ProcPathOf(handle).c_str(), directory.fd, name.c_str(),
                       AT_SYMLINK_FOLLOW) == 0;
}

bool KeepOwner(const textio::TextStream& stream, const FileInfo& like) {
  return os::SysFchown(textio::Descriptor(stream), like.owner, like.group) == 0;
}

bool KeepMode(const textio::TextStream& stream, const FileInfo& like) {
  return os::SysFchmod(textio::Descriptor(stream), like.mode & 0777) == 0;
}

namespace {

// Whether `capability` is in this process's effective set.
bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (os::SysCapget(&header, data) != 0) return false;
  return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

}  // namespace

bool MayGiveOwner(const FileInfo& like) {
  if (HasEffectiveCapability(CAP_CHOWN)) return true;
  if (like.owner != geteuid()) return false;
  if (like.group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, like.group) != groups.end();
}

bool RenameEntry(const Directory& fromDir, const std::string& from, const Directory& toDir,
                 const std::string& to) {
  return os::SysRenameat(fromDir.fd, from.c_str(), toDir.fd, to.c_str()) == 0;
}

bool SyncDirectory(const Directory& directory) {
  for (;;) {
    if (os::SysFsync(directory.fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool DropCachedPages(const Directory& directory, const std::string& name, const FileId& expected,
                     int64_t keepLast) {
  struct stat st;
  const os::OwnedFd file{OpenRegularAt(directory.fd, name, O_RDONLY, &expected, st)};
  if (file.fd < 0) return false;
  // Whole pages only: the page that holds the first kept byte stays.
  const int64_t page = 4096;
  const int64_t drop = (static_cast<int64_t>(st.st_size) - keepLast) / page * page;
  return drop <= 0 || os::SysFadvise(file.fd, 0, drop, POSIX_FADV_DONTNEED) == 0;
}

bool MayReplaceIn(const Directory& directory) {
  int flags = 0;
  if (os::SysGetInodeFlags(directory.fd, &flags) != 0) return true;  // none kept here
  if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0) return true;
  errno = EPERM;
  return false;
}

ReadRights OwnReadRights() {
  return {HasEffectiveCapability(CAP_DAC_OVERRIDE) || HasEffectiveCapability(CAP_DAC_READ_SEARCH),
          geteuid()};
}

bool MayRead(const Directory& directory, const std::string& name, const FileInfo& info,
             const ReadRights& rights) {
  if (rights.readsAny) return true;
  // The owner bits alone govern the owner: an ACL neither adds to nor takes from them.
  if (info.owner == rights.user) return (info.mode & S_IRUSR) != 0;
  return os::SysFaccessat(directory.fd, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

bool MayCreateIn(const Directory& directory) {
  return os::SysFaccessat(directory.fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool ChangeDirectory(int fd) { return os::SysFchdir(fd) == 0; }

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return os::SysGetcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

}  // namespace fs
