// What a cut does when other local users, other runs or the system stand in
// its way: a lock held too long, a second hard link, an ACL that cannot be
// kept, a stranger's entry at the temporary name, a writer that stays,
// memory that runs out, a temporary file left by a crash.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "config/config.h"
#include "cutter/cutter.h"
#include "fs/files.h"
#include "fs/runlock.h"
#include "os/calls.h"
#include "tests/cut_fixture.h"
#include "tests/failing_new.h"
#include "tests/testutil.h"
#include "writers/lease.h"

namespace {

using failingnew::gFailLargeAt;
using failingnew::gLargeCount;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kTemp;

const std::string kCutting = testutil::CuttingLine("a.log", 1024, 3000);
// A wait for the lock that a test can sit out.
constexpr long kShortWaitMs = 200;

class GuardTest : public testutil::CutTest {
 protected:
  void SetUp() override {
    raw = testutil::NumberedLines(300, 10);
    WriteFile("a.log", raw);
  }
  void TearDown() override {
    CutTest::TearDown();
    gFailLargeAt = 0;
  }
  void ExpectUntouched(const std::vector<std::string>& names = {"a.log"}) {
    EXPECT_EQ(ReadFile("a.log"), raw);
    EXPECT_EQ(ListDir(dir.path()), names);
    EXPECT_EQ(cutter::CutCount, 0);
  }
  std::string raw;
};

// Refusals before anything is written: the file as it was, the reason on
// the console, nothing counted.
TEST_F(GuardTest, RefusedBeforeTheCopy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    cutter::Outcome outcome;
    std::string console;
    std::vector<std::string> names;
  };
  fs::Directory d;
  ASSERT_TRUE(fs::OpenDirectory(dir.path(), d));
  fs::RunLock otherRun;
  const Case cases[] = {
      {"another run holds the lock past the bound",
       [&] {
         options.lockWaitMs = kShortWaitMs;
         ASSERT_EQ(fs::TakeRunLock(cutter::RunLockHome(), d, otherRun, kShortWaitMs),
                   fs::LockResult::Taken);
       },
       cutter::Outcome::LockTimedOut,
       "Error Can't Cut \"a.log\",Its Folder Stayed Locked!\r\n",
       {"a.log"}},
      {"a second hard link",
       [] { ASSERT_EQ(link("a.log", "b.log"), 0); },
       cutter::Outcome::HasHardLinks,
       "Error Can't Cut \"a.log\",It Has More Than One Hard Link!\r\n",
       {"a.log", "b.log"}},
      {"the ACL cannot be read",
       [] { os::FailNthCall(os::Call::Fgetxattr, 1, EIO); },
       cutter::Outcome::CannotKeepAcl,
       "Error Can't Cut \"a.log\",Can't Keep Its ACL Or Label!\r\n",
       {"a.log"}},
      {"its first block, which tells whether it is text, cannot be read",
       [] { os::FailNthCall(os::Call::Pread, 1, EIO); },
       cutter::Outcome::ReadFailed,
       "Error Can't Read \"a.log\",Please Check Disk!\r\n",
       {"a.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("a.log", raw);
    testutil::ConsoleCapture fresh;
    c.arrange();
    EXPECT_EQ(Cut("a.log").outcome, c.outcome);
    EXPECT_EQ(fresh.Text(), c.console);
    ExpectUntouched(c.names);
    fs::ReleaseRunLock(otherRun);
    os::ResetSys();
    options.lockWaitMs = cutter::kLockWaitMs;
    std::filesystem::remove("b.log");
  }
}

// A file named on its own whose first block is no text is refused with
// its line, by copy and in place alike, and told to the run's record.
TEST_F(GuardTest, AFileThatIsNotTextIsRefused) {
  raw = std::string("\x1f\x8b\x08\0", 4) + raw;
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace);
    WriteFile("a.log", raw);
    options.inPlace = inPlace;
    testutil::ConsoleCapture fresh;
    const cutter::CutResult result = Cut("a.log");
    EXPECT_EQ(result.outcome, cutter::Outcome::NotText);
    EXPECT_EQ(cutter::ReasonOf(result), "it is gzip compressed");
    EXPECT_EQ(fresh.Text(), "Error Can't Cut \"a.log\",It Is Not A Text File!\r\n");
    ExpectUntouched();
  }
}

