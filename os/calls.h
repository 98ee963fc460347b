#pragma once
// Every system call the program makes on files goes through one table, so a
// test can make a chosen call fail with a chosen errno, or run an event
// (another process writing, a rename, a truncation) just before it, and then
// check that nothing on disk was lost. A test names the call by its kind and,
// where the kind alone is not enough, by what it acts on (the file it names
// or the file of its descriptor), so that a call added elsewhere does not
// move the plan onto another one.

#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace os {

/// What a call acts on, as a test's plan may pick it: the descriptor it is
/// made on (for a call on a name, the directory the name is looked up in),
/// the name or path it names (null when none), and, for the calls that open,
/// their open flags.
struct CallTarget {
  int fd = -1;
  const char* name = nullptr;
  int flags = 0;
};

// The targets as the list below takes them from a call's arguments.
inline CallTarget OnFd(int fd) { return {.fd = fd}; }
inline CallTarget AtName(int dirfd, const char* name) { return {.fd = dirfd, .name = name}; }
inline CallTarget Opening(int dirfd, const char* name, int flags) {
  return {.fd = dirfd, .name = name, .flags = flags};
}

// The calls, each written once: its kind, its entry in the table, its
// signature and the arguments as passed on, what it acts on, the libc call
// (or the adapter in calls.cpp) it reaches, and whether its wrapper is the
// plain one (a planned failure returns -1) or written by hand in calls.cpp.
// The wrapper of a kind is Sys<Kind>.
// clang-format off
#define OS_CALLS(X)                                                                        \
  X(Open, open, int, (const char* path, int flags, mode_t mode), (path, flags, mode),              \
    Opening(AT_FDCWD, path, flags), RealOpen, Plain)                                               \
  X(Read, read, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), OnFd(fd),            \
    ::read, Plain)                                                                                 \
  X(Write, write, ssize_t, (int fd, const void* buf, size_t count), (fd, buf, count), OnFd(fd),    \
    ::write, Plain)                                                                                \
  /* A planned failure of close still releases the descriptor. */                                 \
  X(Close, close, int, (int fd), (fd), OnFd(fd), ::close, Own)                                     \
  X(Lseek, lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence), OnFd(fd),       \
    ::lseek, Plain)                                                                                \
  X(Fstat, fstat, int, (int fd, struct stat* st), (fd, st), OnFd(fd), ::fstat, Plain)              \
  X(Ftruncate, ftruncate, int, (int fd, off_t length), (fd, length), OnFd(fd), ::ftruncate,        \
    Plain)                                                                                         \
  X(Fsync, fsync, int, (int fd), (fd), OnFd(fd), ::fsync, Plain)                                   \
  X(Openat, openat, int, (int dirfd, const char* name, int flags, mode_t mode),                    \
    (dirfd, name, flags, mode), Opening(dirfd, name, flags), RealOpenat, Plain)                    \
  X(Fstatat, fstatat, int, (int dirfd, const char* name, struct stat* st, int flags),              \
    (dirfd, name, st, flags), AtName(dirfd, name), ::fstatat, Plain)                               \
  X(Unlinkat, unlinkat, int, (int dirfd, const char* name, int flags), (dirfd, name, flags),       \
    AtName(dirfd, name), ::unlinkat, Plain)                                                        \
  X(Renameat, renameat, int, (int fromdir, const char* from, int todir, const char* to),           \
    (fromdir, from, todir, to), AtName(fromdir, from), ::renameat, Plain)                          \
  X(Flock, flock, int, (int fd, int operation), (fd, operation), OnFd(fd), ::flock, Plain)         \
  X(Fchown, fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), OnFd(fd),         \
    ::fchown, Plain)                                                                               \
  X(Fchmod, fchmod, int, (int fd, mode_t mode), (fd, mode), OnFd(fd), ::fchmod, Plain)             \
  X(Fcntl, fcntl, int, (int fd, int cmd, long arg), (fd, cmd, arg), OnFd(fd), RealFcntl, Plain)    \
  /* A planned failure of glob returns GLOB_ABORTED, as an unreadable directory does when glob */ \
  /* is told to stop at one. */                                                                    \
  X(Glob, glob, int,                                                                               \
    (const char* pattern, int flags, int (*onError)(const char* path, int err), glob_t* found),    \
    (pattern, flags, onError, found), AtName(AT_FDCWD, pattern), ::glob, Own)                      \
  X(SyncFileRange, sync_file_range, int, (int fd, off_t offset, off_t count, unsigned int flags),  \
    (fd, offset, count, flags), OnFd(fd), ::sync_file_range, Plain)                                \
  /* -1 with errno set on failure, like the others (posix_fadvise itself returns the error). */   \
  X(Fadvise, fadvise, int, (int fd, off_t offset, off_t len, int advice),                          \
    (fd, offset, len, advice), OnFd(fd), RealFadvise, Plain)                                       \
  X(Fallocate, fallocate, int, (int fd, int mode, off_t offset, off_t length),                     \
    (fd, mode, offset, length), OnFd(fd), ::fallocate, Plain)                                      \
  X(Pwrite, pwrite, ssize_t, (int fd, const void* buf, size_t count, off_t offset),                \
    (fd, buf, count, offset), OnFd(fd), ::pwrite, Plain)                                           \
  X(Pread, pread, ssize_t, (int fd, void* buf, size_t count, off_t offset), (fd, buf, count, offset), \
    OnFd(fd), ::pread, Plain)                                                                      \
  X(Fdatasync, fdatasync, int, (int fd), (fd), OnFd(fd), ::fdatasync, Plain)                       \
  X(Fstatfs, fstatfs, int, (int fd, struct statfs* st), (fd, st), OnFd(fd), ::fstatfs, Plain)      \
  X(ListDir, listDir, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), OnFd(fd),      \
    RealGetdents, Plain)                                                                           \
  /* The inode flags (FS_IOC_GETFLAGS): append-only, immutable. */                                \
  X(GetInodeFlags, getInodeFlags, int, (int fd, int* flags), (fd, flags), OnFd(fd),                \
    RealGetInodeFlags, Plain)                                                                      \
  /* Looking at other processes through /proc: opening a directory or file there, listing a */    \
  /* directory (getdents64), following a descriptor's link, reading. */                           \
  X(ProcOpen, procOpen, int, (int dirfd, const char* name, int flags, mode_t mode),                \
    (dirfd, name, flags, mode), Opening(dirfd, name, flags), RealOpenat, Plain)                    \
  X(ProcList, procList, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), OnFd(fd),    \
    RealGetdents, Plain)                                                                           \
  X(ProcStat, procStat, int, (int dirfd, const char* name, struct stat* st, int flags),            \
    (dirfd, name, st, flags), AtName(dirfd, name), ::fstatat, Plain)                               \
  X(ProcRead, procRead, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), OnFd(fd),    \
    ::read, Plain)                                                                                 \
  X(Mkdirat, mkdirat, int, (int dirfd, const char* name, mode_t mode), (dirfd, name, mode),        \
    AtName(dirfd, name), ::mkdirat, Plain)                                                         \
  X(Readlinkat, readlinkat, ssize_t, (int dirfd, const char* name, char* buf, size_t size),        \
    (dirfd, name, buf, size), AtName(dirfd, name), ::readlinkat, Plain)                            \
  X(Fgetxattr, fgetxattr, ssize_t, (int fd, const char* attr, void* value, size_t size),           \
    (fd, attr, value, size), OnFd(fd), ::fgetxattr, Plain)                                         \
  X(Fsetxattr, fsetxattr, int, (int fd, const char* attr, const void* value, size_t size,          \
    int flags), (fd, attr, value, size, flags), OnFd(fd), ::fsetxattr, Plain)                      \
  X(Fremovexattr, fremovexattr, int, (int fd, const char* attr), (fd, attr), OnFd(fd),             \
    ::fremovexattr, Plain)                                                                         \
  X(Linkat, linkat, int, (int fromdir, const char* from, int todir, const char* to, int flags),    \
    (fromdir, from, todir, to, flags), AtName(todir, to), ::linkat, Plain)                         \
  /* openat2 with only the flags and the resolve bits of its open_how. */                         \
  X(Openat2, openat2, int, (int dirfd, const char* path, int flags, uint64_t resolve),             \
    (dirfd, path, flags, resolve), Opening(dirfd, path, flags), RealOpenat2, Plain)                \
  X(Fchdir, fchdir, int, (int fd), (fd), OnFd(fd), ::fchdir, Plain)                               \
  X(Tcflush, tcflush, int, (int fd, int queue), (fd, queue), OnFd(fd), ::tcflush, Plain)           \
  X(Faccessat, faccessat, int, (int dirfd, const char* name, int mode, int flags),                 \
    (dirfd, name, mode, flags), AtName(dirfd, name), ::faccessat, Plain)                           \
  /* This process's capabilities, as capget(2) gives them (header, then data). */                 \
  X(Capget, capget, int, (void* header, void* data), (header, data), CallTarget{}, RealCapget,     \
    Plain)                                                                                         \
  /* A planned failure of getcwd returns null. */                                                  \
  X(Getcwd, getcwd, char*, (char* buf, size_t size), (buf, size), OnFd(AT_FDCWD), ::getcwd, Own)  \
  /* Whether two tasks share a resource (kcmp(2)): 0 when they do. */                             \
  X(Kcmp, kcmp, int, (pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2),   \
    (pid1, pid2, type, idx1, idx2), CallTarget{}, RealKcmp, Plain)                                \
  /* A group that the kernel asks before it lets a file be opened (fanotify(7)), and the mark */  \
  /* that names the file whose opens it asks about. */                                            \
  X(FanotifyInit, fanotifyInit, int, (unsigned int flags, unsigned int eventFlags),               \
    (flags, eventFlags), CallTarget{}, ::fanotify_init, Plain)                                     \
  X(FanotifyMark, fanotifyMark, int, (int group, unsigned int flags, uint64_t mask, int fd,        \
    const char* path), (group, flags, mask, fd, path), OnFd(fd), ::fanotify_mark, Plain)          \
  /* Being told by the kernel when a file or a directory changes (inotify(7)). */                 \
  X(InotifyInit1, inotifyInit1, int, (int flags), (flags), CallTarget{}, ::inotify_init1, Plain)   \
  X(InotifyAddWatch, inotifyAddWatch, int, (int fd, const char* path, uint32_t mask),             \
    (fd, path, mask), AtName(AT_FDCWD, path), ::inotify_add_watch, Plain)                          \
  X(InotifyRmWatch, inotifyRmWatch, int, (int fd, int wd), (fd, wd), OnFd(fd), ::inotify_rm_watch, \
    Plain)                                                                                         \
  /* Waiting on descriptors, and signals taken as a descriptor's reads (signalfd(2)). */          \
  X(Ppoll, ppoll, int, (struct pollfd* fds, nfds_t count, const struct timespec* timeout,         \
    const sigset_t* mask), (fds, count, timeout, mask), CallTarget{}, ::ppoll, Plain)              \
  X(Sigprocmask, sigprocmask, int, (int how, const sigset_t* set, sigset_t* old),                 \
    (how, set, old), CallTarget{}, ::sigprocmask, Plain)                                           \
  X(Signalfd, signalfd, int, (int fd, const sigset_t* mask, int flags), (fd, mask, flags),        \
    OnFd(fd), ::signalfd, Plain)                                                                   \
  /* A datagram to the service manager's notification socket. */                                  \
  X(Socket, socket, int, (int domain, int type, int protocol), (domain, type, protocol),          \
    CallTarget{}, ::socket, Plain)                                                                 \
  X(Sendto, sendto, ssize_t, (int fd, const void* buf, size_t len, int flags,                      \
    const struct sockaddr* to, socklen_t toLength), (fd, buf, len, flags, to, toLength), OnFd(fd), \
    ::sendto, Plain)                                                                               \
  /* Which pages of `length` bytes of the file from `offset` (both whole pages of 4096 bytes) */  \
  /* are in the page cache, one byte each, 1 where it is: mmap, mincore and munmap, reading */   \
  /* nothing. */                                                                                 \
  X(Residency, residency, int, (int fd, off_t offset, size_t length, unsigned char* resident),    \
    (fd, offset, length, resident), OnFd(fd), RealResidency, Plain)
