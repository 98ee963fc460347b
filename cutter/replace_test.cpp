// How a cut replaces a file on Linux: only regular files, never through a
// link, owner and mode kept, and never while another process writes it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "cutter/cutter.h"
#include "os/calls.h"
#include "tests/cut_fixture.h"
#include "tests/testutil.h"
#include "writers/lease.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kTemp;

const std::string kCutting = testutil::CuttingLine("a.log", 1024, 3000);
const std::string kOpenForWriting = "Error Can't Cut \"a.log\",It Is Open For Writing!\r\n";

// A child process that opens `path` for appending and writes `line`; how
// long its open and write took.
std::chrono::steady_clock::duration AppendFromAnotherProcess(
    const std::string& path, const std::string& line = "late line\r\n") {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const auto size = static_cast<ssize_t>(line.size());
    _exit(fd >= 0 && write(fd, line.data(), line.size()) == size ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return std::chrono::steady_clock::now() - started;
}

class ReplaceTest : public testutil::CutTest {
 protected:
  void SetUp() override { raw = testutil::NumberedLines(300, 10); }
  std::string raw;
};

TEST_F(ReplaceTest, OnlyRegularFilesAreOpened) {
  WriteFile("target.log", raw);
  std::filesystem::create_symlink("target.log", "link.log");
  std::filesystem::create_directory("dir.log");
  ASSERT_EQ(mkfifo("fifo.log", 0600), 0);
  std::vector<std::string> names = {"link.log", "dir.log", "fifo.log"};
  if (geteuid() == 0 && mknod("null.log", S_IFCHR | 0600, makedev(1, 3)) == 0) {
    names.push_back("null.log");
  }
  std::string expected;
  const long opens = os::CallCount(os::Call::Openat);
  for (const std::string& name : names) {
    Cut(name);
    expected += "Error Can't Open \"" + name + "\"\r\n";
  }
  EXPECT_EQ(os::CallCount(os::Call::Openat), opens);  // none of them opened
  EXPECT_EQ(console.Text(), expected);
  EXPECT_EQ(ReadFile("target.log"), raw);
  EXPECT_EQ(cutter::CutCount, 0);
}

TEST_F(ReplaceTest, ALinkPlantedAtTheTemporaryNameIsRemovedNotFollowed) {
  WriteFile("victim", "not a log\n");
  std::filesystem::create_symlink("victim", kTemp);
  WriteFile("a.log", raw);
  Cut("a.log");
  EXPECT_EQ(ReadFile("victim"), "not a log\n");
  EXPECT_EQ(cutter::CutCount, 1);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"a.log", "victim"}));
}

TEST_F(ReplaceTest, ModeAndOwnerAreKept) {
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    WriteFile("a.log", raw);
    ASSERT_EQ(chmod("a.log", mode), 0);
    struct stat before;
    ASSERT_EQ(stat("a.log", &before), 0);
    Cut("a.log");
    struct stat after;
    ASSERT_EQ(stat("a.log", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file
    EXPECT_EQ(after.st_mode & 0777, mode);
  }
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  WriteFile("a.log", raw);
  ASSERT_EQ(chown("a.log", 1234, 4321), 0);
  Cut("a.log");
  struct stat after;
  ASSERT_EQ(stat("a.log", &after), 0);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 4321u);
  EXPECT_EQ(cutter::CutCount, 4);
}

// A file whose kept part is several steps of writeback long.
class LargeCutTest : public ReplaceTest {
 protected:
  void SetUp() override {
    raw = testutil::NumberedLines(130000, 100);  // 13 MB
    WriteFile("a.log", raw);
  }
  const std::string cutting =
      "Cutting \"a.log\" Maximum Size - 9216000 Current Size - 13000000\r\n";
};

struct Advice {
  off_t offset, length;
  int advice;
  friend bool operator==(const Advice&, const Advice&) = default;
};
std::vector<Advice> gAdvice;

