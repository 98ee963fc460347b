/*
 * Routes system calls through a replaceable table of function pointers. A Sys wrapper first asks
 * PlannedToFail, which counts the call by kind, runs the events due at that number and says
 * whether to report a failure; the table entry is reached after that. Plans hold absolute call
 * numbers, worked out from the current counts when they are made, so counts and plans have to be
 * reset together. Table, counts and plans are shared by the whole process.
 */
#include "textio/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat
#include <utility>
#include <vector>

namespace textio {
namespace {

// The libc versions of open, openat and fcntl take variable arguments, so they do not fit the
// table's fixed-signature pointers; these wrappers do.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int RealFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int RealOpenat2(int dirfd, const char* path, int flags, uint64_t resolve) {
  // Zeroed so that the mode stays 0: the kernel refuses a nonzero mode when the flags create no
  // file.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}
int RealFadvise(int fd, off_t offset, off_t len, int advice) {
  const int err = ::posix_fadvise(fd, offset, len, advice);
  if (err == 0) return 0;
  errno = err;
  return -1;
}
ssize_t RealGetdents(int fd, void* buf, size_t count) { return ::getdents64(fd, buf, count); }

// By name, so that two entries of the same type cannot be swapped unseen.
constexpr SysCalls kRealCalls = {
    .open = RealOpen,
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .openat = RealOpenat,
    .fstatat = ::fstatat,
    .unlinkat = ::unlinkat,
    .renameat = ::renameat,
    .flock = ::flock,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .fcntl = RealFcntl,
    .glob = ::glob,
    .sync_file_range = ::sync_file_range,
    .fadvise = RealFadvise,
    .fallocate = ::fallocate,
    .pwrite = ::pwrite,
    .fdatasync = ::fdatasync,
    .fstatfs = ::fstatfs,
    .procOpen = RealOpenat,
    .procList = RealGetdents,
    .procStat = ::fstatat,
    .procRead = ::read,
    .mkdirat = ::mkdirat,
    .readlinkat = ::readlinkat,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .linkat = ::linkat,
    .openat2 = RealOpenat2,
    .chdir = ::chdir,
    .tcflush = ::tcflush,
    .faccessat = ::faccessat,
};

// What a test planned for one kind of call, counted from the first call
// after ResetSys().
struct Plan {
  long failAt = 0;  // 0: no failure planned
  int err = 0;
  // A number of 0 marks an event that has run; spent entries stay in the list until ResetSys.
  std::vector<std::pair<long, std::function<void()>>> events;  // (call number, event)
};

constexpr int kKinds = static_cast<int>(Call::kCount);

SysCalls gTable = kRealCalls;
long gCounts[kKinds] = {};
Plan gPlans[kKinds];

// Counts the call, runs the events planned for it, and tells whether the
// plan makes it fail; sets errno then.
bool PlannedToFail(Call call) {
  const int i = static_cast<int>(call);
  // Counted before the events run and kept in a local: an event that makes calls of the same kind
  // raises the shared counter, but this call is still compared under its own number.
  const long count = ++gCounts[i];
  Plan& plan = gPlans[i];
  // By index, and each event taken out before it runs: an event may plan
  // further ones.
  for (size_t k = 0; k < plan.events.size(); ++k) {
    if (plan.events[k].first != count) continue;
    // Moved to a local because an event that plans another may make the vector reallocate, which
    // would destroy the function while it runs.
    const std::function<void()> run = std::move(plan.events[k].second);
    plan.events[k].first = 0;
    run();
  }
  if (plan.failAt == 0 || count != plan.failAt) return false;
  // Set after the events, so whatever they did to errno cannot replace the planned error.
  errno = plan.err;
  return true;
}

}  // namespace

// A call made through this reference skips the counts and plans, which live in the Sys wrappers.
SysCalls& SysTable() { return gTable; }

// The number is stored as a total since the last reset: with 1 call already counted, nth = 3 gives
// failAt = 4. One failure per kind is kept, so planning again replaces the earlier one.
void FailNthCall(Call call, long nth, int err) {
  const int i = static_cast<int>(call);
  gPlans[i].failAt = gCounts[i] + nth;
  gPlans[i].err = err;
}

// Events due at the same call run in the order they were planned. One planned during call 3 with
// nth = 1 gets number 4, so the loop still running for call 3 passes over it.
void OnNthCall(Call call, long nth, std::function<void()> event) {
  const int i = static_cast<int>(call);
  gPlans[i].events.emplace_back(gCounts[i] + nth, std::move(event));
}

long CallCount(Call call) { return gCounts[static_cast<int>(call)]; }

void ResetSys() {
  // Overwritten in place, so references handed out by SysTable stay valid.
  gTable = kRealCalls;
  for (auto& c : gCounts) c = 0;
  for (Plan& p : gPlans) p = {};
}

int SysOpen(const char* path, int flags, mode_t mode) {
  return PlannedToFail(Call::Open) ? -1 : gTable.open(path, flags, mode);
}
ssize_t SysRead(int fd, void* buf, size_t count) {
  return PlannedToFail(Call::Read) ? -1 : gTable.read(fd, buf, count);
}
// A plan can only fail the whole call; to see a short write, a test has to put its own function in
// the table.
ssize_t SysWrite(int fd, const void* buf, size_t count) {
  return PlannedToFail(Call::Write) ? -1 : gTable.write(fd, buf, count);
}
int SysClose(int fd) {
  // A planned failure of close still releases the descriptor, as Linux does
  // when close reports an error: only the report is injected.
  if (PlannedToFail(Call::Close)) {
    // The real close may change errno, so the planned value is kept and put back.
    const int err = errno;
    gTable.close(fd);
    errno = err;
    return -1;
  }
  return gTable.close(fd);
}
off_t SysLseek(int fd, off_t offset, int whence) {
  return PlannedToFail(Call::Lseek) ? -1 : gTable.lseek(fd, offset, whence);
}
int SysFstat(int fd, struct stat* st) {
  return PlannedToFail(Call::Fstat) ? -1 : gTable.fstat(fd, st);
}
int SysFtruncate(int fd, off_t length) {
  return PlannedToFail(Call::Ftruncate) ? -1 : gTable.ftruncate(fd, length);
}
int SysFsync(int fd) { return PlannedToFail(Call::Fsync) ? -1 : gTable.fsync(fd); }

int SysOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return PlannedToFail(Call::Openat) ? -1 : gTable.openat(dirfd, name, flags, mode);
}
int SysFstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return PlannedToFail(Call::Fstatat) ? -1 : gTable.fstatat(dirfd, name, st, flags);
}
int SysUnlinkat(int dirfd, const char* name, int flags) {
  return PlannedToFail(Call::Unlinkat) ? -1 : gTable.unlinkat(dirfd, name, flags);
}
int SysRenameat(int fromdir, const char* from, int todir, const char* to) {
  return PlannedToFail(Call::Renameat) ? -1 : gTable.renameat(fromdir, from, todir, to);
}
int SysFlock(int fd, int operation) {
  return PlannedToFail(Call::Flock) ? -1 : gTable.flock(fd, operation);
}
int SysFchown(int fd, uid_t owner, gid_t group) {
  return PlannedToFail(Call::Fchown) ? -1 : gTable.fchown(fd, owner, group);
}
int SysFchmod(int fd, mode_t mode) {
  return PlannedToFail(Call::Fchmod) ? -1 : gTable.fchmod(fd, mode);
}
int SysFcntl(int fd, int cmd, long arg) {
  return PlannedToFail(Call::Fcntl) ? -1 : gTable.fcntl(fd, cmd, arg);
}
// A planned failure leaves `found` as the caller set it, so it must be zeroed beforehand if
// globfree is to run on it, as ExpandPattern does.
int SysGlob(const char* pattern, int flags, glob_t* found) {
  return PlannedToFail(Call::Glob) ? GLOB_ABORTED : gTable.glob(pattern, flags, nullptr, found);
}
int SysSyncFileRange(int fd, off_t offset, off_t count, unsigned int flags) {
  return PlannedToFail(Call::SyncFileRange) ? -1 : gTable.sync_file_range(fd, offset, count, flags);
}
int SysFadvise(int fd, off_t offset, off_t len, int advice) {
  return PlannedToFail(Call::Fadvise) ? -1 : gTable.fadvise(fd, offset, len, advice);
}

