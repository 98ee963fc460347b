// A root run with only some of root's rights, as a service unit or a
// container gives them, against a log that another user's program keeps
// open and appends to: whatever the run may do, the log is cut in place or
// left alone, never replaced under its writer.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

constexpr uid_t kUser = 64001;  // a spare id no account uses
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// How long the writer goes on, and how often the program runs meanwhile.
// (The reliability runs go on for a minute: PRUNETAIL_RIGHTS_SECONDS.)
std::chrono::seconds WritingTime() {
  const char* asked = std::getenv("PRUNETAIL_RIGHTS_SECONDS");
  return std::chrono::seconds(asked != nullptr ? std::atoi(asked) : 8);
}
constexpr auto kEvery = std::chrono::seconds(2);

struct Rights {
  const char* name;
  const char* bounding;  // setpriv's --bounding-set
  bool mayCutInPlace;    // with these rights the writers can all be seen
};

void PrintTo(const Rights& rights, std::ostream* out) { *out << rights.name; }

// The service unit's set, Docker's default set, and the unit's set less
// CAP_LEASE.
const Rights kRights[] = {
    {"TheUnitsSet", "-all,+chown,+fowner,+dac_override,+lease,+sys_ptrace,+sys_admin", true},
    {"DockersDefaultSet",
     "-all,+chown,+dac_override,+fsetid,+fowner,+mknod,+net_raw,+setgid,+setuid,+setfcap,"
     "+setpcap,+net_bind_service,+sys_chroot,+kill,+audit_write",
     false},
    {"TheUnitsSetWithoutLease", "-all,+chown,+fowner,+dac_override,+sys_ptrace,+sys_admin", true},
};

// Lines of a writer "Z" that has ended, `bytes` or a little more.
std::string OldLines(size_t bytes) {
  std::string text;
  for (int n = 1; text.size() < bytes; ++n) text += "Z " + std::to_string(n) + " xxxxxxxxxx\r\n";
  return text;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// Whether process `pid` writes to the file `inode` while it still has a
// name: a descriptor of that file, and none of a file without names.
::testing::AssertionResult WritesTheNamedFile(pid_t pid, ino_t inode) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return ::testing::AssertionFailure() << "cannot list " << fds;
  bool found = false;
  std::string deleted;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const struct stat st = StatOf(fds + "/" + entry->d_name);
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) deleted = entry->d_name;
    if (st.st_ino == inode && st.st_nlink > 0) found = true;
  }
  closedir(dir);
  if (!deleted.empty()) {
    return ::testing::AssertionFailure() << "descriptor " << deleted << " is a deleted file";
  }
  if (!found) return ::testing::AssertionFailure() << "no descriptor of the log";
  return ::testing::AssertionSuccess();
}

class WithRights : public ::testing::TestWithParam<Rights> {};

TEST_P(WithRights, AnotherUsersAppendedLogLosesNoLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  const Rights& rights = GetParam();
  chmod(dir.path().c_str(), 0755);
  const std::string log = dir / "app.log";
  WriteFile(log, OldLines(size_t{200} * 1024));
  ASSERT_EQ(chown(log.c_str(), kUser, kUser), 0);
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 64\n");
  const ino_t inode = StatOf(log).st_ino;
  // About 400 KB a second: every run finds the log over its limit.
  testutil::Appender writer(log, "A", 40, {.uid = kUser, .pauseMicros = 100});
  writer.AwaitFirstLine();
  const std::vector<std::string> args = {"--bounding-set=" + std::string(rights.bounding),
                                         "--inh-caps=-all", "--", PRUNETAIL_BINARY, "-v"};
  int runs = 0, inPlace = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + WritingTime();
  while (std::chrono::steady_clock::now() < until) {
    const testutil::Outcome run = testutil::RunBinary(kSetpriv, dir.path(), args);
    ++runs;
    SCOPED_TRACE(run.out + run.err);
    const bool cut =
        run.out.find("\r\nPrunetail Cut One File In This Session\r\n") != std::string::npos;
    const bool refusal = run.out.find("Error Can't Cut \"app.log\",It Is Open For Writing!\r\n") !=
                         std::string::npos;
    EXPECT_TRUE(cut != refusal);
    // A refusal for want of a right names the right, not a process.
    if (refusal && !rights.mayCutInPlace) {
      EXPECT_NE(run.err.find("without CAP_SYS_PTRACE"), std::string::npos);
      EXPECT_NE(run.err.find("CAP_LEASE would let a lease tell"), std::string::npos);
      EXPECT_EQ(run.err.find("cannot look at process"), std::string::npos);
    }
    inPlace += cut ? 1 : 0;
    refused += refusal ? 1 : 0;
    EXPECT_EQ(StatOf(log).st_ino, inode);
    EXPECT_TRUE(WritesTheNamedFile(writer.pid(), inode));
    std::this_thread::sleep_for(kEvery);
  }
  const long last = writer.Stop();
  ASSERT_GT(last, 0);
  const std::string now = ReadFile(log).value_or("");
  // The notice of the last cut, if any, and its empty line; then nothing
  // but the writers' lines, the appender's running on to its last.
  size_t body = 0;
  if (now.substr(0, 3) == "On ") body = now.find("\r\n\r\n") + 4;
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.count("A") == 1 ? lines.last.at("A") : 0, last);
  if (inPlace == 0) {
    EXPECT_EQ(lines.first.count("A") == 1 ? lines.first.at("A") : 0, 1);
  }
  if (rights.mayCutInPlace) {
    EXPECT_EQ(inPlace, runs);
  } else {
    EXPECT_EQ(refused, runs);
  }
  std::printf("%s: %d runs, %d cut in place, %d refused, %ld lines written\n", rights.name, runs,
              inPlace, refused, last);
}