// A flock on the directory is what any user who may read it can take; the
// run's own lock is elsewhere, so it delays nothing.
TEST_F(GuardTest, AFlockOnTheDirectoryDoesNotHoldACutUp) {
  options.lockWaitMs = kShortWaitMs;
  const int reader = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(reader, LOCK_EX), 0);
  EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
  close(reader);
}

int OpenatWithoutUnnamedFiles(int dirfd, const char* name, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dirfd, name, flags, mode);
}

// Swaps the temporary name for a link of a stranger's.
void PlantAtTheTemporaryName() {
  std::filesystem::remove(kTemp);
  std::filesystem::create_symlink("/etc/passwd", kTemp);
}

// Someone who may write the directory puts an entry of their own at the
// temporary name, before the copy gets that name or just after: that entry
// is not renamed over the log, and it is left alone.
TEST_F(GuardTest, AStrangersEntryAtTheTemporaryNameIsNotRenamed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool renamed = false;  // the stranger's entry slipped in before the rename
  };
  const Case cases[] = {
      {"before the unnamed copy is named",
       [] { os::OnNthCall(os::Call::Linkat, 1, PlantAtTheTemporaryName); }},
      {"right after it is named",
       [] {
         os::SysTable().linkat = [](int fromDir, const char* from, int toDir, const char* to,
                                    int flags) {
           const int linked = ::linkat(fromDir, from, toDir, to, flags);
           PlantAtTheTemporaryName();
           return linked;
         };
       }},
      {"while a copy made under its name is synced",
       [] {
         os::SysTable().openat = OpenatWithoutUnnamedFiles;
         os::OnNthCall(os::Call::Fsync, 1, PlantAtTheTemporaryName);
       }},
      {"after the last look, before the rename",
       [] { os::OnNthCall(os::Call::Renameat, 1, PlantAtTheTemporaryName); }, true},
  };
  const std::string refusal = "Error Can't Replace \"a.log\",Its TEMP File Was Replaced!\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("a.log", raw);
    testutil::ConsoleCapture fresh;
    c.arrange();
    EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::TempReplaced);
    os::ResetSys();
    const std::string text = fresh.Text();
    EXPECT_EQ(text.substr(0, kCutting.size()), kCutting);
    ASSERT_GE(text.size(), refusal.size());
    EXPECT_EQ(text.substr(text.size() - refusal.size()), refusal);
    if (c.renamed) {
      EXPECT_TRUE(std::filesystem::is_symlink("a.log"));  // what the stranger put there
      std::filesystem::remove("a.log");
    } else {
      EXPECT_EQ(ReadFile("a.log"), raw);
      EXPECT_TRUE(std::filesystem::is_symlink(kTemp));
    }
    EXPECT_EQ(cutter::CutCount, 0);
    std::filesystem::remove(kTemp);
  }
}

// An unnamed copy leaves nothing behind when the cut fails before the
// rename; where unnamed files cannot be had, the copy has its name from the
// start and is removed the same.
TEST_F(GuardTest, TheCopyHasNoNameUntilJustBeforeTheRename) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    WriteFile("a.log", raw);
    if (!unnamed) os::SysTable().openat = OpenatWithoutUnnamedFiles;
    bool namedDuringSync = false;
    os::OnNthCall(os::Call::Fsync, 1, [&] { namedDuringSync = testutil::Exists(kTemp); });
    os::FailNthCall(os::Call::Renameat, 1, EACCES);
    EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::ReplaceFailed);
    EXPECT_EQ(os::CallCount(os::Call::Linkat), unnamed ? 1 : 0);
    os::ResetSys();
    EXPECT_EQ(namedDuringSync, !unnamed);
    ExpectUntouched();
  }
}