int SysFallocate(int fd, int mode, off_t offset, off_t length) {
  return PlannedToFail(Call::Fallocate) ? -1 : gTable.fallocate(fd, mode, offset, length);
}
ssize_t SysPwrite(int fd, const void* buf, size_t count, off_t offset) {
  return PlannedToFail(Call::Pwrite) ? -1 : gTable.pwrite(fd, buf, count, offset);
}
int SysFdatasync(int fd) { return PlannedToFail(Call::Fdatasync) ? -1 : gTable.fdatasync(fd); }
int SysFstatfs(int fd, struct statfs* st) {
  return PlannedToFail(Call::Fstatfs) ? -1 : gTable.fstatfs(fd, st);
}
// The mode is fixed at 0 because it matters only when a file is created, and these opens just
// look.
int SysProcOpen(int dirfd, const char* name, int flags) {
  return PlannedToFail(Call::ProcOpen) ? -1 : gTable.procOpen(dirfd, name, flags, 0);
}
ssize_t SysProcList(int fd, void* buf, size_t count) {
  return PlannedToFail(Call::ProcList) ? -1 : gTable.procList(fd, buf, count);
}
int SysProcStat(int dirfd, const char* name, struct stat* st, int flags) {
  return PlannedToFail(Call::ProcStat) ? -1 : gTable.procStat(dirfd, name, st, flags);
}
ssize_t SysProcRead(int fd, void* buf, size_t count) {
  return PlannedToFail(Call::ProcRead) ? -1 : gTable.procRead(fd, buf, count);
}
// Changes the directory of the whole process, so later relative paths resolve from there; ResetSys
// does not undo it.
int SysChdir(const char* path) { return PlannedToFail(Call::Chdir) ? -1 : gTable.chdir(path); }
int SysTcflush(int fd, int queue) {
  return PlannedToFail(Call::Tcflush) ? -1 : gTable.tcflush(fd, queue);
}
int SysFaccessat(int dirfd, const char* name, int mode, int flags) {
  return PlannedToFail(Call::Faccessat) ? -1 : gTable.faccessat(dirfd, name, mode, flags);
}

