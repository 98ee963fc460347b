#include "fs/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs/files.h"
#include "os/calls.h"

namespace fs {
namespace {

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why nobody but root and this user can be sure to have put the entries of
// `dir` there, or empty when that is so.
std::string DirectoryDoubt(const struct stat& dir, const char* which) {
  if (!TrustedOwner(dir.st_uid)) {
    return std::string(which) + " is owned by user " + std::to_string(dir.st_uid) +
           ", neither root nor the user running this";
  }
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0) {
    return std::string(which) + " may be written by its group or others (mode " +
           Octal(dir.st_mode) + ")";
  }
  return {};
}

// The directory the open file `fd` really lies in, held open, checked that
// it still holds the file under the name the kernel gives for it: how a
// link at the configuration's name is judged by where it leads.
int RealDirectoryOf(int fd, const struct stat& file) {
  char target[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = os::SysReadlinkat(AT_FDCWD, proc.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') return -1;
  std::string dirName, name;
  SplitHostPath(std::string_view(target, static_cast<size_t>(length)), dirName, name);
  os::OwnedFd dir(os::SysOpenat(AT_FDCWD, dirName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  struct stat there;
  if (dir.fd < 0 || os::SysFstatat(dir.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != file.st_dev || there.st_ino != file.st_ino) {
    return -1;
  }
  return dir.Release();
}

textio::Stream Distrusted(Distrust which, std::string words, Distrust& distrust, std::string& why) {
  distrust = which;
  why = std::move(words);
  errno = EPERM;
  return nullptr;
}

}  // namespace

textio::Stream OpenTrustedForReading(std::string_view path, int64_t maxBytes, Distrust& distrust,
                                     std::string& why) {
  distrust = Distrust::None;
  why.clear();
  std::string dirName, name;
  SplitPath(path, dirName, name);
  Directory dir;
  if (!OpenDirectory(dirName, dir)) return nullptr;
  // A device is not even opened (opening some has effects of its own); the
  // look after the open decides, since the name may change in between.
  struct stat st, atName, dirSt;
  if (os::SysFstatat(dir.fd, name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    return Distrusted(Distrust::NotRegular, "it is not a regular file", distrust, why);
  }
  // O_NONBLOCK: a FIFO put at the name meanwhile must not hold the open up.
  os::OwnedFd file(os::SysOpenat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (file.fd < 0 || os::SysFstat(file.fd, &st) != 0 || os::SysFstat(dir.fd, &dirSt) != 0 ||
      os::SysFstatat(dir.fd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0) {
    return nullptr;
  }
  if (!S_ISREG(st.st_mode))
    return Distrusted(Distrust::NotRegular, "it is not a regular file", distrust, why);
  if (st.st_size > maxBytes) {
    return Distrusted(Distrust::TooLarge,
                      "it is larger than " + std::to_string(maxBytes) + " bytes", distrust, why);
  }
  if (!TrustedOwner(st.st_uid)) {
    return Distrusted(Distrust::OthersCanWrite,
                      "it is owned by user " + std::to_string(st.st_uid) +
                          ", neither root nor the user running this",
                      distrust, why);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Distrusted(Distrust::OthersCanWrite,
                      "its group or others may write it (mode " + Octal(st.st_mode) + ")", distrust,
                      why);
  }
  std::string doubt = DirectoryDoubt(dirSt, "its directory");
  if (doubt.empty() && S_ISLNK(atName.st_mode)) {
    const os::OwnedFd real(RealDirectoryOf(file.fd, st));
    struct stat realSt;
    if (real.fd < 0 || os::SysFstat(real.fd, &realSt) != 0) {
      doubt = "it is a link, and where it leads cannot be checked";
    } else {
      doubt = DirectoryDoubt(realSt, "the directory its link leads to");
    }
  }
  if (!doubt.empty()) return Distrusted(Distrust::OthersCanWrite, doubt, distrust, why);
  return textio::AdoptDescriptor(file.Release(), false);
}

}  // namespace fs
