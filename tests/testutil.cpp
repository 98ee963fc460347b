#include "tests/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "textio/console.h"

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/prunetail-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

LoopExt4::LoopExt4(const std::string& dir, const std::string& size, bool inMemory)
    : ram_(dir + "/ram"), mount_(dir + "/mnt") {
  std::string images = dir;
  if (inMemory) {
    ramMounted_ = mkdir(ram_.c_str(), 0755) == 0 &&
                  mount("tmpfs", ram_.c_str(), "tmpfs", 0, "size=256m") == 0;
    if (!ramMounted_) return;
    images = ram_;
  }
  const std::string image = images + "/fs.img";
  const std::string make =
      "mkfs.ext4 -q -F -m 0 -b 4096 " + image + " " + size + " >/dev/null 2>&1";
  mounted_ = mkdir(mount_.c_str(), 0755) == 0 && std::system(make.c_str()) == 0 &&
             std::system(("mount -o loop " + image + " " + mount_ + " 2>/dev/null").c_str()) == 0;
}

LoopExt4::~LoopExt4() {
  if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  if (ramMounted_) umount2(ram_.c_str(), MNT_DETACH);
}

int64_t LoopExt4::FreeBytes() const {
  struct statvfs fs;
  return statvfs(mount_.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail * fs.f_frsize) : -1;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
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

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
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

std::string NoticeDate(const std::optional<std::string>& cut, std::time_t since) {
  // "On 05 Mar 2026 This File Was Cut ..."
  const std::string shown = cut && cut->size() >= 14 ? cut->substr(3, 11) : "";
  return shown == DateOf(std::time(nullptr)) ? shown : DateOf(since);
}

::testing::AssertionResult Holds(const std::optional<std::string>& file, const std::string& bytes) {
  if (!file) return ::testing::AssertionFailure() << "no such file";
  if (*file == bytes) return ::testing::AssertionSuccess();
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
  const int in = open(input.c_str(), O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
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
    limit.rlim_cur = addressSpace;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  execv(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace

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
  if (pid == 0) ExecIn(binary, dir, args, input, outPath, errPath, uid, addressSpace);
  Outcome outcome;
  if (pid < 0) return outcome;
  const int raw = WaitRaw(pid);
  if (raw != -1 && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  if (raw != -1 && WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
  outcome.out = ReadFile(outPath).value_or("");
  outcome.err = ReadFile(errPath).value_or("");
  return outcome;
}

}  // namespace

int WaitForRun(int pid) {
  const int raw = WaitRaw(pid);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

Outcome RunBinary(const std::string& binary, const std::string& dir,
                  const std::vector<std::string>& args, const std::string& input, int uid) {
  return RunCaptured(binary, dir, args, input, uid, RLIM_INFINITY);
}

Outcome RunBinaryInAddressSpace(const std::string& binary, const std::string& dir, long kb) {
  return RunCaptured(binary, dir, {}, "/dev/null", -1, static_cast<rlim_t>(kb) * 1024);
}

}  // namespace testutil