int SysMkdirat(int dirfd, const char* name, mode_t mode) {
  return PlannedToFail(Call::Mkdirat) ? -1 : gTable.mkdirat(dirfd, name, mode);
}
// The result is the length of the link text; no terminating null is written to `buf`.
ssize_t SysReadlinkat(int dirfd, const char* name, char* buf, size_t size) {
  return PlannedToFail(Call::Readlinkat) ? -1 : gTable.readlinkat(dirfd, name, buf, size);
}
ssize_t SysFgetxattr(int fd, const char* attr, void* value, size_t size) {
  return PlannedToFail(Call::Fgetxattr) ? -1 : gTable.fgetxattr(fd, attr, value, size);
}
int SysFsetxattr(int fd, const char* attr, const void* value, size_t size, int flags) {
  return PlannedToFail(Call::Fsetxattr) ? -1 : gTable.fsetxattr(fd, attr, value, size, flags);
}
int SysFremovexattr(int fd, const char* attr) {
  return PlannedToFail(Call::Fremovexattr) ? -1 : gTable.fremovexattr(fd, attr);
}
int SysLinkat(int fromdir, const char* from, int todir, const char* to, int flags) {
  return PlannedToFail(Call::Linkat) ? -1 : gTable.linkat(fromdir, from, todir, to, flags);
}
int SysOpenat2(int dirfd, const char* path, int flags, uint64_t resolve) {
  return PlannedToFail(Call::Openat2) ? -1 : gTable.openat2(dirfd, path, flags, resolve);
}

}  // namespace textio
