#include "os/calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>  // renameat
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int RealFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int RealOpenat2(int dirfd, const char* path, int flags, uint64_t resolve) {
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
int RealGetInodeFlags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
int RealKcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2) {
  return static_cast<int>(::syscall(SYS_kcmp, pid1, pid2, type, idx1, idx2));
}
int RealResidency(int fd, off_t offset, size_t length, unsigned char* resident) {
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
  if (map == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // One byte a system page, spread over the pages of 4096 bytes it holds.
  std::vector<unsigned char> pages((length + page - 1) / page);
  const int got = ::mincore(map, length, pages.data());
  const int err = errno;
  ::munmap(map, length);
  if (got != 0) {
    errno = err;
    return -1;
  }
  for (size_t i = 0; i < length / 4096; ++i) resident[i] = pages[i * 4096 / page] & 1;
  return 0;
}

int RealCapget(void* header, void* data) {
  return static_cast<int>(::syscall(SYS_capget, header, data));
}

// By member name, so that two entries of the same type cannot be swapped
// unseen.
constexpr SysCalls kRealCalls = {
#define OS_REAL(Kind, member, Ret, Params, Args, Target, real, ...) .member = real,
    OS_CALLS(OS_REAL)
#undef OS_REAL
};

constexpr const char* kNames[] = {
#define OS_NAME(Kind, ...) #Kind,
    OS_CALLS(OS_NAME)
#undef OS_NAME
};

// What a test planned: a failure or an event at the `nth` call of its kind
// from when it was planned, among those `which` picks.
struct Plan {
  long nth = 0;  // 0: done, or none planned
  CallFilter which;
  long seen = 0;  // the calls it picked so far
  int err = 0;    // a failure's errno
  std::function<void()> event;
};

struct Kind {
  long count = 0;
  Plan failure;
  std::vector<Plan> events;  // in the order they were planned
};

constexpr int kKinds = static_cast<int>(Call::kCount);
static_assert(std::size(kNames) == kKinds);

SysCalls gTable = kRealCalls;
Kind gKinds[kKinds];

// Whether the plan picks this call and has reached its `nth`; counts it when
// picked.
bool Reached(Plan& plan, const CallTarget& target) {
  if (plan.nth == 0 || (plan.which && !plan.which(target))) return false;
  return ++plan.seen == plan.nth;
}

// Counts the call, runs the events planned for it, and tells whether the
// plan makes it fail; sets errno then.
bool PlannedToFail(Call call, const CallTarget& target) {
  Kind& kind = gKinds[static_cast<int>(call)];
  ++kind.count;
  // By index, and only those planned before this call, each taken out
  // before it runs: an event may plan further ones.
  const size_t planned = kind.events.size();
  for (size_t k = 0; k < planned; ++k) {
    if (!Reached(kind.events[k], target)) continue;
    const std::function<void()> run = std::move(kind.events[k].event);
    kind.events[k].nth = 0;
    run();
  }
  if (!Reached(kind.failure, target)) return false;
  kind.failure.nth = 0;
  errno = kind.failure.err;
  return true;
}

std::string_view LastName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SysCalls& SysTable() { return gTable; }

const char* CallName(Call call) {
  const int i = static_cast<int>(call);
  return i >= 0 && i < kKinds ? kNames[i] : "?";
}

CallFilter OnFile(std::string name) {
  return [name = std::move(name)](const CallTarget& target) {
    if (target.name != nullptr) return LastName(target.name) == name;
    if (target.fd < 0) return false;
    // Plain libc: the look is the test's, not the program's.
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(target.fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    return LastName(std::string_view(link, static_cast<size_t>(n))) == name;
  };
}

CallFilter Creating(std::string name) {
  return [name = std::move(name)](const CallTarget& target) {
    if ((target.flags & O_TMPFILE) == O_TMPFILE) return true;
    return (target.flags & O_CREAT) != 0 && target.name != nullptr && LastName(target.name) == name;
  };
}

void FailNthCall(Call call, long nth, int err, CallFilter which) {
  gKinds[static_cast<int>(call)].failure = {
      .nth = nth, .which = std::move(which), .seen = 0, .err = err, .event = {}};
}

void OnNthCall(Call call, long nth, std::function<void()> event, CallFilter which) {
  gKinds[static_cast<int>(call)].events.push_back(
      {.nth = nth, .which = std::move(which), .seen = 0, .err = 0, .event = std::move(event)});
}

long CallCount(Call call) { return gKinds[static_cast<int>(call)].count; }

void ResetSys() {
  gTable = kRealCalls;
  for (Kind& k : gKinds) k = {};
}

// The wrappers of the list, but for those written out below.
#define OS_WRAPPER_Plain(Kind, member, Ret, Params, Args, Target) \
  Ret Sys##Kind Params { return PlannedToFail(Call::Kind, Target) ? -1 : gTable.member Args; }
#define OS_WRAPPER_Own(...)
#define OS_WRAPPER(Kind, member, Ret, Params, Args, Target, real, wrapper) \
  OS_WRAPPER_##wrapper(Kind, member, Ret, Params, Args, Target)
OS_CALLS(OS_WRAPPER)
#undef OS_WRAPPER
#undef OS_WRAPPER_Own
#undef OS_WRAPPER_Plain

int SysClose(int fd) {
  // A planned failure of close still releases the descriptor, as Linux does
  // when close reports an error: only the report is injected.
  if (PlannedToFail(Call::Close, OnFd(fd))) {
    const int err = errno;
    gTable.close(fd);
    errno = err;
    return -1;
  }
  return gTable.close(fd);
}

int SysGlob(const char* pattern, int flags, int (*onError)(const char* path, int err),
            glob_t* found) {
  return PlannedToFail(Call::Glob, AtName(AT_FDCWD, pattern))
             ? GLOB_ABORTED
             : gTable.glob(pattern, flags, onError, found);
}

char* SysGetcwd(char* buf, size_t size) {
  return PlannedToFail(Call::Getcwd, OnFd(AT_FDCWD)) ? nullptr : gTable.getcwd(buf, size);
}

}  // namespace os
