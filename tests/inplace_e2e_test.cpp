// Runs of the program on logs that other programs, or the run itself, keep
// open and append to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lines of a writer "Z" that has ended, `bytes` or a little more.
std::string OldLines(size_t bytes) {
  std::string text;
  for (int n = 1; text.size() < bytes; ++n) text += "Z " + std::to_string(n) + " xxxxxxxxxx\r\n";
  return text;
}

TEST(InPlaceRun, ALogAProgramKeepsOpenIsCutInPlace) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::TempDir dir;
  WriteFile(dir / "app.log", OldLines(size_t{800} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
  const ino_t inode = InodeOf(dir / "app.log");
  testutil::Appender writer(dir / "app.log", "A");
  writer.AwaitFirstLine();
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  const long last = writer.Stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\r\nCutting \"app.log\" Maximum Size - 102400 Current Size - "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\r\nNew File Size - "), std::string::npos);
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
  EXPECT_EQ(InodeOf(dir / "app.log"), inode);
  const std::string now = ReadFile(dir / "app.log").value_or("");
  ASSERT_EQ(now.substr(0, 3), "On ");
  const size_t body = now.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body + 4), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.at("A"), last);
}

// A thread that holds the log without O_APPEND where only its own table
// shows it: the first thread of its process gone, or its table unshared.
// Beside a process that appends, the log is refused, not cut in place.
TEST(InPlaceRun, AThreadsOwnDescriptorIsSeen) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  for (const testutil::ThreadState state :
       {testutil::ThreadState::LeaderExited, testutil::ThreadState::OwnTable}) {
    SCOPED_TRACE(static_cast<int>(state));
    testutil::TempDir dir;
    const std::string old = OldLines(size_t{300} * 1024);
    WriteFile(dir / "app.log", old);
    WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
    testutil::Holder appender(dir / "app.log", O_WRONLY | O_APPEND);
    testutil::ThreadHolder thread(dir / "app.log", O_WRONLY, state);
    ASSERT_TRUE(appender.ready() && thread.ready());
    const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-v"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\r\nError Can't Cut \"app.log\",It Is Open For Writing!\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("process " + std::to_string(thread.pid()) + " ("), std::string::npos)
        << run.err;
    EXPECT_TRUE(testutil::Holds(ReadFile(dir / "app.log"), old));
  }
}

// The run holds its activity log open for appending: listed as a file to
// cut, it is cut in place while the run goes on writing to it.
TEST(InPlaceRun, TheRunsOwnActivityLogListedAsAFileIsCutInPlace) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::TempDir dir;
  WriteFile(dir / "act.log", OldLines(size_t{60} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 40\nCut act.log 20\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cutting \"act.log\" Maximum Size - 20480 Current Size - "),
            std::string::npos)
      << run.out;
  const std::string log = ReadFile(dir / "act.log").value_or("");
  EXPECT_EQ(log.substr(0, 3), "On ");
  // The lines the run wrote after the cut follow the kept part.
  EXPECT_NE(log.find("Prunetail Cut One File In This Session"), std::string::npos);
}