// After the rename the new file leaves the page cache, all but its last
// 4 MiB; a small one, and a failure of the advice, change nothing else.
TEST_F(LargeCutTest, TheNewFileLeavesThePageCacheButItsEnd) {
  gAdvice.clear();
  os::SysTable().fadvise = [](int, off_t offset, off_t length, int advice) {
    gAdvice.push_back({offset, length, advice});
    return 0;
  };
  Cut("a.log", 9000);
  ASSERT_EQ(cutter::CutCount, 1);
  const int64_t size = static_cast<int64_t>(ReadFile("a.log").value_or("").size());
  EXPECT_EQ(gAdvice,
            (std::vector<Advice>{{0, (size - (4 << 20)) / 4096 * 4096, POSIX_FADV_DONTNEED}}));

  gAdvice.clear();
  WriteFile("b.log", raw.substr(0, 5000000));
  Cut("b.log", 4000);  // 3.3 MB kept
  EXPECT_EQ(cutter::CutCount, 2);
  EXPECT_TRUE(gAdvice.empty());

  WriteFile("a.log", raw);
  os::ResetSys();
  testutil::ConsoleCapture fresh;
  os::FailNthCall(os::Call::Fadvise, 1, EINVAL);
  Cut("a.log", 9000);
  EXPECT_EQ(cutter::CutCount, 3);
  EXPECT_EQ(fresh.Text(), cutting + "New File Size - " + std::to_string(size) + "\r\n");
  EXPECT_EQ(ReadFile("a.log").value_or("").size(), static_cast<size_t>(size));
}