// A writer that still has the old file open when the wait for it ends may
// write lines that go nowhere: the cut says so and is not counted.
TEST_F(GuardTest, AWriterThatStaysOpenPastTheWaitIsReported) {
  SKIP_WITHOUT_LEASES(dir.path());
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t writer = -1;
  os::OnNthCall(os::Call::Renameat, 1, [&] {
    writer = fork();
    if (writer == 0) {
      const int fd = open("a.log", O_WRONLY | O_APPEND);
      char c = 'r';
      if (fd < 0 || write(fd, "late line\r\n", 11) != 11 || write(ready[1], &c, 1) != 1) _exit(1);
      _exit(read(release[0], &c, 1) == 1 ? 0 : 1);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
  });
  EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::LinesMayBeLost);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  const std::string warning =
      "Error Lines May Be Lost In \"a.log\",It Stayed Open For Writing!\r\n";
  const std::string text = console.Text();
  EXPECT_EQ(text.substr(text.size() - warning.size()), warning);
  const std::string now = ReadFile("a.log").value_or("");
  EXPECT_EQ(now.substr(0, 3), "On ");
  EXPECT_EQ(now.substr(now.size() - 11), "late line\r\n");  // what came so far
  EXPECT_EQ(cutter::CutCount, 0);
}

// Memory running out at any large allocation of a cut fails that file
// alone: the file as it was, no temporary file, and the next cut works.
TEST_F(GuardTest, MemoryRunningOutFailsOneFile) {
  gLargeCount = 0;
  ASSERT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
  const long large = gLargeCount;
  ASSERT_GE(large, 2);  // the read and the write buffers
  for (long n = 1; n <= large; ++n) {
    SCOPED_TRACE(n);
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    testutil::ConsoleCapture fresh;
    gLargeCount = 0;
    gFailLargeAt = n;
    const cutter::CutResult result = Cut("a.log");
    gFailLargeAt = 0;
    EXPECT_EQ(result.outcome, cutter::Outcome::OutOfMemory);
    const std::string text = fresh.Text();
    const std::string failure = "Error Can't Cut \"a.log\",Out Of Memory!\r\n";
    ASSERT_GE(text.size(), failure.size());
    EXPECT_EQ(text.substr(text.size() - failure.size()), failure);
    ExpectUntouched();
  }
  EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
}

// A temporary file that a crash left goes when its directory is next
// visited, also when the file visited is within its limit; not while
// another run holds the directory, and never when it is the file visited.
TEST_F(GuardTest, ALeftoverTemporaryFileIsRemovedOnTheNextVisit) {
  WriteFile(kTemp, "left by a crash");
  options.dryRun = true;  // which changes nothing
  EXPECT_EQ(Cut("a.log", 100).outcome, cutter::Outcome::WithinLimit);
  EXPECT_EQ(ReadFile(kTemp), "left by a crash");
  options.dryRun = false;
  EXPECT_EQ(Cut("a.log", 100).outcome, cutter::Outcome::WithinLimit);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});

  WriteFile(kTemp, "another run's copy");
  {
    fs::Directory d;
    ASSERT_TRUE(fs::OpenDirectory(dir.path(), d));
    fs::RunLock otherRun;
    ASSERT_EQ(fs::TakeRunLock(cutter::RunLockHome(), d, otherRun, kShortWaitMs),
              fs::LockResult::Taken);
    EXPECT_EQ(Cut("a.log", 100).outcome, cutter::Outcome::WithinLimit);
    EXPECT_EQ(ReadFile(kTemp), "another run's copy");
  }
  EXPECT_EQ(Cut(kTemp, 100).outcome, cutter::Outcome::WithinLimit);
  EXPECT_EQ(ReadFile(kTemp), "another run's copy");
  EXPECT_EQ(console.Text(), "");
}

}  // namespace

