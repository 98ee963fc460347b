#include "fs/collapse.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "os/calls.h"

namespace fs {
bool OpenInPlace(const Directory& directory, const std::string& name, const FileId& expected,
                 InPlaceFile& file) {
  struct stat st;
  file.fd = OpenRegularAt(directory.fd, name, O_RDWR, &expected, st);
  return file.fd >= 0;
}

int64_t SizeOf(const InPlaceFile& file) {
  struct stat st;
  return os::SysFstat(file.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t CollapseUnit(int fd, std::span<const long> fileSystems) {
  struct statfs fs;
  if (os::SysFstatfs(fd, &fs) != 0) return 0;
  if (std::find(fileSystems.begin(), fileSystems.end(), fs.f_type) == fileSystems.end()) return 0;
  return fs.f_bsize > 0 ? static_cast<int64_t>(fs.f_bsize) : 0;
}

bool CollapseFront(const InPlaceFile& file, int64_t length) {
  for (;;) {
    if (os::SysFallocate(file.fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(length)) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool WriteAt(const InPlaceFile& file, std::string_view bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = os::SysPwrite(file.fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SyncData(const InPlaceFile& file) {
  for (;;) {
    if (os::SysFdatasync(file.fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace fs
