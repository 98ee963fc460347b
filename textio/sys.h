#pragma once
// Every system call the program makes on files goes through one table, so a
// test can make the Nth call of a kind fail with a chosen errno, or run an
// event (another process writing, a rename, a truncation) just before it, and
// then check that nothing on disk was lost.

#include <glob.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace textio {

/// The kinds of system call that go through the table.
enum class Call {
  Open,
  Read,
  Write,
  Close,
  Lseek,
  Fstat,
  Ftruncate,
  Fsync,
  Openat,
  Fstatat,
  Unlinkat,
  Renameat,
  Flock,
  Fchown,
  Fchmod,
  Fcntl,
  Glob,
  SyncFileRange,
  Fadvise,
  Fallocate,
  Pwrite,
  Fdatasync,
  Fstatfs,
  // Looking at other processes through /proc: opening a directory or file
  // there, listing a directory, following a descriptor's link, reading.
  ProcOpen,
  ProcList,
  ProcStat,
  ProcRead,
  Mkdirat,
  Readlinkat,
  Fgetxattr,
  Fsetxattr,
  Fremovexattr,
  Linkat,
  Openat2,
  Chdir,
  Tcflush,
  Faccessat,
  kCount
};

/// The table itself: the real libc calls unless a test put others in.
struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*close)(int fd);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* name, struct stat* st, int flags);
  int (*unlinkat)(int dirfd, const char* name, int flags);
  int (*renameat)(int fromdir, const char* from, int todir, const char* to);
  int (*flock)(int fd, int operation);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*fcntl)(int fd, int cmd, long arg);
  int (*glob)(const char* pattern, int flags, int (*onError)(const char* path, int err),
              glob_t* found);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned int flags);
  // -1 with errno set on failure, like the others (posix_fadvise itself
  // returns the error number).
  int (*fadvise)(int fd, off_t offset, off_t len, int advice);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fdatasync)(int fd);
  int (*fstatfs)(int fd, struct statfs* st);
  int (*procOpen)(int dirfd, const char* name, int flags, mode_t mode);
  ssize_t (*procList)(int fd, void* buf, size_t count);  // getdents64
  int (*procStat)(int dirfd, const char* name, struct stat* st, int flags);
  ssize_t (*procRead)(int fd, void* buf, size_t count);
  int (*mkdirat)(int dirfd, const char* name, mode_t mode);
  ssize_t (*readlinkat)(int dirfd, const char* name, char* buf, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* attr, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* attr, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* attr);
  int (*linkat)(int fromdir, const char* from, int todir, const char* to, int flags);
  // openat2 with only the flags and the resolve bits of its open_how.
  int (*openat2)(int dirfd, const char* path, int flags, uint64_t resolve);
  int (*chdir)(const char* path);
  int (*tcflush)(int fd, int queue);
  int (*faccessat)(int dirfd, const char* name, int mode, int flags);
};

/// The table in use; a test may overwrite single entries.
SysCalls& SysTable();

/// Makes the `nth` call of kind `call` from now on (1 = the next one) fail
/// with `err` instead of reaching the table.
void FailNthCall(Call call, long nth, int err);

/// Runs `event` just before the `nth` call of kind `call` from now on
/// (1 = the next one) goes on; the call then happens as planned. Several
/// events may wait on one kind. The event's own calls should bypass this
/// table (plain libc), or they count too.
void OnNthCall(Call call, long nth, std::function<void()> event);

/// How many calls of `call` were made (failed ones included) since the last
/// ResetSys().
long CallCount(Call call);

/// Puts the real calls back, clears every planned failure and event, and the
/// counts.
void ResetSys();

// The calls as the rest of textio makes them: the planned failure, if any,
// then the table entry. Each returns what the libc call returns and sets errno.
int SysOpen(const char* path, int flags, mode_t mode = 0);
ssize_t SysRead(int fd, void* buf, size_t count);
ssize_t SysWrite(int fd, const void* buf, size_t count);
int SysClose(int fd);
off_t SysLseek(int fd, off_t offset, int whence);
int SysFstat(int fd, struct stat* st);
int SysFtruncate(int fd, off_t length);
int SysFsync(int fd);
int SysOpenat(int dirfd, const char* name, int flags, mode_t mode = 0);
int SysFstatat(int dirfd, const char* name, struct stat* st, int flags);
int SysUnlinkat(int dirfd, const char* name, int flags);
int SysRenameat(int fromdir, const char* from, int todir, const char* to);
int SysFlock(int fd, int operation);
int SysFchown(int fd, uid_t owner, gid_t group);
int SysFchmod(int fd, mode_t mode);
int SysFcntl(int fd, int cmd, long arg);
// A planned failure of glob returns GLOB_ABORTED, as an unreadable directory
// does when glob is told to stop at one.
int SysGlob(const char* pattern, int flags, glob_t* found);
int SysSyncFileRange(int fd, off_t offset, off_t count, unsigned int flags);
int SysFadvise(int fd, off_t offset, off_t len, int advice);
int SysFallocate(int fd, int mode, off_t offset, off_t length);
ssize_t SysPwrite(int fd, const void* buf, size_t count, off_t offset);
int SysFdatasync(int fd);
int SysFstatfs(int fd, struct statfs* st);
int SysProcOpen(int dirfd, const char* name, int flags);
ssize_t SysProcList(int fd, void* buf, size_t count);
int SysProcStat(int dirfd, const char* name, struct stat* st, int flags);
ssize_t SysProcRead(int fd, void* buf, size_t count);
int SysMkdirat(int dirfd, const char* name, mode_t mode);
ssize_t SysReadlinkat(int dirfd, const char* name, char* buf, size_t size);
ssize_t SysFgetxattr(int fd, const char* attr, void* value, size_t size);
int SysFsetxattr(int fd, const char* attr, const void* value, size_t size, int flags);
int SysFremovexattr(int fd, const char* attr);
int SysLinkat(int fromdir, const char* from, int todir, const char* to, int flags);
int SysOpenat2(int dirfd, const char* path, int flags, uint64_t resolve);
int SysChdir(const char* path);
int SysTcflush(int fd, int queue);
int SysFaccessat(int dirfd, const char* name, int mode, int flags);

/// A descriptor that is closed (through the table) when it goes, unless
/// handed on with Release.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) SysClose(fd);
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace textio