namespace {

// A call that fails after the rename says what is true: the file was
// replaced (by the copy, as far as can be told), and a failed carrying of
// late lines is a failed call, not a writer that stayed.
TEST_F(GuardTest, FailuresAfterTheRenameSayWhatHappened) {
  struct Case {
    const char* name;
    os::Call call;  // fails the first time after the rename
    cutter::Outcome outcome;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the look at the replaced file", os::Call::Fstatat, cutter::Outcome::ReplacedUnseen,
       "Error Can't Check \"a.log\",It Was Replaced!\r\n"},
      {"the read of late lines", os::Call::Read, cutter::Outcome::LateLinesNotCarried,
       "Error Lines May Be Lost In \"a.log\",Please Check Disk!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("a.log", raw);
    testutil::ConsoleCapture fresh;
    const os::Call call = c.call;
    os::OnNthCall(os::Call::Renameat, 1, [call] { os::FailNthCall(call, 1, EIO); });
    const cutter::CutResult result = Cut("a.log");
    os::ResetSys();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, EIO);
    const std::string text = fresh.Text();
    ASSERT_GE(text.size(), c.line.size());
    EXPECT_EQ(text.substr(text.size() - c.line.size()), c.line) << text;
    EXPECT_EQ(ReadFile("a.log").value_or("").substr(0, 3), "On ");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

}  // namespace

namespace {

// A signal that interrupts a call of the cut (its reads, writes, the syncs
// of the copy and of the directory) makes it again: the cut goes through.
TEST_F(GuardTest, InterruptedCallsAreMadeAgain) {
  const std::string cut = [&] {
    EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
    return ReadFile("a.log").value_or("");
  }();
  // The copy is written in one write; the copy, then the directory, synced.
  const std::vector<std::pair<os::Call, long>> interrupted = {{os::Call::Read, 1},
                                                              {os::Call::Read, 2},
                                                              {os::Call::Write, 1},
                                                              {os::Call::Fsync, 1},
                                                              {os::Call::Fsync, 2}};
  for (const auto& [call, nth] : interrupted) {
    SCOPED_TRACE(std::string(os::CallName(call)) + " " + std::to_string(nth));
    WriteFile("a.log", raw + "\x1a");
    os::FailNthCall(call, nth, EINTR);
    EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::Cut);
    EXPECT_GT(os::CallCount(call), nth);  // interrupted, and made again
    os::ResetSys();
    EXPECT_EQ(ReadFile("a.log").value_or("").substr(20), cut.substr(20));  // past the date
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

}  // namespace

namespace {

// Inode flags as an append-only directory (chattr +a) has them.
int AppendOnly(int, int* flags) {
  *flags = 0x00000020;  // FS_APPEND_FL
  return 0;
}

// In an append-only directory a copy could be made but never take the
// file's name nor go again: none is made. One whose rename and removal
// fail all the same is left holding nothing of the log.
TEST_F(GuardTest, NoCopyIsLeftHoldingTheKeptPart) {
  os::SysTable().getInodeFlags = AppendOnly;
  options.dryRun = true;
  const cutter::CutResult foreseen = Cut("a.log");
  options.dryRun = false;
  const cutter::CutResult result = Cut("a.log");
  os::ResetSys();
  for (const cutter::CutResult& r : {foreseen, result}) {
    EXPECT_EQ(r.outcome, cutter::Outcome::CannotCreateTemp);
    EXPECT_EQ(r.error, EPERM);
  }
  ExpectUntouched();

  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    if (!unnamed) os::SysTable().openat = OpenatWithoutUnnamedFiles;
    os::FailNthCall(os::Call::Renameat, 1, EPERM);
    // The second removal: the first clears the name for the new file.
    os::FailNthCall(os::Call::Unlinkat, 2, EPERM, os::OnFile(kTemp));
    EXPECT_EQ(Cut("a.log").outcome, cutter::Outcome::ReplaceFailed);
    os::ResetSys();
    EXPECT_EQ(ReadFile("a.log"), raw);
    EXPECT_EQ(ReadFile(kTemp), "");  // still there, and empty
    std::filesystem::remove(kTemp);
  }
}

}  // namespace