TEST_F(ReplaceTest, AFileOpenForWritingIsLeftAlone) {
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile("a.log", raw);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open("a.log", O_WRONLY);  // not appending: no cut in place
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(1);
    _exit(fd >= 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Cut("a.log");
  Cut("a.log", 100);  // within its limit: no word about the writer
  EXPECT_EQ(console.Text(), kOpenForWriting);
  EXPECT_EQ(ReadFile("a.log"), raw);
  EXPECT_EQ(cutter::CutCount, 0);

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(writer, &status, 0);
  Cut("a.log");  // the writer is gone
  EXPECT_EQ(cutter::CutCount, 1);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(ReplaceTest, AFileOpenOnlyForReadingIsCut) {
  WriteFile("a.log", raw);
  const int reader = open("a.log", O_RDONLY);
  Cut("a.log");
  close(reader);
  EXPECT_EQ(cutter::CutCount, 1);
}

// A writer that opens the file while the copy runs: the copy is given up,
// the writer is not kept waiting for the kernel's lease-break time, and
// the cut starts over in place, where opens are kept back while it is
// made: the writer's line is kept after the cut, and the cut is shown once.
TEST_F(ReplaceTest, AWriterArrivingDuringTheCopyStartsTheCutOverInPlace) {
  SKIP_WITHOUT_LEASES(dir.path());
  raw = testutil::NumberedLines(30000, 100);
  WriteFile("a.log", raw);
  struct stat before {};
  ASSERT_EQ(stat("a.log", &before), 0);
  std::chrono::steady_clock::duration waited{};
  // After the partial line was read: in the copy.
  os::OnNthCall(
      os::Call::Read, 2, [&] { waited = AppendFromAnotherProcess("a.log"); }, os::OnFile("a.log"));
  const cutter::CutResult result = Cut("a.log", 2000);
  const std::string now = ReadFile("a.log").value_or("");
  const std::string cutting = "Cutting \"a.log\" Maximum Size - 2048000 Current Size - 3000000\r\n";
  EXPECT_EQ(console.Text(), cutting + "New File Size - " + std::to_string(now.size()) + "\r\n");
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(now.substr(0, 3), "On ");
  EXPECT_LE(now.size(), size_t{2048000} + 2048);
  const std::string tail = raw.substr(raw.size() - 100000) + "late line\r\n";
  EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  EXPECT_EQ(cutter::CutCount, 1);
  struct stat after {};
  ASSERT_EQ(stat("a.log", &after), 0);
  // In place where the file system takes blocks off a file's front.
  EXPECT_EQ(after.st_ino == before.st_ino, result.inPlace);
}

// The lease is given up for the copy's fsync, so that a writer opening the
// file then gets in at once; it is taken again right before the rename.
// One that wrote and left meanwhile has its line carried over; one that
// still has the file open stops the replacement.
TEST_F(ReplaceTest, AWriterDuringTheSyncGetsInAndTheLeaseIsTakenAgain) {
  SKIP_WITHOUT_LEASES(dir.path());
  const std::string tail = raw.substr(raw.find('\n', 3000 - 888) + 1) + "late line\r\n";
  for (const bool staysOpen : {false, true}) {
    SCOPED_TRACE(staysOpen ? "stays open" : "leaves");
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    testutil::ConsoleCapture console;
    int held = -1;
    os::OnNthCall(os::Call::Fsync, 1, [&] {
      if (!staysOpen) {
        AppendFromAnotherProcess("a.log");
        return;
      }
      EXPECT_FALSE(writers::AnyLeaseHeld());  // none for the writer's open to break
      held = open("a.log", O_WRONLY | O_APPEND);
      EXPECT_EQ(write(held, "late line\r\n", 11), 11);
    });
    Cut("a.log");
    os::ResetSys();
    if (held >= 0) close(held);
    const std::string now = ReadFile("a.log").value_or("");
    const std::string text = console.Text();
    if (staysOpen) {
      // Refused before the copy is complete: no new size to tell.
      EXPECT_EQ(text, kCutting + kOpenForWriting);
      EXPECT_EQ(now, raw + "late line\r\n");
      EXPECT_EQ(cutter::CutCount, 0);
    } else {
      EXPECT_EQ(text.substr(0, kCutting.size()), kCutting);
      EXPECT_NE(text.find("\r\nNew File Size - "), std::string::npos);
      EXPECT_EQ(text.find("Error"), std::string::npos) << text;
      EXPECT_EQ(now.substr(0, 3), "On ");
      EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
      EXPECT_EQ(cutter::CutCount, 1);
    }
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

// Lines a writer appended while the copy was synced go into the copy before
// it takes the name, so they stay ahead of what a writer appends to the new
// file right after the rename: the file keeps the order the lines were
// written in.
TEST_F(ReplaceTest, LinesWrittenDuringTheSyncStayAheadOfLaterOnes) {
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile("a.log", raw);
  os::OnNthCall(os::Call::Fsync, 1, [] { AppendFromAnotherProcess("a.log"); });
  os::OnNthCall(os::Call::Renameat, 1, [] {
    // Right after the rename: the first call that follows it.
    os::OnNthCall(os::Call::Fsync, 1,
                  [] { AppendFromAnotherProcess("a.log", "after the rename\r\n"); });
  });
  EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
  const std::string now = ReadFile("a.log").value_or("");
  const std::string end = "late line\r\nafter the rename\r\n";
  ASSERT_GE(now.size(), end.size());
  EXPECT_EQ(now.substr(now.size() - end.size()), end);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
}

// A writer that came and went while the run waited for the lock: the lease
// is taken again once the lock is had, so the file is cut, with its line.
TEST_F(ReplaceTest, AWriterGoneWhileTheRunWaitedForTheLockStopsNothing) {
  SKIP_WITHOUT_LEASES(dir.path());
  WriteFile("a.log", raw);
  os::OnNthCall(os::Call::Flock, 1, [] { AppendFromAnotherProcess("a.log"); });
  EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
  const std::string now = ReadFile("a.log").value_or("");
  EXPECT_EQ(now.substr(0, 3), "On ");
  EXPECT_EQ(now.substr(now.size() - 11), "late line\r\n");
  EXPECT_EQ(console.Text().find("Error"), std::string::npos) << console.Text();
}

// A writer opens the file in the last moment before the rename, and writes
// into the old file after it: its line is carried over to the new file, and
// copied as every kept line is.
TEST_F(ReplaceTest, AWriterArrivingAtTheRenameLosesNoLine) {
  SKIP_WITHOUT_LEASES(dir.path());
  struct Case {
    int keepLineEnds;
    const char* lineEnd;  // of the file's lines
    const char* carried;  // the late line as the new file holds it
  };
  for (const Case& c : {Case{0, "\r\n", "late line\r\n"}, Case{1, "\n", "late line\n"}}) {
    SCOPED_TRACE(c.keepLineEnds);
    options.keepLineEnds = c.keepLineEnds != 0;
    raw = testutil::NumberedLines(300, 10, c.lineEnd);
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    testutil::ConsoleCapture fresh;
    os::OnNthCall(os::Call::Renameat, 1, [] { AppendFromAnotherProcess("a.log", "late line\n"); });
    Cut("a.log");
    EXPECT_EQ(cutter::CutCount, 1);
    const std::string now = ReadFile("a.log").value_or("");
    const std::string tail = raw.substr(raw.find('\n', 3000 - 888) + 1) + c.carried;
    ASSERT_GE(now.size(), tail.size());
    EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
    EXPECT_EQ(now.substr(0, 3), "On ");
    EXPECT_EQ(fresh.Text().find("Error"), std::string::npos);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

// What another run leaves: the file cut and replaced.
const std::string kCutByAnotherRun = "On some day This File Was Cut\r\n\r\nshort\r\n";
void AnotherRunReplaces(const std::string& path) {
  WriteFile(path + ".new", kCutByAnotherRun);
  std::filesystem::rename(path + ".new", path);
}

// Another run replaces the file while this one waits for the directory
// lock: this one starts over and finds the work done.
TEST_F(ReplaceTest, StartsOverWhenAnotherRunReplacedTheFile) {
  WriteFile("a.log", raw);
  os::OnNthCall(os::Call::Flock, 1, [] { AnotherRunReplaces("a.log"); });
  Cut("a.log");
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(ReadFile("a.log"), kCutByAnotherRun);
  EXPECT_EQ(cutter::CutCount, 0);
}

// A file replaced again at every attempt is given up after a bounded number
// of them, and left as the last replacement made it.
TEST_F(ReplaceTest, GivesUpOnAFileReplacedAtEveryAttempt) {
  constexpr long kAttempts = 100;
  for (long n = 1; n <= kAttempts + 1; ++n) {
    os::OnNthCall(os::Call::Flock, n, [this] {
      WriteFile("a.log.new", raw);
      std::filesystem::rename("a.log.new", "a.log");
    });
  }
  WriteFile("a.log", raw);
  Cut("a.log");
  EXPECT_EQ(console.Text(), "Error Can't Open \"a.log\"\r\n");
  EXPECT_EQ(os::CallCount(os::Call::Flock), kAttempts);
  EXPECT_EQ(ReadFile("a.log"), raw);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  EXPECT_EQ(cutter::CutCount, 0);
}

// The file is truncated, and written again, between its measurement and
// the copy: it is measured again rather than replaced by a cut of what is
// no longer there.
TEST_F(ReplaceTest, AFileThatShrankIsMeasuredAgain) {
  WriteFile("a.log", raw);
  os::OnNthCall(
      os::Call::Lseek, 2,
      [] {  // the second measurement
        EXPECT_EQ(truncate("a.log", 0), 0);
        const int out = open("a.log", O_WRONLY | O_APPEND);
        EXPECT_EQ(write(out, "fresh line\r\n", 12), 12);
        close(out);
      },
      os::OnFile("a.log"));
  Cut("a.log");
  EXPECT_EQ(console.Text(), "");  // started over, and now within its limit
  EXPECT_EQ(ReadFile("a.log"), "fresh line\r\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  EXPECT_EQ(cutter::CutCount, 0);
}

// The directory is renamed in the middle of the cut: every step stays in
// the directory that was opened.
TEST_F(ReplaceTest, AMovedDirectoryCannotRedirectTheCut) {
  std::filesystem::create_directory("logs");
  WriteFile("logs/a.log", raw);
  os::OnNthCall(os::Call::Read, 1, [] {
    std::filesystem::rename("logs", "moved");
    std::filesystem::create_directory("logs");
  });
  Cut("logs/a.log");
  EXPECT_EQ(cutter::CutCount, 1);
  EXPECT_TRUE(ListDir("logs").empty());
  EXPECT_EQ(ListDir("moved"), std::vector<std::string>{"a.log"});
  EXPECT_EQ(ReadFile("moved/a.log")->substr(0, 3), "On ");
}

}  // namespace
