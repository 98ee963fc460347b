/*
 * Changes a file in place through one open descriptor. A caller opens the file by identity, asks
 * for the block unit of its file system, then passes multiples of that unit to the collapse calls.
 * No size or position is kept between calls, so offsets noted before a collapse must be moved down
 * by the caller.
 */
#include "fs/collapse.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "os/calls.h"

namespace fs {
namespace {

struct KnownFileSystem {
  long magic;
  const char* name;
};

constexpr KnownFileSystem kFileSystems[] = {
    {0xEF53, "ext4"},          {0x58465342, "xfs"},      {0x9123683E, "btrfs"},
    {0x01021994, "tmpfs"},     {0x858458F6, "ramfs"},    {0x6969, "nfs"},
    {0x794C7630, "overlayfs"}, {0x65735546, "fuse"},     {0x2FC12FC1, "zfs"},
    {0xF2F52010, "f2fs"},      {0x4D44, "vfat"},         {0x2011BAB0, "exfat"},
    {0x5346544E, "ntfs"},      {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},
    {0x00C36400, "ceph"},      {0x73717368, "squashfs"}, {0x01161970, "gfs2"},
    {0x24051905, "ubifs"},     {0x5346414F, "afs"},
};

}  // namespace

std::string FileSystemName(int fd) {
  struct statfs fs;
  if (os::SysFstatfs(fd, &fs) != 0) return "its file system";
  for (const KnownFileSystem& known : kFileSystems) {
    if (fs.f_type == known.magic) return known.name;
  }
  // The prefix takes 14 characters, a 64-bit value at most 16 digits and the terminator one: 31 of
  // the 32.
  char hex[32];
  std::snprintf(hex, sizeof hex, "file system 0x%lx", static_cast<unsigned long>(fs.f_type));
  return hex;
}

bool OpenInPlace(const Directory& directory, const std::string& name, const FileId& expected,
                 InPlaceFile& file) {
  struct stat st;
  // Linux appends on a descriptor opened with O_APPEND even when pwrite names an offset, so that
  // flag is left out.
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
  return CollapseRange(file, 0, length);
}

bool CollapseRange(const InPlaceFile& file, int64_t offset, int64_t length) {
  for (;;) {
    // Alignment and range are left to the kernel to check. Only EINTR leads to another try: a
    // repeat after success would take out a second range.
    if (os::SysFallocate(file.fd, FALLOC_FL_COLLAPSE_RANGE, static_cast<off_t>(offset),
                         static_cast<off_t>(length)) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool FindHole(const InPlaceFile& file, int64_t from, int64_t& start, int64_t& end) {
  // The seeks move the descriptor's offset, which WriteAt does not use. The end of the file counts
  // as a hole, but a `from` at or past it fails.
  const off_t hole = os::SysLseek(file.fd, static_cast<off_t>(from), SEEK_HOLE);
  if (hole < 0) return false;
  // Past the last hole comes the end of the file, where SEEK_DATA finds
  // nothing.
  const off_t data = os::SysLseek(file.fd, hole, SEEK_DATA);
  if (data < 0) return false;
  start = hole;
  end = data;
  return true;
}

bool WriteAt(const InPlaceFile& file, std::string_view bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = os::SysPwrite(file.fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, or the loop might never end. Bytes written before a failure
    // stay in the file.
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
