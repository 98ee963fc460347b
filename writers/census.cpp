#include "writers/census.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/calls.h"

namespace writers {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any line of a maps file: a path is at most 4096 bytes.
constexpr size_t kMapsBufferSize = size_t{16} * 1024;
constexpr size_t kFdinfoBufferSize = 4096;
// How many writers without O_APPEND a reason names.
constexpr int kWritersNamed = 3;
// How often, in descriptors, a long table is checked against the deadline.
constexpr int kDeadlineEvery = 256;

// What a look denied for want of CAP_SYS_PTRACE says, whichever process it
// met first: the right is what would let it see them all.
constexpr const char* kWithoutPtrace =
    "other users' processes cannot be looked at without CAP_SYS_PTRACE, which would let this run "
    "read their descriptors and mappings in /proc (read only)";

// Whether this process may read other users' processes in /proc
// (CAP_SYS_PTRACE in effect). Where that cannot be told, it may.
bool MayReadOthersProcesses() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (os::SysCapget(&header, data) != 0) return true;
  return (data[CAP_SYS_PTRACE / 32].effective & (1U << (CAP_SYS_PTRACE % 32))) != 0;
}

// A process can end, and a descriptor be closed, at any moment while it is
// looked at: that is not a failure. Anything else means it cannot be seen;
// Stop means the look has what it needs, or ran out of time.
enum class Look { Seen, Gone, Hidden, Stop };

Look LookFor(int err) { return err == ENOENT || err == ESRCH ? Look::Gone : Look::Hidden; }

Look OpenProc(int dirfd, const char* name, int flags, os::OwnedFd& handle) {
  handle.fd = os::SysProcOpen(dirfd, name, flags | O_RDONLY | O_CLOEXEC);
  return handle.fd >= 0 ? Look::Seen : LookFor(errno);
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Calls `each` with every name in the directory until it returns false.
// Returns how the listing ended (Stop when `each` stopped it).
template <typename Each>
Look ForEachName(int dirfd, Each each) {
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t n = os::SysProcList(dirfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LookFor(errno);
    if (n == 0) return Look::Seen;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      if (!each(entry->d_name)) return Look::Stop;
    }
  }
}

