// A root run against what an unprivileged local user can do, end to end:
// each attack runs in a child that dropped to a spare uid, the program runs
// as root, as from the timer.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr uid_t kUser = 64000;  // a spare id no account uses
const std::string kTemp = "$$$-!!!.%%%";

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user"

// Starts `attack` in a child running as kUser; it runs until it returns
// (its result is the exit status) or the child is stopped.
pid_t StartAsUser(const std::function<int()>& attack) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(126);
    _exit(attack());
  }
  return pid;
}

int Finish(pid_t pid, bool stop = false) {
  if (stop) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAsUser(const std::function<int()>& attack) { return Finish(StartAsUser(attack)); }

// An attacker that goes on until the test ends, however it ends.
struct Attacker {
  pid_t pid;
  explicit Attacker(const std::function<int()>& attack) : pid(StartAsUser(attack)) {}
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() {
    if (pid > 0) Finish(pid, true);
  }
};

void Own(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  if (mode != 0) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
}

// A directory the other user can reach, with the program's configuration.
class LocalUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    chmod(dir.path().c_str(), 0755);
    raw = testutil::NumberedLines(3000, 10);
  }
  testutil::Outcome Run(const std::string& cfg) {
    WriteFile(dir / "Prunetal.CFG", cfg);
    return testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  }
  testutil::TempDir dir;
  std::string raw;
};