// clang-format on

/// The kinds of system call that go through the table.
enum class Call {
#define OS_KIND(Kind, ...) Kind,
  OS_CALLS(OS_KIND)
#undef OS_KIND
      kCount
};

/// The kind's name as written above ("Openat"), for a test's failure trace.
const char* CallName(Call call);

/// The table itself: the real libc calls unless a test put others in.
struct SysCalls {
#define OS_ENTRY(Kind, member, Ret, Params, ...) Ret(*member) Params;
  OS_CALLS(OS_ENTRY)
#undef OS_ENTRY
};

/// The table in use; a test may overwrite single entries.
SysCalls& SysTable();

/// Which calls of a kind a plan counts: every one, or only those whose target
/// the test picks.
using CallFilter = std::function<bool(const CallTarget&)>;

/// The calls on the file whose last name is `name`: those that name it (the
/// last component of their name or path argument), and those made on a
/// descriptor of it (not one whose file was removed since). For a test:
/// finding a descriptor's file looks in /proc/self/fd.
CallFilter OnFile(std::string name);

/// The opens that create the file `name`: by that name (O_CREAT), or as a
/// file with no name yet (O_TMPFILE) that may be given it later.
CallFilter Creating(std::string name);

/// Makes the `nth` call of kind `call` from now on (1 = the next one) that
/// `which` picks (every one when empty) fail with `err` instead of reaching
/// the table. A kind has one planned failure at a time: planning another
/// replaces one that has not happened yet.
void FailNthCall(Call call, long nth, int err, CallFilter which = {});