ssize_t ReadSome(int fd, char* buf, size_t count) {
  for (;;) {
    const ssize_t n = os::SysProcRead(fd, buf, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads a small file into `text` (at most its size); its length. It stops
// at the end of the file, or once `enough` says what was read is all the
// caller needs.
Look ReadSmall(int dirfd, const char* name, char* text, size_t size, size_t& have,
               bool (*enough)(std::string_view) = nullptr) {
  os::OwnedFd file;
  const Look opened = OpenProc(dirfd, name, 0, file);
  if (opened != Look::Seen) return opened;
  have = 0;
  while (have < size) {
    const ssize_t n = ReadSome(file.fd, text + have, size - have);
    if (n < 0) return LookFor(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (enough != nullptr && enough(std::string_view(text, have))) break;
  }
  return Look::Seen;
}

// Reads an unsigned number in base `base`; moves `at` past it.
bool ReadNumber(std::string_view text, size_t& at, int base, unsigned long long& value) {
  const size_t from = at;
  value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0 || digit >= base) break;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return at > from;
}

// Moves `at` past one field and the blanks after it.
void SkipField(std::string_view text, size_t& at) {
  while (at < text.size() && text[at] != ' ') ++at;
  while (at < text.size() && text[at] == ' ') ++at;
}

// The number after `key` on a line of `text` that begins with it.
bool KeyedNumber(std::string_view text, std::string_view key, int base, unsigned long long& value) {
  for (size_t line = 0; line < text.size();) {
    if (text.substr(line, key.size()) == key) {
      size_t at = line + key.size();
      while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
      return ReadNumber(text, at, base, value);
    }
    const size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  return false;
}

// Whether a line of `text` begins with `key` and is whole (its line end
// read).
bool HasWholeLine(std::string_view text, std::string_view key) {
  for (size_t line = 0; line < text.size();) {
    const size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) return false;
    if (text.substr(line, key.size()) == key) return true;
    line = lf + 1;
  }
  return false;
}

// Whether the beginning of an fdinfo already holds whole every line the
// look reads from it. The kernel gives the whole file to the first read, so
// its end is then not asked for: one call fewer a descriptor open for
// writing, the dearest kind to look at. Where a line is missing (an older
// kernel has no "ino:") the file is read to its end.
bool FdinfoHasAll(std::string_view text) {
  return HasWholeLine(text, "flags:") && HasWholeLine(text, "mnt_id:") &&
         HasWholeLine(text, "ino:");
}

// Calls `judge` with every line of the open file `fd`, read in a fixed
// buffer. A line too long for it is judged by its beginning, and the rest
// of it is dropped.
template <typename Judge>
Look ForEachLine(int fd, Judge judge) {
  std::unique_ptr<char[]> buf(new char[kMapsBufferSize]);
  size_t have = 0;
  bool dropping = false;  // inside the rest of a line already judged
  for (;;) {
    const ssize_t n = ReadSome(fd, buf.get() + have, kMapsBufferSize - have);
    if (n < 0) return LookFor(errno);
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* lf = std::memchr(buf.get() + start, '\n', have - start)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buf.get());
      if (!dropping) judge(std::string_view(buf.get() + start, end - start));
      dropping = false;
      start = end + 1;
    }
    if (n == 0) {
      if (!dropping && have > start) judge(std::string_view(buf.get() + start, have - start));
      return Look::Seen;
    }
    if (start == 0 && have == kMapsBufferSize) {
      if (!dropping) judge(std::string_view(buf.get(), have));
      dropping = true;
      start = have;
    }
    std::memmove(buf.get(), buf.get() + start, have - start);
    have -= start;
  }
}

// One mount as mountinfo tells it.
struct Mount {
  uint64_t id;
  uint64_t device;
};

// One file a look is for: as stat gives it, as /proc tells it (the device
// of its mount, its inode), and what was found of it.
struct Target {
  fs::FileId file;
  uint64_t device = 0, inode = 0;
  WriterCensus census = {};
  int named = 0;  // writers without O_APPEND named so far

  void Say(const std::string& words) {
    if (!census.why.empty()) census.why += "; ";
    census.why += words;
  }
};

// Everything one look works with.
struct Looker {
  const LookOptions& options;
  std::vector<Target> targets;
  int proc = -1;
  std::vector<Mount> mounts = {};
  std::string self = {};
  bool outOfTime = false;
  long sinceClock = 0;

  // Said of every file looked for.
  void Say(const std::string& words) {
    for (Target& target : targets) target.Say(words);
  }

  // The process's command name, for a reason.
  std::string Comm(const std::string& pid) const {
    char text[64];
    size_t have = 0;
    if (ReadSmall(proc, (pid + "/comm").c_str(), text, sizeof text, have) != Look::Seen) return "?";
    std::string name(text, have);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  // A process that cannot be looked at leaves every file's look
  // incomplete; the first reason is the one told. Where it was denied
  // (`err`) to a run without the right to read other users' processes,
  // that right is what the reason names, not the process.
  void Hidden(const std::string& pid, const std::string& reason, int err = 0) {
    std::string words;
    for (Target& target : targets) {
      if (!target.census.complete) continue;
      target.census.complete = false;
      if (words.empty() && (err == EACCES || err == EPERM) && !MayReadOthersProcesses()) {
        words = kWithoutPtrace;
      } else if (words.empty()) {
        words = "cannot look at process " + pid + " (" + Comm(pid) + "): ";
        words += reason;
      }
      target.Say(words);
    }
  }

  void Writer(Target& target, const std::string& pid, const char* how) {
    ++target.census.notAppending;
    if (target.named < kWritersNamed) {
      target.Say("process " + pid + " (" + Comm(pid) + ") " + how);
    } else if (target.named == kWritersNamed) {
      target.Say("and others");
    }
    ++target.named;
  }

  // Whether the look has what it needs, or must end now.
  bool Done() {
    if (outOfTime) return true;
    if (options.untilOne && std::all_of(targets.begin(), targets.end(), [](const Target& t) {
          return t.census.notAppending > 0 || !t.census.complete;
        })) {
      return true;
    }
    if (options.deadline != Clock::time_point::max() && Clock::now() > options.deadline) {
      outOfTime = true;
      for (Target& target : targets) target.census.complete = false;
      Say("the look at every process ran out of time");
      return true;
    }
    return false;
  }

  bool CheckClock() {
    if (++sinceClock < kDeadlineEvery) return !outOfTime;
    sinceClock = 0;
    return !Done();
  }

  const Mount* FindMount(uint64_t id) const {
    for (const Mount& m : mounts) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  // The mounts of the mount namespace that `pid` ("self", or a process)
  // is in, added to those known.
  Look LoadMounts(const std::string& pid) {
    os::OwnedFd info;
    const Look opened = OpenProc(proc, (pid + "/mountinfo").c_str(), 0, info);
    if (opened != Look::Seen) return opened;
    return ForEachLine(info.fd, [&](std::string_view line) {
      Mount m{};
      if (ParseMountinfoLine(line, m.id, m.device) && FindMount(m.id) == nullptr) {
        mounts.push_back(m);
      }
    });
  }

  // How /proc names the file a descriptor of this process has open, where
  // it can tell.
  bool ProcNames(int fd, uint64_t& device, uint64_t& inode) {
    char text[kFdinfoBufferSize];
    size_t have = 0;
    FdInfo info;
    if (ReadSmall(proc, ("self/fdinfo/" + std::to_string(fd)).c_str(), text, sizeof text, have) !=
            Look::Seen ||
        !ParseFdinfo(std::string_view(text, have), info) || !info.hasMount || !info.hasInode) {
      return false;
    }
    const Mount* mount = FindMount(info.mount);
    if (mount == nullptr) return false;
    device = mount->device;
    inode = info.inode;
    return true;
  }

  // How /proc names the files: by the caller's own descriptor of the one
  // file where there is one, as stat gives them otherwise.
  void LearnTheFiles() {
    for (Target& target : targets) {
      target.device = target.file.device;
      target.inode = target.file.inode;
    }
    // Without this process's own mounts no descriptor's file system can be
    // told.
    if (LoadMounts("self") != Look::Seen) {
      for (Target& target : targets) target.census.complete = false;
      Say(std::string("cannot read the mount table: ") + std::strerror(errno));
      return;
    }
    const int fd = options.ownFd >= 0 ? options.ownFd : options.skipFd;
    if (fd >= 0 && targets.size() == 1) ProcNames(fd, targets[0].device, targets[0].inode);
  }

  // One descriptor table: `table` is "<pid>" or "<pid>/task/<tid>".
  Look CountDescriptors(const std::string& pid, const std::string& table, int skipFd) {
    os::OwnedFd fds, infos;
    const Look opened = OpenProc(proc, (table + "/fd").c_str(), O_DIRECTORY, fds);
    if (opened == Look::Hidden)
      Hidden(pid, std::string("its descriptors: ") + std::strerror(errno), errno);
    if (opened != Look::Seen) return opened;
    Look worst = Look::Seen;
    std::string reason;
    int worstErr = 0;
    const Look listed = ForEachName(fds.fd, [&](const char* fd) {
      if (!CheckClock()) return false;
      if (!IsNumber(fd) || (skipFd >= 0 && std::atoi(fd) == skipFd)) return true;
      // The link itself, not where it leads: its mode says whether the
      // descriptor is open for writing, and nothing of the target's file
      // system is touched.
      struct stat link;
      if (os::SysProcStat(fds.fd, fd, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        if (LookFor(errno) == Look::Hidden) {
          worst = Look::Hidden;
          worstErr = errno;
          reason = std::string("descriptor ") + fd + ": " + std::strerror(errno);
        }
        return true;  // closed meanwhile
      }
      if ((link.st_mode & S_IWUSR) == 0) return true;
      if (infos.fd < 0) {
        const Look info = OpenProc(proc, (table + "/fdinfo").c_str(), O_DIRECTORY, infos);
        if (info != Look::Seen) {
          worst = info;
          worstErr = errno;
          if (info == Look::Hidden) reason = std::string("fdinfo: ") + std::strerror(errno);
          return false;
        }
      }
      char text[kFdinfoBufferSize];
      size_t have = 0;
      const Look read = ReadSmall(infos.fd, fd, text, sizeof text, have, FdinfoHasAll);
      if (read == Look::Gone) return true;
      FdInfo info;
      if (read == Look::Hidden || !ParseFdinfo(std::string_view(text, have), info)) {
        worst = Look::Hidden;
        reason = std::string("descriptor ") + fd + ": its fdinfo cannot be read";
        return true;
      }
      // Another inode is another file, whatever its device.
      const auto sameInode = [&info](const Target& t) {
        return !info.hasInode || info.inode == t.inode;
      };
      if (std::none_of(targets.begin(), targets.end(), sameInode)) return true;
      const Mount* mount = nullptr;
      if (info.hasMount) {
        mount = FindMount(info.mount);
        if (mount == nullptr) {
          LoadMounts(pid);
          mount = FindMount(info.mount);
        }
        if (mount == nullptr) {
          worst = Look::Hidden;
          reason = std::string("descriptor ") + fd + ": its mount is not known";
          return true;
        }
      }
      const int access = info.flags & O_ACCMODE;
      if (access != O_WRONLY && access != O_RDWR) return true;
      for (Target& target : targets) {
        if (!sameInode(target) || (mount != nullptr && mount->device != target.device)) continue;
        if ((info.flags & O_APPEND) != 0) {
          ++target.census.appending;
        } else {
          Writer(target, pid,
                 ("has it open for writing without O_APPEND (descriptor " + std::string(fd) + ")")
                     .c_str());
        }
      }
      return !Done();
    });
    if (worst == Look::Hidden) Hidden(pid, reason, worstErr);
    if (listed == Look::Hidden)
      Hidden(pid, std::string("its descriptors: ") + std::strerror(errno), errno);
    return listed == Look::Seen ? worst : listed;
  }

  // The shared mappings of the memory that `task` ("<pid>" or
  // "<pid>/task/<tid>") runs in. A read-only one that may never be made
  // writable (smaps has no "mw" for it) cannot write.
  Look CountMappings(const std::string& pid, const std::string& task) {
    os::OwnedFd maps;
    const Look opened = OpenProc(proc, (task + "/maps").c_str(), 0, maps);
    if (opened == Look::Hidden) {
      Hidden(pid, std::string("its mappings: ") + std::strerror(errno), errno);
    }
    if (opened != Look::Seen) return opened;
    std::vector<ReadOnlyMapping> readOnly;
    const Look read = ForEachLine(maps.fd, [&](std::string_view line) {
      for (size_t i = 0; i < targets.size(); ++i) {
        if (!MapsLineSharesFile(line, targets[i].file)) continue;
        const size_t perms = line.find(' ');
        if (perms != std::string_view::npos && perms + 2 < line.size() && line[perms + 2] == 'w') {
          Writer(targets[i], pid, "maps it shared and writable");
        } else {
          readOnly.push_back({std::string(line.substr(0, perms)), i, false});
        }
      }
    });
    if (read == Look::Hidden) {
      Hidden(pid, std::string("its mappings: ") + std::strerror(errno), errno);
    }
    if (read != Look::Seen || readOnly.empty()) return read;
    return CountReadOnlyMappings(pid, task, readOnly);
  }

  // A read-only shared mapping of a target, by its address range; whether
  // smaps told of it.
  struct ReadOnlyMapping {
    std::string range;
    size_t target;
    bool known;
  };

  Look CountReadOnlyMappings(const std::string& pid, const std::string& task,
                             std::vector<ReadOnlyMapping>& mappings) {
    os::OwnedFd smaps;
    const Look opened = OpenProc(proc, (task + "/smaps").c_str(), 0, smaps);
    std::vector<size_t> mayWrite;  // targets, once for each mapping that may write
    if (opened == Look::Seen) {
      ReadOnlyMapping* inOne = nullptr;
      const Look read = ForEachLine(smaps.fd, [&](std::string_view line) {
        const size_t space = line.find(' ');
        if (space != std::string_view::npos && line.find('-') < space) {
          const std::string_view range = line.substr(0, space);
          inOne = nullptr;
          for (ReadOnlyMapping& m : mappings) {
            if (!m.known && m.range == range) inOne = &m;
          }
          return;
        }
        if (inOne != nullptr && line.substr(0, 8) == "VmFlags:") {
          inOne->known = true;
          if (VmFlagsMayWrite(line)) mayWrite.push_back(inOne->target);
          inOne = nullptr;
        }
      });
      if (read != Look::Seen) {
        mayWrite.clear();
        for (ReadOnlyMapping& m : mappings) m.known = false;
      }
    }
    // Those not found in smaps (it changed meanwhile, or cannot be read)
    // count as writers.
    for (const ReadOnlyMapping& m : mappings) {
      if (!m.known) mayWrite.push_back(m.target);
    }
    for (const size_t target : mayWrite) {
      Writer(targets[target], pid, "maps it shared, and may make it writable");
    }
    return Look::Seen;
  }

  // One process: every descriptor table of its own among its tasks, and
  // its mappings (through a live task when its leader has exited).
  Look CountProcess(const std::string& pid) {
    const int skip = pid == self ? options.skipFd : -1;
    // (A leader that has exited shows an empty table, its threads theirs.)
    Look looked = CountDescriptors(pid, pid, skip);
    if (Done()) return Look::Stop;
    std::string mapsOf = pid;
    bool firstThread = true;
    os::OwnedFd tasks;
    if (OpenProc(proc, (pid + "/task").c_str(), O_DIRECTORY, tasks) == Look::Seen) {
      const pid_t leader = static_cast<pid_t>(std::atol(pid.c_str()));
      pid_t lastTable = leader;
      ForEachName(tasks.fd, [&](const char* tid) {
        if (!IsNumber(tid) || pid == tid) return true;
        const pid_t task = static_cast<pid_t>(std::atol(tid));
        const std::string table = pid + "/task/" + tid;
        // Threads share their memory: the leader's is gone once it has
        // exited, and the mappings are read through a thread then (and
        // where that cannot be told).
        if (firstThread && os::SysKcmp(leader, task, KCMP_VM, 0, 0) != 0) mapsOf = table;
        firstThread = false;
        // A table the leader's, or the last one read, is not read again;
        // where kcmp cannot tell (not built in, or not permitted), every
        // table is read.
        const int sameAsLeader = os::SysKcmp(leader, task, KCMP_FILES, 0, 0);
        if (sameAsLeader == 0) return true;
        if (sameAsLeader > 0 && lastTable != leader &&
            os::SysKcmp(lastTable, task, KCMP_FILES, 0, 0) == 0) {
          return true;
        }
        const Look one = CountDescriptors(pid, table, skip);
        if (one == Look::Hidden) looked = Look::Hidden;
        if (one == Look::Seen && looked == Look::Gone) looked = Look::Seen;
        lastTable = task;
        return !Done();
      });
    }
    if (Done()) return Look::Stop;
    const Look mapped = CountMappings(pid, mapsOf);
    return looked == Look::Seen ? mapped : looked;
  }
};

}  // namespace

bool ParseFdinfo(std::string_view fdinfo, FdInfo& info) {
  unsigned long long value = 0;
  if (!KeyedNumber(fdinfo, "flags:", 8, value)) return false;
  info.flags = static_cast<int>(value);
  info.hasMount = KeyedNumber(fdinfo, "mnt_id:", 10, value);
  info.mount = info.hasMount ? value : 0;
  info.hasInode = KeyedNumber(fdinfo, "ino:", 10, value);
  info.inode = info.hasInode ? value : 0;
  return true;
}

bool FlagsFromFdinfo(std::string_view fdinfo, int& flags) {
  FdInfo info;
  if (!ParseFdinfo(fdinfo, info)) return false;
  flags = info.flags;
  return true;
}

bool ParseMountinfoLine(std::string_view line, uint64_t& mount, uint64_t& device) {
  // mount-id parent-id major:minor root mount-point ...
  size_t at = 0;
  unsigned long long id = 0, major = 0, minor = 0, parent = 0;
  if (!ReadNumber(line, at, 10, id) || at >= line.size() || line[at] != ' ') return false;
  ++at;
  if (!ReadNumber(line, at, 10, parent) || at >= line.size() || line[at] != ' ') return false;
  ++at;
  if (!ReadNumber(line, at, 10, major) || at >= line.size() || line[at] != ':') return false;
  ++at;
  if (!ReadNumber(line, at, 10, minor) || at >= line.size() || line[at] != ' ') return false;
  mount = id;
  device = static_cast<uint64_t>(
      makedev(static_cast<unsigned int>(major), static_cast<unsigned int>(minor)));
  return true;
}

bool MapsLineSharesFile(std::string_view line, const fs::FileId& file) {
  // start-end perms offset major:minor inode path
  size_t at = 0;
  SkipField(line, at);
  if (line.size() < at + 4 || line[at + 3] != 's') return false;
  SkipField(line, at);
  SkipField(line, at);
  unsigned long long major = 0, minor = 0, inode = 0;
  if (!ReadNumber(line, at, 16, major) || at >= line.size() || line[at] != ':') return false;
  ++at;
  if (!ReadNumber(line, at, 16, minor)) return false;
  while (at < line.size() && line[at] == ' ') ++at;
  if (!ReadNumber(line, at, 10, inode)) return false;
  const dev_t device = static_cast<dev_t>(file.device);
  return major == ::major(device) && minor == ::minor(device) && inode == file.inode;
}

bool VmFlagsMayWrite(std::string_view line) {
  constexpr std::string_view kKey = "VmFlags:";
  if (line.substr(0, kKey.size()) != kKey) return true;
  for (size_t at = kKey.size(); at < line.size();) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = std::min(line.find(' ', at), line.size());
    if (line.substr(at, end - at) == "mw") return true;
    at = end;
  }
  return false;
}

std::vector<WriterCensus> CountWritersOfEach(const std::vector<fs::FileId>& files,
                                             const LookOptions& options) {
  Looker look{options, {}};
  for (const fs::FileId& file : files) look.targets.push_back({file});
  const auto counted = [&look] {
    std::vector<WriterCensus> found;
    for (Target& target : look.targets) found.push_back(std::move(target.census));
    return found;
  };
  os::OwnedFd proc;
  if (OpenProc(AT_FDCWD, "/proc", O_DIRECTORY, proc) != Look::Seen) {
    for (Target& target : look.targets) target.census.complete = false;
    look.Say(std::string("cannot look at /proc: ") + std::strerror(errno));
    return counted();
  }
  look.proc = proc.fd;
  look.self = std::to_string(getpid());
  look.LearnTheFiles();
  bool sawFirstProcess = false;
  const Look listed = ForEachName(proc.fd, [&](const char* pid) {
    if (!IsNumber(pid)) return true;
    const Look looked = look.CountProcess(pid);
    // The first process of the namespace never ends; when it cannot be
    // looked at, others are hidden from this one too (another user's, or
    // a /proc mounted to hide them).
    if (std::strcmp(pid, "1") == 0 && looked == Look::Seen) sawFirstProcess = true;
    return !look.Done();
  });
  if (listed == Look::Hidden) {
    for (Target& target : look.targets) target.census.complete = false;
    look.Say(std::string("cannot list the processes: ") + std::strerror(errno));
  }
  if (listed == Look::Seen && !sawFirstProcess) look.Hidden("1", "not seen");
  return counted();
}

WriterCensus CountWriters(const fs::FileId& file, const LookOptions& options) {
  return std::move(CountWritersOfEach({file}, options).front());
}

bool ProcNamesAsStat(int fd, const fs::FileId& file) {
  LookOptions options;
  Looker look{options, {}};
  os::OwnedFd proc;
  if (OpenProc(AT_FDCWD, "/proc", O_DIRECTORY, proc) != Look::Seen) return false;
  look.proc = proc.fd;
  uint64_t device = 0, inode = 0;
  return look.LoadMounts("self") == Look::Seen && look.ProcNames(fd, device, inode) &&
         device == file.device && inode == file.inode;
}

WriterCensus CountWriters(const fs::FileId& file, int skipFd) {
  LookOptions options;
  options.skipFd = skipFd;
  return CountWriters(file, options);
}

}  // namespace writers