// Any user may read /var/log, and so take a flock on it: the run's own lock
// lies where only root may write, so it goes on at once.
TEST_F(LocalUsers, AFlockOnTheLogDirectoryHoldsNoRunUp) {
  WriteFile(dir / "a.log", raw);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string logs = dir.path();
  const Attacker holder([&] {
    const int fd = open(logs.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) return 1;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 10\n");
  testutil::TempDir out;
  const int run = testutil::StartBinary(PRUNETAIL_BINARY, dir.path(), out / "out");
  int status = -2;
  // Far below the bound of a wait for another run's lock.
  for (int i = 0; i < 2000 && status == -2; ++i) {
    int raw = 0;
    if (waitpid(run, &raw, WNOHANG) == run) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -2) Finish(run, true);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(status, 0) << "the run waited for the other user's lock";
  EXPECT_NE(ReadFile(out / "out").value_or("").find("Cutting \"a.log\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.log").value_or("").substr(0, 3), "On ");
  // The lock files' directory is root's alone.
  struct stat st;
  ASSERT_EQ(stat("/run/prunetail", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A deploy user's directory: the link that user points at a directory of
// their own is followed; one pointed at root's private directory is not,
// for a file to cut and for the activity log alike.
TEST_F(LocalUsers, ALinkPlantedByAUserLeadsOnlyWhereThatUserReaches) {
  std::filesystem::create_directory(dir / "private");
  Own(dir / "private", 0, 0700);
  WriteFile(dir / "private/app.log", raw);
  std::filesystem::create_directory(dir / "app");
  Own(dir / "app", kUser, 0755);
  const std::string app = dir / "app";
  ASSERT_EQ(RunAsUser([&] {
              return symlink("../private", (app + "/current").c_str()) == 0 &&
                             mkdir((app + "/rel").c_str(), 0755) == 0 &&
                             symlink("rel", (app + "/release").c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  WriteFile(dir / "app/rel/app.log", raw);
  Own(dir / "app/rel/app.log", kUser, 0644);
  const testutil::Outcome run =
      Run("Cut app/current/app.log 10\nCut app/release/app.log 10\nLog app/current/act.log\n");
  EXPECT_NE(run.out.find("Error Can't Open \"app/current/app.log\"\r\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(dir / "private/app.log"), raw);
  EXPECT_EQ(ListDir(dir / "private"), std::vector<std::string>{"app.log"});
  EXPECT_EQ(ReadFile(dir / "app/rel/app.log").value_or("").substr(0, 3), "On ");
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
}

// POSIX access ACL entries as the kernel stores them.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

TEST_F(LocalUsers, TheAclAndTheLabelOfALogAreKept) {
  constexpr uint32_t kNoId = 0xffffffff;
  // 0640 with "u:1001:r, g::-, m::r": its group may not read it, 1001 may.
  const AclEntry entries[] = {
      {0x01, 6, kNoId}, {0x02, 4, 1001}, {0x04, 0, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}};
  std::string acl("\x02\0\0\0", 4);
  for (const AclEntry& e : entries) acl.append(reinterpret_cast<const char*>(&e), sizeof e);
  const std::string label = std::string("system_u:object_r:var_log_t:s0") + '\0';
  WriteFile(dir / "a.log", raw);
  Own(dir / "a.log", kUser, 0640);
  if (setxattr((dir / "a.log").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
      0) {
    GTEST_SKIP() << "this file system keeps no ACLs";
  }
  const bool labelled =
      setxattr((dir / "a.log").c_str(), "security.selinux", label.data(), label.size(), 0) == 0;
  const testutil::Outcome run = Run("Cut a.log 10\n");
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(dir / "a.log").value_or("").substr(0, 3), "On ");
  auto attribute = [&](const char* name) {
    char value[256];
    const ssize_t n = getxattr((dir / "a.log").c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
  };
  EXPECT_EQ(attribute("system.posix_acl_access"), acl);
  if (labelled) {
    EXPECT_EQ(attribute("security.selinux"), label);
  }
  struct stat st;
  ASSERT_EQ(stat((dir / "a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A second name would go on showing the old file; an activity log with one
// would append the run's lines to someone else's file.
TEST_F(LocalUsers, FilesWithASecondHardLinkAreLeftAlone) {
  WriteFile(dir / "a.log", raw);
  ASSERT_EQ(link((dir / "a.log").c_str(), (dir / "other.txt").c_str()), 0);
  WriteFile(dir / "act.log", "");
  ASSERT_EQ(link((dir / "act.log").c_str(), (dir / "theirs.txt").c_str()), 0);
  const testutil::Outcome run = Run("Cut a.log 10\nLog act.log\n");
  EXPECT_NE(run.out.find("Error Can't Cut \"a.log\",It Has More Than One Hard Link!\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(dir / "a.log"), raw);
  EXPECT_EQ(ReadFile(dir / "theirs.txt"), "");
}

// The user owns the log directory and keeps putting a link at the
// temporary name: a cut the run counts is always its own copy, and a run
// that renamed the user's link instead (it can slip in between the last
// look and the rename) says so and counts nothing.
TEST_F(LocalUsers, AnEntryPlantedAtTheTemporaryNameIsNeverRenamedOverTheLog) {
  std::filesystem::create_directory(dir / "logs");
  Own(dir / "logs", kUser, 0755);
  const std::string temp = dir / ("logs/" + kTemp);
  const std::string bait = dir / "bait.log";
  WriteFile(bait, "the attacker's file\r\n");
  // The name is taken while the run's own temporary file is there; any
  // other failure means no link can be planted, and the attacker stops.
  const Attacker attacker([&] {
    for (;;) {
      unlink(temp.c_str());
      if (symlink(bait.c_str(), temp.c_str()) != 0 && errno != EEXIST) return 1;
    }
  });
  const std::string big = testutil::NumberedLines(30000, 10);
  int swapped = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    WriteFile(dir / "logs/a.log", big);
    Own(dir / "logs/a.log", kUser, 0644);
    const testutil::Outcome run = Run("Cut logs/a.log 100\n");
    struct stat st;
    ASSERT_EQ(lstat((dir / "logs/a.log").c_str(), &st), 0);
    const std::string now = ReadFile(dir / "logs/a.log").value_or("");
    if (run.out.find("Cut One File") != std::string::npos) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << run.out;
      EXPECT_EQ(now.substr(0, 3), "On ") << run.out;
    } else if (!S_ISREG(st.st_mode)) {
      EXPECT_NE(run.out.find("Its TEMP File Was Replaced!"), std::string::npos) << run.out;
      ++swapped;
    } else {
      EXPECT_EQ(now, big) << run.out;
    }
    std::filesystem::remove(dir / "logs/a.log");
  }
  RecordProperty("links renamed over the log", swapped);
  EXPECT_EQ(waitpid(attacker.pid, nullptr, WNOHANG), 0) << "the attacker could plant no link";
  EXPECT_EQ(ReadFile(bait), "the attacker's file\r\n");
}

// Whether process `pid` has the whole copy written: its temporary file,
// named or still unnamed (open, with no link), holds `size` bytes or more.
bool CopyWritten(pid_t pid, const std::string& dir, size_t size) {
  struct stat st;
  if (stat((dir + "/" + kTemp).c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
    return true;
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
        static_cast<size_t>(st.st_size) >= size) {
      return true;
    }
  }
  return false;
}

// The lease is held only while the log is read: a writer that opens the log
// while the copy is synced is let in at once, and its line is carried over.
// The copy is 200 MB, which keeps the test a few seconds on 2 cores.
TEST_F(LocalUsers, AWritersOpenDuringTheSyncIsNotHeldUp) {
  SKIP_WITHOUT_LEASES(dir.path());
  std::string big = testutil::NumberedLines(3000000, 100);  // 300 MB
  WriteFile(dir / "a.log", big);
  Own(dir / "a.log", kUser, 0644);
  const size_t bodySize = big.size() - (big.find('\n', big.size() - 200000000) + 1);
  big.clear();
  big.shrink_to_fit();
  const std::string log = dir / "a.log";
  int go[2], report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  const Attacker writer([&] {
    char c;
    if (read(go[0], &c, 1) != 1) return 1;
    const auto started = std::chrono::steady_clock::now();
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    if (fd < 0 || write(fd, "late line\r\n", 11) != 11) return 1;
    close(fd);
    return write(report[1], &took, sizeof took) == sizeof took ? 0 : 1;
  });
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 200000\n");
  testutil::TempDir out;
  const pid_t run = testutil::StartBinary(PRUNETAIL_BINARY, dir.path(), out / "out");
  // Once the whole copy is in the temporary file, its sync is next.
  bool sent = false;
  while (!sent && waitpid(run, nullptr, WNOHANG) == 0) {
    if (CopyWritten(run, dir.path(), bodySize)) sent = write(go[1], "x", 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const int status = sent ? testutil::WaitForRun(run) : -1;
  ASSERT_TRUE(sent) << "the run ended before its copy was seen complete";
  long long tookUs = -1;
  ASSERT_EQ(read(report[0], &tookUs, sizeof tookUs), static_cast<ssize_t>(sizeof tookUs));
  for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);
  EXPECT_LT(tookUs, 100000) << "the writer's open waited " << tookUs << " us";
  EXPECT_EQ(status, 0);
  const std::string text = ReadFile(out / "out").value_or("");
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  const int fd = open(log.c_str(), O_RDONLY);
  char tail[11];
  ASSERT_EQ(pread(fd, tail, sizeof tail, lseek(fd, 0, SEEK_END) - 11), 11);
  close(fd);
  EXPECT_EQ(std::string(tail, 11), "late line\r\n");
}

// A file-size limit (ulimit -f) that the copy meets fails that write, not
// the run; the next file is still cut. A temporary file a crash left goes.
TEST_F(LocalUsers, AFileSizeLimitFailsTheCopyNotTheRun) {
  WriteFile(dir / "a.log", testutil::NumberedLines(30000, 10));  // 300 KB, 200 KB kept
  WriteFile(dir / "b.log", raw);
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 250\nCut b.log 10\n");
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limited = before;
  limited.rlim_cur = rlim_t{150} * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(run.status, 1);  // not killed by SIGXFSZ
  EXPECT_NE(run.out.find("Error Can't Write \"" + kTemp + "\",Please Check Disk!\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Cutting \"b.log\""), std::string::npos) << run.out;
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log", "b.log"}));

  WriteFile(dir / kTemp, "left by a crash");
  EXPECT_EQ(Run("Cut b.log 100\n").status, 0);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log", "b.log"}));
}

// Memory that runs out (as under ulimit -v) in the middle of a cut fails
// that file alone: the run goes on with the next one.
TEST_F(LocalUsers, MemoryRunningOutInACutFailsOnlyThatFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator must come first: no preloaded one";
#endif
  WriteFile(dir / "a.log", raw);
  WriteFile(dir / "b.log", raw);
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 10\nCut b.log 10\n");
  // The first large allocation is the configuration's reading buffer, the
  // second the buffer a cut reads a.log with.
  setenv("LD_PRELOAD", LARGE_ALLOC_FAILS, 1);
  setenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC", "2", 1);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  unsetenv("LD_PRELOAD");
  unsetenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC");
  EXPECT_EQ(run.status, 1);  // not aborted
  EXPECT_NE(run.out.find("Error Can't Cut \"a.log\",Out Of Memory!\r\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(dir / "a.log"), raw);
  EXPECT_EQ(ReadFile(dir / "b.log").value_or("").substr(0, 3), "On ");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log", "b.log"}));
}

}  // namespace

// A directory the user writes, two levels below root's private file: the
// names she gives her files and directories are names, never a way up, for
// every kind of wildcard and at every level of a pattern.
TEST_F(LocalUsers, ABackslashInAMatchedNameLeadsNowhereElse) {
  std::filesystem::create_directory(dir / "secret");
  Own(dir / "secret", 0, 0700);
  WriteFile(dir / "secret/victim.log", raw);
  Own(dir / "secret/victim.log", 0, 0600);
  struct stat before;
  ASSERT_EQ(stat((dir / "secret/victim.log").c_str(), &before), 0);
  std::filesystem::create_directory(dir / "myapp");
  Own(dir / "myapp", kUser, 0755);
  const std::string app = dir / "myapp";
  ASSERT_EQ(RunAsUser([&] {
              auto file = [](const std::string& path, size_t size) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                const std::string bytes = testutil::NumberedLines(static_cast<int>(size), 10);
                const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                                    static_cast<ssize_t>(bytes.size());
                return close(fd) == 0 && written;
              };
              const bool made = mkdir((app + "/x").c_str(), 0755) == 0 &&
                                file(app + "/x\\..\\..\\secret\\victim.log", 10) &&
                                mkdir((app + "/sub").c_str(), 0755) == 0 &&
                                mkdir((app + "/sub/x").c_str(), 0755) == 0 &&
                                file(app + "/sub/x\\..\\..\\..\\secret\\victim.log", 10) &&
                                mkdir((app + "/d").c_str(), 0755) == 0 &&
                                mkdir((app + "/d\\..\\..\\secret").c_str(), 0755) == 0 &&
                                file(app + "/d\\..\\..\\secret/victim.log", 10) &&
                                file(app + "/a\\b.log", 3000);
              return made ? 0 : 1;
            }),
            0);
  const std::vector<std::string> patterns = {
      "myapp\\*.log",         "myapp\\x?..?..?secret?victim.log",
      "myapp\\[x]*",          "myapp\\*\\*.log",
      "myapp\\*\\victim.log", "myapp\\*\\x[\\]*",
      "myapp\\s?b\\*victim*", "myapp/*/*/victim.log",
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const testutil::Outcome run = Run("Cut " + pattern + " 10\n");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(testutil::Holds(ReadFile(dir / "secret/victim.log"), raw)) << run.out;
    struct stat after;
    ASSERT_EQ(stat((dir / "secret/victim.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(ListDir(dir / "secret"), std::vector<std::string>{"victim.log"});
    // Only her own large file is cut, under its own name, where it lies.
    const bool hers = pattern == "myapp\\*.log";
    EXPECT_EQ(run.out.find("Cutting"),
              hers ? run.out.find("Cutting \"myapp\\a\\b.log\"") : std::string::npos)
        << run.out;
  }
  EXPECT_EQ(ReadFile(app + "/a\\b.log").value_or("").substr(0, 3), "On ");
}

// A name with line ends and other control characters in it (C1 codes
// too: a raw 0x9B is CSI to a terminal) or a double quote would forge lines,
// or the fields of one, in the console and in root's activity log: it is
// passed over, and said on standard error without them.
TEST_F(LocalUsers, AMatchedNameWithALineEndForgesNoLine) {
  std::filesystem::create_directory(dir / "myapp");
  Own(dir / "myapp", kUser, 0755);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"x.log\r\n24 Dec 2026 12:00:00 Cut \"FORGED\"\r\ny.log",
       "myapp\\x.log\\x0D\\x0A24 Dec 2026 12:00:00 Cut \\x22FORGED\\x22\\x0D\\x0Ay.log\": a "
       "control "
       "character"},
      {"c1\x9b"
       "2JFORGED.log",
       "myapp\\c1\\x9B2JFORGED.log\": a control character"},
      {"q\" FORGED \".log", "myapp\\q\\x22 FORGED \\x22.log\": a double quote"},
  };
  const std::string bytes = testutil::NumberedLines(3000, 10);
  for (const auto& [name, shown] : names) {
    const std::string path = dir / ("myapp/" + name);
    ASSERT_EQ(RunAsUser([&] {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                                    static_cast<ssize_t>(bytes.size());
                return close(fd) == 0 && written ? 0 : 1;
              }),
              0);
  }
  const testutil::Outcome run = Run("Cut myapp\\*.log 10\nLog act.log\n");
  EXPECT_EQ(run.status, 0);
  for (const std::string& text : {run.out, ReadFile(dir / "act.log").value_or("")}) {
    EXPECT_EQ(text.find("FORGED"), std::string::npos) << text;
  }
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(ReadFile(dir / ("myapp/" + name)), bytes);
    EXPECT_NE(run.err.find("prunetail: myapp\\*.log: passed over \"" + shown + " in its name\n"),
              std::string::npos)
        << run.err;
  }
}

// A run that takes at most `seconds`: its status (-2 when it had to be
// stopped), what it printed and what it said on standard error.
testutil::Outcome RunWithin(const std::string& dir, int seconds) {
  testutil::TempDir out;
  const pid_t run = testutil::StartBinary(PRUNETAIL_BINARY, dir, out / "out");
  testutil::Outcome outcome;
  outcome.status = -2;
  for (int i = 0; i < seconds * 100 && outcome.status == -2; ++i) {
    int raw = 0;
    if (waitpid(run, &raw, WNOHANG) == run) outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (outcome.status == -2) Finish(run, true);
  outcome.out = ReadFile(out / "out").value_or("");
  outcome.err = ReadFile(out / "out.err").value_or("");
  return outcome;
}

// A configuration gives root's run its orders only when nobody else could
// have written it: one she owns, one in a directory she may write, one a
// link there leads to, are refused; so are a FIFO and a device, at once.
TEST_F(LocalUsers, AConfigurationSomeoneElseCouldHaveWrittenIsRefused) {
  WriteFile(dir / "secret.log", raw);
  std::filesystem::create_directory(dir / "hers");
  Own(dir / "hers", kUser, 0755);
  const std::string orders = "Cut ../secret.log 1\nLog ../made.log\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& run)> setUp;  // in a root directory `run`
    const char* words;                                  // after the name, on the console
    const char* reason;                                 // on standard error
  };
  const std::vector<Case> cases = {
      {"hers",
       [&](const std::string& run) {
         WriteFile(run + "/Prunetal.CFG", orders);
         Own(run + "/Prunetal.CFG", kUser, 0644);
       },
       "Others Can Write It!", "it is owned by user 64000, neither root nor the user running this"},
      {"writable by all",
       [&](const std::string& run) {
         WriteFile(run + "/Prunetal.CFG", orders);
         chmod((run + "/Prunetal.CFG").c_str(), 0666);
       },
       "Others Can Write It!", "its group or others may write it (mode 0666)"},
      {"in her directory",
       [&](const std::string& run) {
         Own(run, kUser, 0755);
         WriteFile(run + "/Prunetal.CFG", orders);
       },
       "Others Can Write It!",
       "its directory is owned by user 64000, neither root nor the user running this"},
      {"in a directory all may write",
       [&](const std::string& run) {
         chmod(run.c_str(), 0777);
         WriteFile(run + "/Prunetal.CFG", orders);
       },
       "Others Can Write It!", "its directory may be written by its group or others (mode 0777)"},
      {"a link into her directory",
       [&](const std::string& run) {
         WriteFile(dir / "hers/x.cfg", orders);  // root's file, where she may replace it
         ASSERT_EQ(symlink((dir / "hers/x.cfg").c_str(), (run + "/Prunetal.CFG").c_str()), 0);
       },
       "Others Can Write It!",
       "the directory its link leads to is owned by user 64000, neither root nor the user "
       "running this"},
      {"a FIFO",
       [&](const std::string& run) { ASSERT_EQ(mkfifo((run + "/Prunetal.CFG").c_str(), 0600), 0); },
       "It Is Not A File!", "it is not a regular file"},
      {"a link to /dev/zero",
       [&](const std::string& run) {
         ASSERT_EQ(symlink("/dev/zero", (run + "/Prunetal.CFG").c_str()), 0);
       },
       "It Is Not A File!", "it is not a regular file"},
      {"over 1 MiB",
       [&](const std::string& run) {
         WriteFile(run + "/Prunetal.CFG", orders + std::string(size_t{1} << 20, ';'));
       },
       "It Is Larger Than 1024 KB!", "it is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = dir / "run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directory(run);
    chmod(run.c_str(), 0755);
    c.setUp(run);
    const testutil::Outcome outcome = RunWithin(run, 10);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, testutil::kBanner + "Could'nt Use \"Prunetal.CFG\"," + c.words +
                               "\r\n\r\nPress 'Return' Key!\r\n");
    EXPECT_NE(outcome.err.find(std::string("prunetail: Prunetal.CFG: ") + c.reason),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(testutil::Holds(ReadFile(dir / "secret.log"), raw));
    EXPECT_FALSE(testutil::Exists(dir / "made.log"));
  }
  // Root's own, in root's directory, or in a sticky one: its orders are taken.
  for (const mode_t mode : {0755, 01777}) {
    SCOPED_TRACE(mode);
    const std::string run = dir / "run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directory(run);
    chmod(run.c_str(), mode);
    WriteFile(run + "/Prunetal.CFG", "Cut ../secret.log 100\nLog ../made.log\n");
    const testutil::Outcome outcome = RunWithin(run, 10);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(testutil::Exists(dir / "made.log"));
    std::filesystem::remove(dir / "made.log");
  }
}

// Her link at a configuration's name, where she may add names: a root run
// must not take the orders of root's own file she points it at (here a
// private one of root's that holds a Cut line, as root's activity log can).
// The link is refused for whose it is, looked at where it lies before any
// open could follow it: what fs.protected_symlinks says never comes into it.
TEST_F(LocalUsers, HerLinkToRootsOwnFileGivesNoOrders) {
  WriteFile(dir / "secret.log", raw);
  std::filesystem::create_directory(dir / "vault");
  Own(dir / "vault", 0, 0700);
  const std::string orders = dir / "vault/orders";
  WriteFile(orders, "Cut " + (dir / "secret.log") + " 1\n");
  Own(orders, 0, 0600);
  const std::string run = dir / "run";
  std::filesystem::create_directories(run + "/snips");
  auto plant = [&](const std::string& at) {
    ASSERT_EQ(RunAsUser([&] { return symlink(orders.c_str(), at.c_str()) == 0 ? 0 : 1; }), 0);
  };
  const std::string stranger =
      "' in a sticky directory is owned by user 64000, neither root nor "
      "the user running this\n";
  // The configuration's own name, in a sticky directory.
  chmod(run.c_str(), 01777);
  plant(run + "/Prunetal.CFG");
  testutil::Outcome outcome = RunWithin(run, 10);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, testutil::kBanner +
                             "Could'nt Use \"Prunetal.CFG\",Others Can Write It!\r\n"
                             "\r\nPress 'Return' Key!\r\n");
  EXPECT_EQ(outcome.err, "prunetail: Prunetal.CFG: the link 'Prunetal.CFG" + stranger);
  EXPECT_EQ(ReadFile(dir / "secret.log"), raw);
  // The same through an Include of a sticky directory.
  std::filesystem::remove(run + "/Prunetal.CFG");
  chmod(run.c_str(), 0755);
  chmod((run + "/snips").c_str(), 01777);
  WriteFile(run + "/Prunetal.CFG", "Include snips\n");
  plant(run + "/snips/x.CFG");
  outcome = RunWithin(run, 10);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "prunetail: Prunetal.CFG:1: cannot trust 'snips/x.CFG': the link 'snips/x.CFG" +
                stranger.substr(0, stranger.size() - 1) + "; it is left out\n");
  EXPECT_EQ(ReadFile(dir / "secret.log"), raw);
}

// -C (and -c) along a directory of hers: whichever way she points the link
// in it meanwhile, the walk stops at her directory, before it looks at the
// link, and the run ends as for a directory it cannot change to.
TEST_F(LocalUsers, ADirectoryOfHersOnTheWayOfMinusCIsNotWalked) {
  WriteFile(dir / "secret.log", raw);
  for (const char* name : {"vault", "plain"}) {
    std::filesystem::create_directory(dir / name);
    WriteFile(dir / name + "/Prunetal.CFG", "Cut " + (dir / "secret.log") + " 1\n");
  }
  Own(dir / "vault", 0, 0700);
  std::filesystem::create_directory(dir / "hers");
  Own(dir / "hers", kUser, 0755);
  const std::string hers = dir / "hers";
  // She swaps the link between root's two directories for as long as the
  // runs go on.
  Attacker swapper([&] {
    for (int i = 0;; ++i) {
      const std::string target = dir / (i % 2 != 0 ? "vault" : "plain");
      unlink((hers + "/next").c_str());
      if (symlink(target.c_str(), (hers + "/next").c_str()) != 0 ||
          rename((hers + "/next").c_str(), (hers + "/conf").c_str()) != 0) {
        return 1;
      }
    }
  });
  while (!testutil::Exists(hers + "/conf"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string refused = "prunetail: cannot change to '" + hers + "/conf': the directory '" +
                              hers +
                              "' is owned by user 64000, neither root nor the user running this\n";
  const std::string start = dir / "plain";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const testutil::Outcome minusC =
        testutil::RunBinary(PRUNETAIL_BINARY, start, {"-C", hers + "/conf"});
    EXPECT_EQ(minusC.status, 2);
    EXPECT_EQ(minusC.out, "");
    EXPECT_EQ(minusC.err, refused);
    const testutil::Outcome minusc =
        testutil::RunBinary(PRUNETAIL_BINARY, start, {"-c", hers + "/conf/Prunetal.CFG"});
    EXPECT_EQ(minusc.status, 2);
    EXPECT_EQ(minusc.err, refused);
  }
  EXPECT_EQ(ReadFile(dir / "secret.log"), raw);
}

// An included file gives orders only when nobody else could have written
// it either: one she could have is passed over, and the run goes on with
// the rest of its orders, ending with status 1.
TEST_F(LocalUsers, AnIncludedConfigurationSomeoneElseCouldHaveWrittenIsPassedOver) {
  WriteFile(dir / "secret.log", raw);
  const std::string orders = "Cut ../secret.log 1\nLog ../made.log\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& snips)> setUp;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"in her directory",
       [&](const std::string& snips) {
         Own(snips, kUser, 0755);
         WriteFile(snips + "/x.CFG", orders);
       },
       "its directory is owned by user 64000, neither root nor the user running this"},
      {"hers, in root's directory",
       [&](const std::string& snips) {
         WriteFile(snips + "/x.CFG", orders);
         Own(snips + "/x.CFG", kUser, 0644);
       },
       "it is owned by user 64000, neither root nor the user running this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = dir / "run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run + "/snips");
    chmod(run.c_str(), 0755);
    chmod((run + "/snips").c_str(), 0755);
    WriteFile(dir / "other.log", raw);
    WriteFile(run + "/Prunetal.CFG", "Include snips\nCut ../other.log 2\n");
    c.setUp(run + "/snips");
    const testutil::Outcome outcome = RunWithin(run, 10);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.find("Could'nt Use"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Cutting \"../other.log\" Maximum Size - 2048"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.err, std::string("prunetail: Prunetal.CFG:1: cannot trust 'snips/x.CFG': ") +
                               c.reason + "; it is left out\n");
    EXPECT_TRUE(testutil::Holds(ReadFile(dir / "secret.log"), raw));
    EXPECT_FALSE(testutil::Exists(dir / "made.log"));
  }
}