/// Runs `event` just before the `nth` call of kind `call` from now on
/// (1 = the next one) that `which` picks goes on; the call then happens as
/// planned. Several events may wait on one kind. The event's own calls should
/// bypass this table (plain libc), or they count too.
void OnNthCall(Call call, long nth, std::function<void()> event, CallFilter which = {});

/// How many calls of `call` were made (failed ones included) since the last
/// ResetSys().
long CallCount(Call call);

/// Puts the real calls back, clears every planned failure and event, and the
/// counts.
void ResetSys();

// The calls as the rest of the program makes them: the planned failure, if
// any, then the table entry. Each returns what the libc call returns and
// sets errno.
#define OS_WRAPPER(Kind, member, Ret, Params, ...) Ret Sys##Kind Params;
OS_CALLS(OS_WRAPPER)
#undef OS_WRAPPER

// The calls whose last arguments are mostly left out.
inline int SysOpen(const char* path, int flags) { return SysOpen(path, flags, 0); }
inline int SysOpenat(int dirfd, const char* name, int flags) {
  return SysOpenat(dirfd, name, flags, 0);
}
inline int SysProcOpen(int dirfd, const char* name, int flags) {
  return SysProcOpen(dirfd, name, flags, 0);
}
inline int SysGlob(const char* pattern, int flags, glob_t* found) {
  return SysGlob(pattern, flags, nullptr, found);
}

/// A descriptor that is closed (through the table) when it goes, unless
/// handed on with Release. Every owner of a descriptor holds it in one.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~OwnedFd() { Reset(); }
  /// Closes the descriptor held, if any, and holds `f` instead.
  void Reset(int f = -1) {
    if (fd >= 0) SysClose(fd);
    fd = f;
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace os
