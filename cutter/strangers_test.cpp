// The cut by copy against the owner of the log's directory, an unprivileged
// user who races the run for its temporary file; the cut runs as root here,
// as from the timer, the user in a child that dropped to a spare uid.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "cutter/cutter.h"
#include "os/calls.h"
#include "tests/cut_fixture.h"
#include "tests/testutil.h"

namespace {

constexpr uid_t kUser = 64000;  // a spare id no account uses
using testutil::kTemp;

// What the racing user saw, in memory the child shares with the test.
struct Seen {
  std::atomic<long> tries{0};      // opens of the temporary name tried
  std::atomic<long> opens{0};      // opens of the temporary file that worked
  std::atomic<long> readBytes{0};  // bytes those opens read
  std::atomic<bool> stop{false};
};

// POSIX ACL entries as the kernel stores them.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

std::string AclValue(std::initializer_list<AclEntry> entries) {
  std::string value("\x02\0\0\0", 4);
  for (const AclEntry& e : entries) value.append(reinterpret_cast<const char*>(&e), sizeof e);
  return value;
}

class StrangersTest : public testutil::CutTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the user as another uid";
    chmod(dir.path().c_str(), 0755);
    logs = dir / "logs";
    std::filesystem::create_directory(logs);
    ASSERT_EQ(chown(logs.c_str(), kUser, kUser), 0);
    void* shared =
        mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    seen = new (shared) Seen;
  }
  void TearDown() override {
    if (racer > 0) {
      seen->stop = true;
      int status = 0;
      waitpid(racer, &status, 0);
    }
    if (seen != nullptr) munmap(seen, sizeof(Seen));
    CutTest::TearDown();
  }
  // Runs `race` as the user in a child until the test tells it to stop.
  template <typename Race>
  void StartRacer(Race race) {
    racer = fork();
    if (racer != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(126);
    race();
    _exit(0);
  }
  // The user opens the temporary name and reads, again and again.
  void OpenAndRead() {
    const std::string temp = logs + "/" + kTemp;
    char buffer[4096];
    while (!seen->stop) {
      ++seen->tries;
      const int fd = open(temp.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      ++seen->opens;
      // Held open a while: an open that got in while the file was empty
      // reads the copy once it is written.
      for (int tries = 0; tries < 200; ++tries) {
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) seen->readBytes += n;
        usleep(100);
      }
      close(fd);
    }
  }
  std::string logs;
  Seen* seen = nullptr;
  pid_t racer = -1;
};

// Where the file system has no unnamed files, the temporary file has a name
// from its creation on: the directory's default ACL, which gives its owner
// everything, must never let her read root's 0640 log through it, before
// the run takes that ACL off.
TEST_F(StrangersTest, TheNamedTemporaryFileIsNeverReadableByTheDirectorysOwner) {
  constexpr uint32_t kNoId = 0xffffffff;
  const std::string defaults = AclValue(
      {{0x01, 7, kNoId}, {0x02, 7, kUser}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}});
  if (setxattr(logs.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) !=
      0) {
    GTEST_SKIP() << "this file system keeps no ACLs";
  }
  const std::string raw = testutil::NumberedLines(40000, 50);  // 2 MB, 1.3 MB kept
  StartRacer([this] { OpenAndRead(); });
  constexpr int kCuts = 300;
  int cut = 0;
  for (int i = 0; i < kCuts; ++i) {
    // Root's log, 0640 without an ACL: she may not read it (the default
    // ACL gave it one when it was first written here).
    testutil::WriteFile(logs + "/a.log", raw);
    ASSERT_EQ(chmod((logs + "/a.log").c_str(), 0640), 0);
    if (removexattr((logs + "/a.log").c_str(), "system.posix_acl_access") != 0) {
      ASSERT_EQ(errno, ENODATA);
    }
    // Unnamed files are not to be had.
    os::FailNthCall(os::Call::Openat, 1, EOPNOTSUPP, [](const os::CallTarget& target) {
      return (target.flags & O_TMPFILE) == O_TMPFILE;
    });
    if (Cut("logs/a.log", 1400).outcome == cutter::Outcome::Cut) ++cut;
  }
  seen->stop = true;
  int status = 0;
  waitpid(racer, &status, 0);
  racer = -1;
  RecordProperty("cuts", cut);
  RecordProperty("opens tried", static_cast<int>(seen->tries));
  RecordProperty("raced opens that worked", static_cast<int>(seen->opens));
  EXPECT_GT(seen->tries, kCuts);
  EXPECT_EQ(cut, kCuts) << console.Text().substr(0, 2000);
  EXPECT_EQ(seen->opens, 0);
  EXPECT_EQ(seen->readBytes, 0);
  struct stat st;
  ASSERT_EQ(stat((logs + "/a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char acl[256];
  EXPECT_LT(getxattr((logs + "/a.log").c_str(), "system.posix_acl_access", acl, sizeof acl), 0);
}

// The directory's owner renames the temporary file away while the run
// writes it, into the same directory or into another one of hers: no copy
// of the kept part stays behind with its bytes, and the console says what
// became of it.
TEST_F(StrangersTest, AStolenTemporaryFileLeavesNoCopyBehind) {
  const std::string elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(chown(elsewhere.c_str(), kUser, kUser), 0);
  StartRacer([&] {
    const std::string temp = logs + "/" + kTemp;
    for (long n = 0; !seen->stop; ++n) {
      ++seen->tries;
      const std::string to = (n % 2 == 0 ? logs : elsewhere) + "/stolen" + std::to_string(n);
      if (rename(temp.c_str(), to.c_str()) == 0) ++seen->opens;
    }
  });
  const std::string raw = testutil::NumberedLines(40000, 50);
  constexpr int kCuts = 100;
  for (int i = 0; i < kCuts; ++i) {
    testutil::WriteFile(logs + "/a.log", raw);
    os::FailNthCall(os::Call::Openat, 1, EOPNOTSUPP, [](const os::CallTarget& target) {
      return (target.flags & O_TMPFILE) == O_TMPFILE;
    });
    cutter::MakeTempName("logs/a.log");
    cutter::CutFile("logs/a.log", cutter::TempName, 1400, {});
  }
  seen->stop = true;
  int status = 0;
  waitpid(racer, &status, 0);
  racer = -1;
  const std::string text = console.Text();
  auto count = [&](const std::string& words) {
    int n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
  };
  RecordProperty("renames that took the temporary file", static_cast<int>(seen->opens));
  RecordProperty("found and removed", count("Its TEMP File Was Moved Away!"));
  RecordProperty("moved out of the directory", count("Its TEMP File Went Missing!"));
  EXPECT_GT(seen->opens, 0);
  EXPECT_EQ(count("Please Check Disk!"), 0) << text.substr(0, 2000);
  EXPECT_EQ(count("Its TEMP File Was Replaced!"), 0) << text.substr(0, 2000);
  // What she took is empty where it could not be found, and gone where it could.
  EXPECT_EQ(testutil::ListDir(logs), std::vector<std::string>{"a.log"});
  for (const std::string& name : testutil::ListDir(elsewhere)) {
    struct stat st;
    std::string path = elsewhere;
    path.append("/").append(name);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << name;
  }
  const std::string now = testutil::ReadFile(logs + "/a.log").value_or("");
  EXPECT_TRUE(now == raw || now.substr(0, 3) == "On ");
}

}  // namespace