INSTANTIATE_TEST_SUITE_P(RootRuns, WithRights, ::testing::ValuesIn(kRights),
                         [](const ::testing::TestParamInfo<Rights>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A file system that answers just enough to let a file on it be opened
// (FUSE's init, lookup, open, release) and never answers a stat of it: a
// look at where a descriptor leads would hang there for good. Mounted at
// `dir`, served by a child process, until this object goes.
class StallingFileSystem {
 public:
  explicit StallingFileSystem(const std::string& dir) : dir_(dir) {
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return;
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("stall", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      close(fuse);
      return;
    }
    server_ = fork();
    if (server_ == 0) Serve(fuse);
    close(fuse);
    mounted_ = server_ > 0;
  }
  ~StallingFileSystem() {
    umount2(dir_.c_str(), MNT_DETACH);
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }
  StallingFileSystem(const StallingFileSystem&) = delete;
  StallingFileSystem& operator=(const StallingFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  static void Reply(int fuse, uint64_t unique, int error, const void* body, size_t size) {
    char out[512] = {};
    fuse_out_header header{static_cast<uint32_t>(sizeof header + size), -error, unique};
    std::memcpy(out, &header, sizeof header);
    if (size > 0) std::memcpy(out + sizeof header, body, size);
    if (write(fuse, out, sizeof header + size) < 0) _exit(1);
  }

  static fuse_attr FileAttr(uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    attr.nlink = 1;
    attr.blksize = 4096;
    return attr;
  }

  [[noreturn]] static void Serve(int fuse) {
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      const ssize_t n = read(fuse, buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && errno == EINTR) continue;
        _exit(0);
      }
      fuse_in_header in{};
      std::memcpy(&in, buf.data(), sizeof in);
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init{};
          std::memcpy(&init, buf.data() + sizeof in, sizeof init);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = 31;
          out.max_readahead = init.max_readahead;
          out.max_write = 4096;
          out.time_gran = 1;
          Reply(fuse, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          fuse_entry_out out{};
          out.nodeid = 2;
          out.attr = FileAttr(2);
          Reply(fuse, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = 1;
          Reply(fuse, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR:
          if (in.nodeid == FUSE_ROOT_ID) {
            fuse_attr_out out{};
            out.attr = FileAttr(FUSE_ROOT_ID);
            Reply(fuse, in.unique, 0, &out, sizeof out);
          }
          break;  // the file's: never answered
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          Reply(fuse, in.unique, 0, nullptr, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        default:
          Reply(fuse, in.unique, ENOSYS, nullptr, 0);
      }
    }
  }

  std::string dir_;
  pid_t server_ = -1;
  bool mounted_ = false;
};

// Another user's file on a file system that never answers a stat of it,
// held open for writing: the look at every process tells its descriptor
// from the log's by its mount and inode, and a log a program appends to
// is cut in place all the same, in a run that ends at once.
TEST(LookAtWriters, AFileSystemThatNeverAnswersNeitherBlindsNorStallsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testutil::TempDir dir(testutil::Where::Collapsing), mountPoint;
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  StallingFileSystem stalling(mountPoint.path());
  if (!stalling.mounted()) GTEST_SKIP() << "no FUSE here";
  testutil::Holder hers(mountPoint / "f", O_WRONLY);
  ASSERT_TRUE(hers.ready());
  WriteFile(dir / "app.log", OldLines(size_t{300} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
  testutil::Appender writer(dir / "app.log", "A", 40, {.pauseMicros = 100});
  writer.AwaitFirstLine();
  const auto begun = std::chrono::steady_clock::now();
  const testutil::Outcome run =
      testutil::RunBinary("/usr/bin/timeout", dir.path(), {"20", PRUNETAIL_BINARY, "-v"});
  const auto took = std::chrono::steady_clock::now() - begun;
  writer.Stop();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos)
      << run.out << run.err;
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace

namespace {

// The number of NUL bytes in the file at `path`.
size_t NulBytesIn(const std::string& path) {
  const std::string text = ReadFile(path).value_or("");
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\0'));
}

// `InPlace` in a run without CAP_LEASE (another user's log: no lease of any
// kind) and without CAP_SYS_ADMIN (no hold on opens), beside a writer that
// opens the log for each line, seeks to its end, writes and closes: nothing
// keeps such a writer from finding the old end just before a collapse, so
// the log is copied instead, and the writer opens the copy by its name. No
// NUL byte, whatever the run. (Before, a hole at nearly every cut.)
TEST(InPlaceRights, WithoutALeaseOrAHoldASeekingWriterGetsACopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the log to another user";
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  chmod(dir.path().c_str(), 0755);
  const std::string log = dir / "app.log";
  WriteFile(log, OldLines(size_t{200} * 1024));
  ASSERT_EQ(chown(log.c_str(), kUser, kUser), 0);
  WriteFile(dir / "Prunetal.CFG", "InPlace\nCut app.log 64\n");
  testutil::Appender writer(log, "B", 60, {.pauseMicros = 20, .reopenEachLine = true});
  writer.AwaitFirstLine();
  const std::vector<std::string> args = {"--bounding-set=-lease,-sys_admin",
                                         "--inh-caps=-lease,-sys_admin", "--", PRUNETAIL_BINARY,
                                         "-v"};
  int cut = 0, refused = 0, failed = 0;
  for (int run = 0; run < 20; ++run) {
    // Over its limit for every run, however slowly the writer goes on this
    // machine: old lines appended, the file closed before the run looks.
    struct stat st {};
    if (stat(log.c_str(), &st) == 0 && st.st_size < off_t{96} * 1024) {
      const std::string more = OldLines(size_t{64} * 1024);
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      close(fd);
    }
    const testutil::Outcome outcome = testutil::RunBinary(kSetpriv, dir.path(), args);
    cut += outcome.err.find("prunetail: app.log: cut by copy\n") != std::string::npos ? 1 : 0;
    // A run that meets the writer between its open and its close refuses
    // the log, as any run beside a writer without O_APPEND: more often on a
    // loaded machine, where the writer is held up with the log open.
    if (outcome.status == 1 &&
        outcome.out.find("Error Can't Cut \"app.log\",It Is Open For Writing!") !=
            std::string::npos) {
      ++refused;
    } else if (outcome.status != 0) {
      ++failed;
      std::printf("%s%s", outcome.out.c_str(), outcome.err.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long last = writer.Stop();
  std::printf("20 runs: %d cut by copy, %d refused as open, %d other failures, %ld lines written\n",
              cut, refused, failed, last);
  EXPECT_EQ(NulBytesIn(log), 0u);
  EXPECT_GE(cut, 15);
  EXPECT_EQ(failed, 0);
}

// A shell's `>>` in a loop, several thousand lines a second, as root beside
// root's own log, without InPlace: the writer opens the log during nearly
// every copy, or has it open as the lease is asked for and closes it before
// the look. Either starts the cut over, which then cuts in place with the
// log's opens kept back; no run ends with status 1.
// (The reliability runs make 40: PRUNETAIL_APPENDER_RUNS.)
TEST(InPlaceRights, AShellAppendingLineByLineIsCutNotRefused) {
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  const char* asked = std::getenv("PRUNETAIL_APPENDER_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 12;
  const std::string log = dir / "app.log";
  WriteFile(log, OldLines(size_t{200} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 64\n");
  const pid_t shell = fork();
  if (shell == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(1);
    execl("/bin/bash", "bash", "-c",
          "i=0; while :; do i=$((i+1)); echo \"line $i xxxxxxxxxxxxxxxxxxxx\" >> app.log; done",
          static_cast<char*>(nullptr));
    _exit(1);
  }
  ASSERT_GT(shell, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const off_t before = StatOf(log).st_size;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double linesPerSecond = static_cast<double>(StatOf(log).st_size - before) / 31.0 * 2.0;
  int cut = 0, failed = 0;
  for (int run = 0; run < runs; ++run) {
    const testutil::Outcome outcome = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-v"});
    cut += outcome.out.find("\r\nPrunetail Cut One File In This Session\r\n") != std::string::npos
               ? 1
               : 0;
    if (outcome.status != 0) {
      ++failed;
      std::printf("%s%s", outcome.out.c_str(), outcome.err.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  std::printf("%d runs: %d cut, %d with status other than 0; about %.0f lines a second\n", runs,
              cut, failed, linesPerSecond);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(cut, runs * 38 / 40);
  EXPECT_EQ(NulBytesIn(log), 0u);
}

}  // namespace
