#include "textio/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace textio {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int RealFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }

constexpr SysCalls kRealCalls = {
    RealOpen,    ::read,  ::write,  ::close,  ::lseek,    ::fstat,   RealStat,
    ::ftruncate, ::fsync, ::rename, ::unlink, RealOpenat, ::fstatat, ::unlinkat,
    ::renameat,  ::flock, ::fchown, ::fchmod, RealFcntl,
};

struct PlannedFailure {
  long nth = 0;  // 0: none planned
  int err = 0;
  bool sticky = false;
};

SysCalls gTable = kRealCalls;
long gCounts[static_cast<int>(Call::kCount)] = {};
PlannedFailure gPlans[static_cast<int>(Call::kCount)] = {};

// Counts the call and tells whether the plan makes it fail; sets errno then.
bool PlannedToFail(Call call) {
  const int i = static_cast<int>(call);
  const long count = ++gCounts[i];
  const PlannedFailure& plan = gPlans[i];
  if (plan.nth == 0) return false;
  if (count == plan.nth || (plan.sticky && count > plan.nth)) {
    errno = plan.err;
    return true;
  }
  return false;
}

}  // namespace

SysCalls& SysTable() { return gTable; }

void FailNthCall(Call call, long nth, int err, bool sticky) {
  const int i = static_cast<int>(call);
  gPlans[i] = {gCounts[i] + nth, err, sticky};
}

long CallCount(Call call) { return gCounts[static_cast<int>(call)]; }

void ResetSys() {
  gTable = kRealCalls;
  for (auto& c : gCounts) c = 0;
  for (auto& p : gPlans) p = {};
}

int SysOpen(const char* path, int flags, mode_t mode) {
  return PlannedToFail(Call::Open) ? -1 : gTable.open(path, flags, mode);
}
ssize_t SysRead(int fd, void* buf, size_t count) {
  return PlannedToFail(Call::Read) ? -1 : gTable.read(fd, buf, count);
}
ssize_t SysWrite(int fd, const void* buf, size_t count) {
  return PlannedToFail(Call::Write) ? -1 : gTable.write(fd, buf, count);
}
int SysClose(int fd) {
  // A planned failure of close still releases the descriptor, as Linux does
  // when close reports an error: only the report is injected.
  if (PlannedToFail(Call::Close)) {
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
int SysStat(const char* path, struct stat* st) {
  return PlannedToFail(Call::Stat) ? -1 : gTable.stat(path, st);
}
int SysFtruncate(int fd, off_t length) {
  return PlannedToFail(Call::Ftruncate) ? -1 : gTable.ftruncate(fd, length);
}
int SysFsync(int fd) { return PlannedToFail(Call::Fsync) ? -1 : gTable.fsync(fd); }
int SysRename(const char* from, const char* to) {
  return PlannedToFail(Call::Rename) ? -1 : gTable.rename(from, to);
}
int SysUnlink(const char* path) { return PlannedToFail(Call::Unlink) ? -1 : gTable.unlink(path); }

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

}  // namespace textio
