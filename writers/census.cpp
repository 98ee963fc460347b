#include "writers/census.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "os/calls.h"

namespace writers {
namespace {

// Long enough for any line of a maps file: a path is at most 4096 bytes.
constexpr size_t kMapsBufferSize = size_t{16} * 1024;
constexpr size_t kFdinfoBufferSize = 4096;

// A process can end, and a descriptor be closed, at any moment while it is
// looked at: that is not a failure. Anything else means it cannot be seen.
enum class Look { Seen, Gone, Hidden };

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

// Calls `each` with every name in the directory. Returns how the listing
// ended.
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
      each(entry->d_name);
    }
  }
}

ssize_t ReadSome(int fd, char* buf, size_t count) {
  for (;;) {
    const ssize_t n = os::SysProcRead(fd, buf, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The open flags of descriptor `fd` of process `pid`.
Look FlagsOf(int procDir, const char* pid, const char* fd, int& flags) {
  std::string name = std::string(pid) + "/fdinfo/" + fd;
  os::OwnedFd info;
  const Look opened = OpenProc(procDir, name.c_str(), 0, info);
  if (opened != Look::Seen) return opened;
  char text[kFdinfoBufferSize];
  size_t have = 0;
  while (have < sizeof text) {
    const ssize_t n = ReadSome(info.fd, text + have, sizeof text - have);
    if (n < 0) return LookFor(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return FlagsFromFdinfo(std::string_view(text, have), flags) ? Look::Seen : Look::Hidden;
}

void CountDescriptor(int flags, WriterCensus& census) {
  const int access = flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) return;
  if ((flags & O_APPEND) != 0) {
    ++census.appending;
  } else {
    ++census.notAppending;
  }
}

// The descriptors of one process.
Look CountDescriptors(int procDir, const char* pid, const fs::FileId& file, int skipFd,
                      WriterCensus& census) {
  os::OwnedFd fds;
  const Look opened = OpenProc(procDir, (std::string(pid) + "/fd").c_str(), O_DIRECTORY, fds);
  if (opened != Look::Seen) return opened;
  Look worst = Look::Seen;
  const Look listed = ForEachName(fds.fd, [&](const char* fd) {
    if (!IsNumber(fd) || (skipFd >= 0 && std::atoi(fd) == skipFd)) return;
    struct stat st;
    if (os::SysProcStat(fds.fd, fd, &st, 0) != 0) {
      if (LookFor(errno) == Look::Hidden) worst = Look::Hidden;
      return;  // closed meanwhile
    }
    if (static_cast<uint64_t>(st.st_dev) != file.device ||
        static_cast<uint64_t>(st.st_ino) != file.inode) {
      return;
    }
    int flags = 0;
    const Look looked = FlagsOf(procDir, pid, fd, flags);
    if (looked == Look::Seen) CountDescriptor(flags, census);
    if (looked == Look::Hidden) worst = Look::Hidden;
  });
  return listed == Look::Seen ? worst : listed;
}

// The shared mappings of one process, read line by line in a fixed buffer.
// A line too long for it is judged by its beginning, which holds every
// field looked at, and the rest of it is dropped.
Look CountMappings(int procDir, const char* pid, const fs::FileId& file, WriterCensus& census) {
  os::OwnedFd maps;
  const Look opened = OpenProc(procDir, (std::string(pid) + "/maps").c_str(), 0, maps);
  if (opened != Look::Seen) return opened;
  std::unique_ptr<char[]> buf(new char[kMapsBufferSize]);
  const auto judge = [&](size_t from, size_t to) {
    if (MapsLineSharesFile(std::string_view(buf.get() + from, to - from), file)) {
      ++census.notAppending;
    }
  };
  size_t have = 0;
  bool dropping = false;  // inside the rest of a line already judged
  for (;;) {
    const ssize_t n = ReadSome(maps.fd, buf.get() + have, kMapsBufferSize - have);
    if (n < 0) return LookFor(errno);
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* lf = std::memchr(buf.get() + start, '\n', have - start)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buf.get());
      if (!dropping) judge(start, end);
      dropping = false;
      start = end + 1;
    }
    if (n == 0) {
      if (!dropping && have > start) judge(start, have);
      return Look::Seen;
    }
    if (start == 0 && have == kMapsBufferSize) {
      if (!dropping) judge(0, have);
      dropping = true;
      start = have;
    }
    std::memmove(buf.get(), buf.get() + start, have - start);
    have -= start;
  }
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

}  // namespace

bool FlagsFromFdinfo(std::string_view fdinfo, int& flags) {
  constexpr std::string_view kKey = "flags:";
  for (size_t line = 0; line < fdinfo.size();) {
    if (fdinfo.substr(line, kKey.size()) == kKey) {
      size_t at = line + kKey.size();
      while (at < fdinfo.size() && (fdinfo[at] == '\t' || fdinfo[at] == ' ')) ++at;
      unsigned long long value = 0;
      if (!ReadNumber(fdinfo, at, 8, value)) return false;
      flags = static_cast<int>(value);
      return true;
    }
    const size_t lf = fdinfo.find('\n', line);
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  return false;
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

WriterCensus CountWriters(const fs::FileId& file, int skipFd) {
  WriterCensus census;
  os::OwnedFd proc;
  if (OpenProc(AT_FDCWD, "/proc", O_DIRECTORY, proc) != Look::Seen) {
    census.complete = false;
    return census;
  }
  const std::string self = std::to_string(getpid());
  bool sawFirstProcess = false;
  const Look listed = ForEachName(proc.fd, [&](const char* pid) {
    if (!IsNumber(pid)) return;
    const int skip = self == pid ? skipFd : -1;
    Look looked = CountDescriptors(proc.fd, pid, file, skip, census);
    if (looked == Look::Seen) looked = CountMappings(proc.fd, pid, file, census);
    if (looked == Look::Hidden) census.complete = false;
    // The first process of the namespace never ends; when it cannot be
    // looked at, others are hidden from this one too (another user's, or
    // a /proc mounted to hide them).
    if (std::strcmp(pid, "1") == 0 && looked == Look::Seen) sawFirstProcess = true;
  });
  if (listed != Look::Seen || !sawFirstProcess) census.complete = false;
  return census;
}

}  // namespace writers
