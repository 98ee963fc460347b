/*
 * Collects file change notices through one non-blocking descriptor: Open must succeed first, Add
 * then ties paths to it, and Read drains the queue into events whose wd tells which Add they
 * belong to.
 */
#include "fs/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

namespace fs {

bool Inotify::Open() {
  fd_.Reset(os::SysInotifyInit1(IN_NONBLOCK | IN_CLOEXEC));
  return fd_.fd >= 0;
}

int Inotify::Add(const std::string& path, uint32_t mask, bool follow) {
  return os::SysInotifyAddWatch(fd_.fd, path.c_str(), follow ? mask : mask | IN_DONT_FOLLOW);
}

void Inotify::Remove(int wd) { os::SysInotifyRmWatch(fd_.fd, wd); }

bool Inotify::Read(std::vector<WatchEvent>& events) {
  // Room for many events at once; each is a header and its padded name.
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = os::SysRead(fd_.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is drained, the normal way out; after another error, events already
      // appended stay in the vector.
      return errno == EAGAIN;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof header);
      const char* name = buffer + at + sizeof header;
      events.push_back({header.wd, header.mask, std::string(name, strnlen(name, header.len))});
      // The step uses the padded len, not the string's length: "a.log" with len 16 after a 16-byte
      // header moves at by 32.
      at += static_cast<ssize_t>(sizeof header + header.len);
    }
  }
}

int64_t SizeAt(const std::string& path) {
  struct stat st {};
  if (os::SysFstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // For a link this is the length of its target's path.
  return st.st_size;
}

}  // namespace fs