// A small ext4 file system of its own, loop-mounted (as root, in the test's
// own mount namespace), unmounted when it goes.
class SmallExt4 {
 public:
  explicit SmallExt4(const std::string& dir) : image_(dir + "/fs.img"), mount_(dir + "/mnt") {
    const std::string make = "mkfs.ext4 -q -F -m 0 -b 4096 " + image_ + " 8M >/dev/null 2>&1";
    mounted_ =
        mkdir(mount_.c_str(), 0755) == 0 && std::system(make.c_str()) == 0 &&
        std::system(("mount -o loop " + image_ + " " + mount_ + " 2>/dev/null").c_str()) == 0;
  }
  ~SmallExt4() {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  SmallExt4(const SmallExt4&) = delete;
  SmallExt4& operator=(const SmallExt4&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mount_; }
  int64_t FreeBytes() const {
    struct statvfs fs;
    return statvfs(mount_.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail * fs.f_frsize) : -1;
  }

 private:
  std::string image_, mount_;
  bool mounted_ = false;
};

// A runaway log that filled its file system: lines appended until no byte
// more fits.
std::string FillWithLog(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string written;
  for (int n = 1; fd >= 0; ++n) {
    const std::string line = "R " + std::to_string(n) + " the same old complaint, again\r\n";
    const ssize_t done = write(fd, line.data(), line.size());
    if (done > 0) written.append(line, 0, static_cast<size_t>(done));
    if (done < static_cast<ssize_t>(line.size())) break;
  }
  if (fd >= 0) close(fd);
  return written;
}

// Where a log has filled its disk, the copy cannot be written; with InPlace
// the log is cut where it lies, needing no free space, and its blocks are
// freed.
TEST(InPlaceRun, AFullFileSystemIsCutInPlaceWhereTheCopyFails) {
  testutil::TempDir dir;
  SmallExt4 fs(dir.path());
  if (!fs.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here (needs root and a loop device)";
  const std::string log = fs.path() + "/runaway.log";
  WriteFile(fs.path() + "/Prunetal.CFG", "Cut runaway.log 1024\n");
  const std::string full = FillWithLog(log);
  ASSERT_GT(full.size(), size_t{2} << 20);
  ASSERT_LT(fs.FreeBytes(), 64 << 10);

  const testutil::Outcome copied = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-v"});
  EXPECT_NE(copied.out.find("Error Can't Write \"$$$-!!!.%%%\",Please Check Disk!\r\n"),
            std::string::npos)
      << copied.out;
  EXPECT_EQ(copied.status, 1);
  EXPECT_EQ(ReadFile(log), full);
  EXPECT_LT(fs.FreeBytes(), 64 << 10);  // still full

  WriteFile(fs.path() + "/Prunetal.CFG", "InPlace\nCut runaway.log 1024\n");
  const ino_t inode = InodeOf(log);
  // A dry run foresees the way and the size, and changes nothing.
  const testutil::Outcome foreseen = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-nv"});
  EXPECT_EQ(foreseen.status, 0);
  EXPECT_EQ(foreseen.err, "prunetail: runaway.log: cut in place\n");
  EXPECT_EQ(ReadFile(log), full);
  const testutil::Outcome cut = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-v"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.err, "prunetail: runaway.log: cut in place\n");
  const std::string now = ReadFile(log).value_or("");
  const std::string newSize = "\r\nNew File Size - " + std::to_string(now.size()) + "\r\n";
  EXPECT_NE(cut.out.find(newSize), std::string::npos) << cut.out;
  EXPECT_NE(foreseen.out.find(newSize), std::string::npos) << foreseen.out;
  EXPECT_EQ(InodeOf(log), inode);
  EXPECT_LE(now.size(), size_t{1024} * 1024);
  ASSERT_EQ(now.substr(0, 3), "On ");
  const size_t body = now.find("\r\n\r\n") + 4;
  EXPECT_EQ(now.substr(body), full.substr(full.size() - (now.size() - body)));
  EXPECT_EQ(full[full.size() - (now.size() - body) - 1], '\n');
  EXPECT_GT(fs.FreeBytes(), static_cast<int64_t>(full.size() - now.size()) - (64 << 10));
}

// The run killed by the kernel at the notice's write, right after the
// collapse (strace injects the signal there): the log starts inside an old
// line, as long as the finished cut would be, and holds every line that
// cut keeps.
TEST(InPlaceRun, AKillBetweenTheCollapseAndTheNoticeLosesNoKeptLine) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
  const std::string old = OldLines(size_t{800} * 1024);
  const std::string config = "InPlace\nCut app.log 100\n";
  testutil::TempDir finished;  // the same cut, not killed
  WriteFile(finished / "app.log", old);
  WriteFile(finished / "Prunetal.CFG", config);
  ASSERT_EQ(testutil::RunBinary(PRUNETAIL_BINARY, finished.path()).status, 0);
  const std::string cut = ReadFile(finished / "app.log").value_or("");
  const std::string kept = cut.substr(cut.find("\r\n\r\n") + 4);
  ASSERT_GT(kept.size(), size_t{60} * 1024);  // whole old lines, the newest ones
  EXPECT_EQ(kept, old.substr(old.size() - kept.size()));
  EXPECT_EQ(old[old.size() - kept.size() - 1], '\n');
  testutil::TempDir dir;
  WriteFile(dir / "app.log", old);
  WriteFile(dir / "Prunetal.CFG", config);
  const testutil::Outcome killed =
      testutil::RunBinary("/usr/bin/strace", dir.path(),
                          {"-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                           "inject=pwrite64:signal=KILL", PRUNETAIL_BINARY});
  if (killed.out.find("Cutting") == std::string::npos) {
    GTEST_SKIP() << "strace could not run the program here: " << killed.err;
  }
  EXPECT_EQ(killed.out.find("New File Size"), std::string::npos) << killed.out;
  const std::string now = ReadFile(dir / "app.log").value_or("");
  EXPECT_EQ(now.size(), cut.size());
  EXPECT_EQ(now, old.substr(old.size() - now.size()));
  ASSERT_GT(now.size(), kept.size());
  EXPECT_EQ(now.substr(now.size() - kept.size()), kept);
  EXPECT_NE(now.substr(0, 3), "On ");
}

}  // namespace
