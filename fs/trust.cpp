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

// More links than this at a file's name is a loop, as the kernel counts it.
constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NotTrustedOwner(uid_t owner) {
  return "is owned by user " + std::to_string(owner) + ", neither root nor the user running this";
}

// Why nobody but root and this user can be sure to have put the entries of
// `dir` there, or empty when that is so.
std::string DirectoryDoubt(const struct stat& dir, const std::string& which) {
  if (!TrustedOwner(dir.st_uid)) return which + " " + NotTrustedOwner(dir.st_uid);
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0) {
    return which + " may be written by its group or others (mode " + Octal(dir.st_mode) + ")";
  }
  return {};
}

// In a sticky directory that others may write, anyone may add a name, but
// only the entry's owner may replace it: the entry itself, a link too, must
// be root's or this user's. Why it is not, or empty.
std::string EntryDoubt(const struct stat& dir, const struct stat& entry, const std::string& shown) {
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!shared || TrustedOwner(entry.st_uid)) return {};
  return std::string(S_ISLNK(entry.st_mode) ? "the link '" : "'") + shown +
         "' in a sticky directory " + NotTrustedOwner(entry.st_uid);
}

std::string Joined(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// Every step on the way to a configuration: from a trusted directory to an
// entry nobody else could have put there. `why` gets the first doubt.
StepCheck RouteCheck(std::string& why) {
  return [&why](const Step& step) {
    const std::string where =
        step.dirShown == "." ? "the current directory" : "the directory '" + step.dirShown + "'";
    why = DirectoryDoubt(step.dir, where);
    if (why.empty()) why = EntryDoubt(step.dir, step.entry, Joined(step.dirShown, step.name));
    return why.empty();
  };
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
  std::string dirShown, name;
  SplitPath(path, dirShown, name);
  std::string doubt;
  os::OwnedFd dir = WalkToDirectory(AT_FDCWD, dirShown, RouteCheck(doubt), ".");
  if (dir.fd < 0) {
    if (doubt.empty()) return nullptr;
    return Distrusted(Distrust::OthersCanWrite, doubt, distrust, why);
  }
  // The name, and each link there in turn, is looked at where it lies
  // before anything is opened: a device is not even opened (opening some
  // has effects of its own), and a link is judged by who could have put it
  // there before it is read.
  std::string shown = textio::HostPath(path);
  std::string which = "its directory";
  struct stat entry, dirSt;
  for (int links = 0;; ++links) {
    if (os::SysFstatat(dir.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        os::SysFstat(dir.fd, &dirSt) != 0) {
      return nullptr;
    }
    doubt = DirectoryDoubt(dirSt, which);
    if (doubt.empty()) doubt = EntryDoubt(dirSt, entry, shown);
    if (!doubt.empty()) return Distrusted(Distrust::OthersCanWrite, doubt, distrust, why);
    if (!S_ISLNK(entry.st_mode)) break;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return nullptr;
    }
    char target[4096];
    const ssize_t length = os::SysReadlinkat(dir.fd, name.c_str(), target, sizeof target);
    if (length < 0) return nullptr;
    if (static_cast<size_t>(length) >= sizeof target) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    const std::string text(target, static_cast<size_t>(length));
    std::string targetDir;
    SplitHostPath(text, targetDir, name);
    const bool absolute = text.starts_with('/');
    shown = absolute ? text : Joined(dirShown, text);
    const std::string from = absolute           ? targetDir
                             : targetDir == "." ? dirShown
                                                : Joined(dirShown, targetDir);
    os::OwnedFd next = WalkToDirectory(dir.fd, targetDir, RouteCheck(doubt), dirShown);
    if (next.fd < 0) {
      if (doubt.empty()) return nullptr;
      return Distrusted(Distrust::OthersCanWrite, doubt, distrust, why);
    }
    dir = std::move(next);
    dirShown = from;
    which = "the directory its link leads to";
  }
  if (!S_ISREG(entry.st_mode)) {
    return Distrusted(Distrust::NotRegular, "it is not a regular file", distrust, why);
  }
  // O_NONBLOCK: a FIFO put at the name meanwhile must not hold the open up;
  // O_NOFOLLOW: nor may a link put there.
  struct stat st;
  os::OwnedFd file(
      os::SysOpenat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
  if (file.fd < 0 || os::SysFstat(file.fd, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    return Distrusted(Distrust::NotRegular, "it is not a regular file", distrust, why);
  }
  if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino) {
    errno = EAGAIN;  // replaced between the look and the open
    return nullptr;
  }
  if (st.st_size > maxBytes) {
    return Distrusted(Distrust::TooLarge,
                      "it is larger than " + std::to_string(maxBytes) + " bytes", distrust, why);
  }
  if (!TrustedOwner(st.st_uid)) {
    return Distrusted(Distrust::OthersCanWrite, "it " + NotTrustedOwner(st.st_uid), distrust, why);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Distrusted(Distrust::OthersCanWrite,
                      "its group or others may write it (mode " + Octal(st.st_mode) + ")", distrust,
                      why);
  }
  return textio::AdoptDescriptor(file.Release(), false);
}

bool ChangeDirectoryTrusted(const std::string& path, std::string& why) {
  why.clear();
  if (path.empty()) {  // as chdir(2) has it
    errno = ENOENT;
    return false;
  }
  const os::OwnedFd dir = WalkToDirectory(AT_FDCWD, path, RouteCheck(why), ".");
  if (dir.fd < 0) return false;
  return ChangeDirectory(dir.fd);
}

}  // namespace fs
