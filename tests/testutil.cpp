/*
 * Gives the tests scratch directories, file systems with wanted properties, scoped process state
 * and child processes with captured output. Directories start from TempBase(), which is settled
 * once per process; the Collapsing kind goes through CollapsingBase(), which may build a
 * loop-mounted ext4 as a fallback. Where a wanted file system cannot be had, a reason string is
 * kept for the caller. Mounts shared by the whole process are dropped by atexit handlers that
 * compare the pid, since a forked child inherits those handlers. Children started here leave
 * through ExecIn, which ends in exec or _exit and so does not run them.
 */
#include "tests/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "textio/console.h"

namespace testutil {

namespace {

// A directory bind-mounted on itself, under TMPDIR, where /proc/self/mountinfo
// lists no mount for TMPDIR (in a chroot whose root is not a mount point): on
// a listed mount the writers of a file can be known. Made by root only, once
// per process, and left by that process at its exit.
std::string gOwnMount;
pid_t gOwnMountOwner = -1;

void DropOwnMount() {
  if (getpid() != gOwnMountOwner) return;
  // Detached before the removal, as the directory cannot be removed while it is a mount point. The
  // bind mount showed the directory's own files, so remove_all still finds them afterwards.
  umount2(gOwnMount.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(gOwnMount, ignored);
}

// Returns `given` itself when its mount is listed, when the process is not root, or when a step
// fails; the caller gets a usable base in each case, though not necessarily a listed one.
std::string ListedBase(const std::string& given) {
  if (geteuid() != 0 || MountListed(given)) return given;
  std::string own = given + "/prunetail-mount-XXXXXX";
  if (mkdtemp(own.data()) == nullptr) return given;
  // Binding the directory onto itself changes none of its contents but creates a mount of its own,
  // which mountinfo can then list.
  if (mount(own.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    rmdir(own.c_str());
    return given;
  }
  chmod(own.c_str(), 01777);  // as /tmp: tests run programs as other users
  gOwnMount = own;
  gOwnMountOwner = getpid();
  std::atexit(DropOwnMount);
  return own;
}

}  // namespace

std::string TempBase() {
  const char* given = std::getenv("TMPDIR");
  // The static is initialised by the first call alone, so a later change of TMPDIR, by ScopedEnv
  // for example, does not move the base. An empty TMPDIR counts as unset.
  static const std::string base = ListedBase(given != nullptr && *given != '\0' ? given : "/tmp");
  return base;
}

namespace {

// The working directory the tests started in (ctest's: the build tree).
const std::string kStartDir = std::filesystem::current_path().string();

// mkdtemp replaces the XXXXXX in place, so `templ` holds the real name afterwards. A failure is
// recorded without ending the test, and the empty result tells TempDir and TmpfsDir that there is
// nothing to remove.
std::string MakeDirUnder(const std::string& base) {
  std::string templ = base + "/prunetail-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp under " << base << " failed: " << std::strerror(errno);
    return "";
  }
  return templ;
}

constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;

std::string FileSystemName(long type) {
  switch (type) {
    case kTmpfs:
      return "tmpfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    case 0x65735546:
      return "fuse";
    default: {
      char hex[32];
      // At most 14 characters of text, 16 hex digits and the terminator, 31 in all, fit the
      // buffer. ext4 and xfs have no case above, so ext4 would read "file system 0xef53".
      std::snprintf(hex, sizeof hex, "file system 0x%lx", static_cast<unsigned long>(type));
      return hex;
    }
  }
}

// Why `dir` is not on a file system of `type`; empty where it is.
std::string WhyNotOn(const std::string& dir, long type) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return dir + ": " + std::strerror(errno);
  return fs.f_type == type ? "" : dir + " is on " + FileSystemName(fs.f_type);
}

// The ext4 that this process's Collapsing directories are made on where
// TempBase() does not collapse: made the first time one is wanted, left
// by the process at its exit (a forked child's exit leaves it be).
LoopExt4* gOwnExt4 = nullptr;
pid_t gOwnExt4Owner = -1;

// Registered after TempBase() has run, so it is called before DropOwnMount: atexit handlers run in
// reverse order, and this ext4 may lie inside that mount.
void DropOwnExt4() {
  if (getpid() == gOwnExt4Owner) delete gOwnExt4;
}

const LoopExt4& OwnExt4() {
  if (gOwnExt4 == nullptr) {
    // Kept even if the mounting failed, so that later calls do not try again and why() can still
    // be asked.
    gOwnExt4 = new LoopExt4(128);
    gOwnExt4Owner = getpid();
    std::atexit(DropOwnExt4);
  }
  return *gOwnExt4;
}

// Where Collapsing directories go in this process, chosen once; empty where
// none could be had, `why` then saying why.
const std::string& CollapsingBase(std::string& why) {
  static std::string base, lack;
  static bool chosen = false;
  if (!chosen) {
    chosen = true;
    // Candidates go from the usual base to the process's own ext4, then to two existing
    // directories. The ext4 is built only if the first is refused, as OwnExt4() is called in the
    // else branch.
    lack = WhyNotCollapsing(TempBase());
    if (lack.empty()) {
      base = TempBase();
    } else if (const LoopExt4& own = OwnExt4(); own.mounted()) {
      base = own.path();
      lack.clear();
    } else {
      lack = "no file system here takes blocks off a file's front: " + lack + "; " + own.why();
      for (const std::string& found : {std::string("/var/tmp"), kStartDir}) {
        const std::string whyNot = WhyNotCollapsing(found);
        if (whyNot.empty()) {
          base = found;
          lack.clear();
          break;
        }
        // Each refusal is appended, so that the final message names what was tried and why it
        // would not do.
        lack += "; " + whyNot;
      }
    }
  }
  why = lack;
  return base;
}

}  // namespace

// With no collapsing base the directory is still made, under TempBase(), and lack_ says why. A
// test that depends on collapsing must therefore look at the reason, not at whether a path exists.
TempDir::TempDir(Where where) {
  std::string base = TempBase();
  if (where == Where::Collapsing) {
    const std::string& collapsing = CollapsingBase(lack_);
    if (!collapsing.empty()) base = collapsing;
  }
  path_ = MakeDirUnder(base);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Cheap checks of type and block size come first, then a trial on a real file. An empty result
// means that the trial succeeded.
std::string WhyNotCollapsing(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return dir + ": " + std::strerror(errno);
  if (fs.f_type != kExt4 && fs.f_type != kXfs) return dir + " is on " + FileSystemName(fs.f_type);
  if (fs.f_bsize != 4096) {
    return dir + " is on blocks of " + std::to_string(fs.f_bsize) + " bytes, not of 4 KiB";
  }
  // ext4's magic is also that of ext2 and ext3, which take no blocks off.
  std::string probe = dir + "/collapse-probe-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return dir + ": " + std::strerror(errno);
  // The name goes at once while the descriptor keeps the file alive, so no later return leaves a
  // probe behind.
  unlink(probe.c_str());
  // Two blocks are needed, because a collapsed range may not reach the end of the file: taking
  // 4096 of 8192 bytes leaves one block, whereas a 4096-byte file would be refused.
  const std::string blocks(8192, 'x');
  std::string why;
  if (write(fd, blocks.data(), blocks.size()) != static_cast<ssize_t>(blocks.size())) {
    why = dir + ": cannot write 8 KiB";
  } else if (fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, 4096) != 0) {
    why = dir + " takes no block off a file's front: " + std::strerror(errno);
  }
  close(fd);
  return why;
}

// ram_ and mount_ are built from dir_, so dir_ has to be declared before them in the class. Each
// failing step sets why_ and leaves later steps undone; the destructor undoes what was mounted.
LoopExt4::LoopExt4(int megabytes, bool inMemory)
    : ram_(dir_ / "ram"), mount_(dir_ / "mnt"), owner_(getpid()) {
  std::string image = dir_ / "fs.img";
  if (geteuid() != 0) {
    why_ = "no ext4 of the test's own: loop-mounting one needs root";
    return;
  }
  // Others may need to reach into it: tests run programs as other users.
  chmod(dir_.path().c_str(), 0755);
  if (inMemory) {
    // Room for the image with some to spare: 128 megabytes ask for a tmpfs of 264m.
    const std::string size = "size=" + std::to_string(megabytes * 2 + 8) + "m";
    ramMounted_ = mkdir(ram_.c_str(), 0755) == 0 &&
                  mount("tmpfs", ram_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!ramMounted_) {
      why_ = "no ext4 of the test's own in memory: mounting a tmpfs for its image failed";
      return;
    }
    image = ram_ + "/fs.img";
  }
  // -F lets mkfs work on a plain file, -m 0 reserves no blocks for root, and -b 4096 gives the
  // block size that WhyNotCollapsing() demands.
  const std::string make = "mkfs.ext4 -q -F -m 0 -b 4096 " + image + " " +
                           std::to_string(megabytes) + "M >/dev/null 2>&1";
  if (mkdir(mount_.c_str(), 0755) != 0 || std::system(make.c_str()) != 0) {
    why_ = "no ext4 of the test's own: mkfs.ext4 (e2fsprogs) could not make one";
  } else if (std::system(("mount -o loop " + image + " " + mount_ + " 2>/dev/null").c_str()) != 0) {
    why_ = "no ext4 of the test's own: mount -o loop failed (no loop device here?)";
  }
}

LoopExt4::~LoopExt4() {
  if (getpid() != owner_) return;
  // The ext4 goes before the tmpfs that may hold its image. Both go before the members are
  // destroyed, so dir_ is removed with nothing mounted inside it.
  if (mounted()) umount2(mount_.c_str(), MNT_DETACH);
  if (ramMounted_) umount2(ram_.c_str(), MNT_DETACH);
}

// Counts what an unprivileged user may still fill, in bytes: 1000 available blocks of 4096 give
// 4096000. It is -1 if the file system cannot be asked.
int64_t LoopExt4::FreeBytes() const {
  struct statvfs fs;
  return statvfs(mount_.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail * fs.f_frsize) : -1;
}

// Prefers a directory in an existing /dev/shm, which needs no privilege, and mounts a small tmpfs
// otherwise. When neither works, path_ stays empty and lack_ holds the reason.
TmpfsDir::TmpfsDir() {
  if (WhyNotOn("/dev/shm", kTmpfs).empty()) {
    path_ = MakeDirUnder("/dev/shm");
    return;
  }
  if (geteuid() != 0) {
    lack_ = "no tmpfs here: " + WhyNotOn("/dev/shm", kTmpfs) + ", and mounting one needs root";
  } else if (mount("tmpfs", mountPoint_.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
    lack_ = "no tmpfs here: mounting one failed: " + std::string(std::strerror(errno));
  } else {
    mounted_ = true;
    path_ = mountPoint_.path();
  }
}

TmpfsDir::~TmpfsDir() {
  if (mounted_) {
    // A tmpfs of its own takes its files with it, so there is nothing to delete; the directory
    // under it belongs to mountPoint_.
    umount2(path_.c_str(), MNT_DETACH);
  } else if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

// Asks the kernel for the mount id behind an open descriptor and looks for it in mountinfo, rather
// than comparing path names. Anything that cannot be opened or read counts as not listed.
bool MountListed(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string fdinfo = ReadFile("/proc/self/fdinfo/" + std::to_string(fd)).value_or("");
  close(fd);
  const size_t at = fdinfo.find("mnt_id:");
  if (at == std::string::npos) return false;
  // The 7 skips "mnt_id:", and strtol skips the blanks after it. Turned back into text, the id is
  // compared with the whole first field, so 12 does not match 123.
  const std::string id = std::to_string(std::strtol(fdinfo.c_str() + at + 7, nullptr, 10));
  std::istringstream mounts(ReadFile("/proc/self/mountinfo").value_or(""));
  for (std::string line; std::getline(mounts, line);) {
    if (line.substr(0, line.find(' ')) == id) return true;
  }
  return false;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves previous_
  // empty, so that the destructor can tell it from one set to an empty string. Nested scopes on
  // one name must end in reverse order.
  if (const char* was = std::getenv(name.c_str()); was != nullptr) previous_ = was;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

ScopedChdir::ScopedChdir(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
  // Throws if the directory cannot be entered; the object then does not exist, no destructor runs,
  // and the working directory is unchanged.
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() { std::filesystem::current_path(previous_); }

ConsoleCapture::ConsoleCapture() {
  fd_ = open((dir_ / "console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) ADD_FAILURE() << "cannot create the console file";
  textio::SetConsoleDescriptor(fd_);
  errorFd_ = open((dir_ / "error").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errorFd_ < 0) ADD_FAILURE() << "cannot create the error file";
  textio::SetErrorDescriptor(errorFd_);
}

ConsoleCapture::~ConsoleCapture() {
  // The console is reset before the descriptors are closed, as their numbers may be reused by the
  // next open.
  textio::ResetConsole();
  if (fd_ >= 0) close(fd_);
  if (errorFd_ >= 0) close(errorFd_);
}

std::string ConsoleCapture::Text() const { return ReadFile(dir_ / "console").value_or(""); }

std::string ConsoleCapture::ErrorText() const { return ReadFile(dir_ / "error").value_or(""); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// nullopt means that the file could not be opened; an empty file gives an empty string. Reading to
// the end without asking for the size also suits /proc files, which report a size of 0.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::string DateOf(std::time_t t) {
  std::tm local;
  localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%d %b %Y", &local);  // the tests run in the C locale
  return date;
}
}  // namespace

// Gives the date to expect in a notice when midnight may pass during a test. With `since` on 05
// Mar and the check on 06 Mar, a notice showing 06 Mar yields 06 Mar; any other text, or none,
// yields 05 Mar.
std::string NoticeDate(const std::optional<std::string>& cut, std::time_t since) {
  // "On 05 Mar 2026 This File Was Cut ..."
  const std::string shown = cut && cut->size() >= 14 ? cut->substr(3, 11) : "";
  return shown == DateOf(std::time(nullptr)) ? shown : DateOf(since);
}

::testing::AssertionResult Holds(const std::optional<std::string>& file, const std::string& bytes) {
  if (!file) return ::testing::AssertionFailure() << "no such file";
  if (*file == bytes) return ::testing::AssertionSuccess();
  // Stops at the end of the shorter text: "abc" against "abcd" differs at byte 3, where substr
  // gives an empty string for the file and "d" for the expectation.
  const auto [at, unused] = std::mismatch(file->begin(), file->end(), bytes.begin(), bytes.end());
  const size_t offset = static_cast<size_t>(at - file->begin());
  return ::testing::AssertionFailure()
         << "the file has " << file->size() << " bytes, " << bytes.size()
         << " expected; the first difference at byte " << offset << ": \""
         << file->substr(offset, 40) << "\" instead of \"" << bytes.substr(offset, 40) << "\"";
}

std::string NumberedLines(int count, int width, const std::string& lineEnd) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    std::string line = std::to_string(i) + " ";
    while (static_cast<int>(line.size() + lineEnd.size()) < width) line += 'x';
    text += line + lineEnd;
  }
  return text;
}

bool LeasesWork(const std::string& dir) {
  const std::string probe = dir + "/lease-probe";
  WriteFile(probe, "x");
  // A read lease needs a descriptor opened for reading only and no writer on the file; WriteFile
  // has closed its stream by now. Closing the descriptor gives the lease up.
  const int fd = open(probe.c_str(), O_RDONLY);
  const bool works = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return works;
}

namespace {

// In the child: standard streams redirected, the user changed, the address
// space limited (bytes; RLIM_INFINITY: as it is), then exec.
[[noreturn]] void ExecIn(const std::string& binary, const std::string& dir,
                         const std::vector<std::string>& args, const std::string& input,
                         const std::string& outPath, const std::string& errPath, int uid,
                         rlim_t addressSpace = RLIM_INFINITY) {
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Opened before chdir and before the user changes, so relative paths count from the parent's
  // directory and the parent's rights apply. A relative `binary`, however, is looked up from
  // `dir`.
  const int in = open(input.c_str(), O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
  // Groups go first and the user last, because after setuid the process may no longer change its
  // groups. Status 126 marks a failure here or with the limit, 127 one with the files, the
  // directory or exec.
  if (uid != -1 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                    setuid(static_cast<uid_t>(uid)) != 0)) {
    _exit(126);
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (addressSpace != RLIM_INFINITY) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    // The soft limit alone is lowered, just before exec, which keeps it for the new program. A
    // value above the hard limit is refused.
    limit.rlim_cur = addressSpace;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  execv(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace

// Returns without waiting: the pid is for WaitForRun(), which also reaps the child. It is -1 if
// the fork failed. Standard error goes beside the output, in a file ending in ".err".
int StartBinary(const std::string& binary, const std::string& dir, const std::string& outPath,
                int uid) {
  const pid_t pid = fork();
  if (pid == 0) ExecIn(binary, dir, {}, "/dev/null", outPath, outPath + ".err", uid);
  return pid;
}

namespace {

// The raw wait status of `pid`; -1 when it cannot be had.
int WaitRaw(int pid) {
  int raw = 0;
  // A signal may interrupt the wait without the child having ended, so EINTR means waiting again.
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return raw;
}

Outcome RunCaptured(const std::string& binary, const std::string& dir,
                    const std::vector<std::string>& args, const std::string& input, int uid,
                    rlim_t addressSpace) {
  TempDir capture;
  chmod(capture.path().c_str(), 0777);  // another user must be able to write there
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";
  const pid_t pid = fork();
  // The child does not come back from ExecIn, so it does not destroy `capture` and remove the
  // directory the parent is about to read.
  if (pid == 0) ExecIn(binary, dir, args, input, outPath, errPath, uid, addressSpace);
  Outcome outcome;
  if (pid < 0) return outcome;
  const int raw = WaitRaw(pid);
  // An exit sets status and a killing signal sets signal; the other field keeps its default, as
  // both do when fork or the wait fails.
  if (raw != -1 && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  if (raw != -1 && WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
  outcome.out = ReadFile(outPath).value_or("");
  outcome.err = ReadFile(errPath).value_or("");
  return outcome;
}

}  // namespace

// A child ended by a signal gives -1, the same as one that could not be waited for.
int WaitForRun(int pid) {
  const int raw = WaitRaw(pid);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

Outcome RunBinary(const std::string& binary, const std::string& dir,
                  const std::vector<std::string>& args, const std::string& input, int uid) {
  return RunCaptured(binary, dir, args, input, uid, RLIM_INFINITY);
}

Outcome RunBinaryInAddressSpace(const std::string& binary, const std::string& dir, long kb) {
  // The limit is set in bytes: 65536 kb become 67108864.
  return RunCaptured(binary, dir, {}, "/dev/null", -1, static_cast<rlim_t>(kb) * 1024);
}

// The count includes the descriptor the iterator itself holds on the directory, so compare two
// results of this function rather than one with a fixed number.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace testutil
