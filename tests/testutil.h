#pragma once
// Helpers shared by the tests: a fresh directory per test, whole-file reads
// and writes by bytes, and the console captured into a string.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/text_model.h"

namespace testutil {

/// The two banner lines and the empty line every run begins with.
inline const std::string kBanner =
    "                              Prunetail  V1.0\r\n"
    "                      Copyright (C) 2026 The Prunetail Authors\r\n\r\n";

/// Where the tests make their files: TMPDIR, else /tmp; as root where
/// /proc/self/mountinfo lists no mount for it (a chroot whose root is not a
/// mount point), a directory there bind-mounted on itself, which it lists.
std::string TempBase();

/// What the file system of a TempDir must do.
enum class Where {
  Anywhere,    // under TempBase()
  Collapsing,  // take 4 KiB blocks off a file's front, on ext4 or xfs
};

/// A new empty directory, removed with everything in it at the end. A
/// Collapsing one is under TempBase() where that collapses, else on an ext4
/// loop-mounted for this process (root), else under /var/tmp or the working
/// directory where they collapse; where none does, it is made anywhere and
/// lack() says why.
class TempDir {
 public:
  explicit TempDir(Where where = Where::Anywhere);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string operator/(const std::string& name) const;
  /// Why a Collapsing directory could not be had; empty when it was.
  const std::string& lack() const { return lack_; }

 private:
  std::string path_;
  std::string lack_;
};

/// Skips the test, saying why, where a Collapsing TempDir is not on a file
/// system that collapses.
#define SKIP_UNLESS_COLLAPSING(dir) \
  if (!(dir).lack().empty()) {      \
    GTEST_SKIP() << (dir).lack();   \
  }

/// Whether files in `dir` lose 4 KiB blocks off their front when asked: on
/// ext4 or xfs, tried on a file; where not, why.
std::string WhyNotCollapsing(const std::string& dir);

/// An ext4 file system of its own, 4 KiB blocks, from an image in a new
/// TempDir, loop-mounted (as root) and unmounted when it goes; in a test's
/// own mount namespace (tests/own_pid_namespace.sh) nobody else sees it.
/// `inMemory` puts the image on a tmpfs of its own, so that a test's timing
/// owes nothing to the machine's disk and the other programs that use it.
class LoopExt4 {
 public:
  explicit LoopExt4(int megabytes, bool inMemory = false);
  ~LoopExt4();
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;
  bool mounted() const { return why_.empty(); }
  /// Why it is not mounted.
  const std::string& why() const { return why_; }
  /// The mount point.
  const std::string& path() const { return mount_; }
  int64_t FreeBytes() const;

 private:
  TempDir dir_;
  std::string ram_, mount_;
  std::string why_;
  bool ramMounted_ = false;
  int owner_;  // the process that mounted it: a forked child leaves it be
};

/// A directory on a tmpfs: /dev/shm's own where that is a tmpfs, else a
/// small tmpfs mounted for it (root) and unmounted when it goes; where
/// neither, lack() says why. (In a chroot /dev/shm may be a plain directory.)
class TmpfsDir {
 public:
  TmpfsDir();
  ~TmpfsDir();
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;
  const std::string& path() const { return path_; }
  /// Why no tmpfs could be had; empty when it was.
  const std::string& lack() const { return lack_; }

 private:
  TempDir mountPoint_;
  std::string path_;
  std::string lack_;
  bool mounted_ = false;
};

/// Whether /proc/self/mountinfo lists the mount that `path` is on: not in a
/// chroot whose root is not a mount point, for the mounts outside it.
bool MountListed(const std::string& path);

/// Runs the rest of the scope in another current directory.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string previous_;
};

/// Sets an environment variable for the rest of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// Catches what the program prints, on both streams, until destroyed.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  /// Every byte printed so far.
  std::string Text() const;
  /// Every byte printed on standard error so far.
  std::string ErrorText() const;

 private:
  TempDir dir_;
  int fd_ = -1;
  int errorFd_ = -1;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::optional<std::string> ReadFile(const std::string& path);
bool Exists(const std::string& path);
/// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);

/// Whether `file` (as ReadFile gives it) holds exactly `bytes`. Says where
/// the first difference is, where EXPECT_EQ would print, and diff line by
/// line, megabytes.
::testing::AssertionResult Holds(const std::optional<std::string>& file, const std::string& bytes);

/// `count` numbered lines of `width` bytes each (longer only where the
/// number does not fit), every one ending in `lineEnd`.
std::string NumberedLines(int count, int width, const std::string& lineEnd = "\r\n");

/// The date that the notice of a cut made between `since` and now carries,
/// in the form "05 Mar 2026": the one the notice at the start of `cut` (the
/// file's bytes) shows, when it is the date of `since` or of now (a test may
/// run across midnight); otherwise the date of `since`, so that a comparison
/// shows the difference.
std::string NoticeDate(const std::optional<std::string>& cut, std::time_t since);

/// Whether the file system under `dir` gives this process read leases (the
/// check for writers depends on them; some file systems give none).
bool LeasesWork(const std::string& dir);

/// Skips the test, saying why, where `dir` gives no leases.
#define SKIP_WITHOUT_LEASES(dir)                                              \
  if (!testutil::LeasesWork(dir)) {                                           \
    GTEST_SKIP() << "this file system gives no read leases: no writer check"; \
  }

/// How a run of a program ended, and what it printed.
struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it; 0 when it exited
  std::string out;
  std::string err;
};

/// Runs `binary` with `args` in `dir`, with standard input from the file
/// `input`, as user and group `uid` when it is not -1, and waits for it.
Outcome RunBinary(const std::string& binary, const std::string& dir,
                  const std::vector<std::string>& args = {}, const std::string& input = "/dev/null",
                  int uid = -1);

/// The same with the child's address space limited to `kb` KiB (RLIMIT_AS,
/// as ulimit -v), standard input from /dev/null.
Outcome RunBinaryInAddressSpace(const std::string& binary, const std::string& dir, long kb);

/// Starts the same without waiting; returns the process id. Finish with
/// WaitForRun.
int StartBinary(const std::string& binary, const std::string& dir, const std::string& outPath,
                int uid = -1);
/// Waits for a process StartBinary started; its exit status, -1 when it
/// did not exit normally.
int WaitForRun(int pid);

/// How many descriptors this process has open now.
size_t OpenDescriptors();

}  // namespace testutil
