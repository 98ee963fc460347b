#include "fs/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

// `dir` reaches an entry by path and `d` by its name within the opened directory, so a test can
// act behind the back of the code it checks.
class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may take `d` as open.
  void SetUp() override { ASSERT_TRUE(fs::OpenDirectory(dir.path(), d)); }
  // A failure armed but not used up, or a replaced call, would otherwise strike in the next test.
  void TearDown() override { os::ResetSys(); }
  testutil::TempDir dir;
  fs::Directory d;
};

TEST(SplitPath, DirectoryAndLastName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  // Without a separator the directory is ".", and a drive prefix alone is no separator, so
  // "D:app.log" stays one name. The root keeps its slash instead of becoming empty, and a trailing
  // slash leaves an empty name. Backslashes come back as slashes: "E:\logs\a" gives "E:/logs" and
  // "a".
  const Case cases[] = {
      {"app.log", ".", "app.log"},          {"logs/app.log", "logs", "app.log"},
      {"logs\\app.log", "logs", "app.log"}, {"/app.log", "/", "app.log"},
      {"/var/log/x", "/var/log", "x"},      {"D:app.log", ".", "D:app.log"},
      {"E:\\logs\\a", "E:/logs", "a"},      {"logs/", "logs", ""},
  };
  for (const Case& c : cases) {
    std::string dir, name;
    fs::SplitPath(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(textio::HostPath("a/b\\c"), "a/b/c");
}

TEST_F(FilesTest, ExamineTellsRegularFilesFromEverythingElse) {
  WriteFile(dir / "file", "x");
  // The link leads to a regular file and must still count as NotRegular, which shows that the look
  // does not follow it.
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, fs::EntryKind>> cases = {
      {"file", fs::EntryKind::Regular},    {"link", fs::EntryKind::NotRegular},
      {"sub", fs::EntryKind::NotRegular},  {"fifo", fs::EntryKind::NotRegular},
      {"missing", fs::EntryKind::Missing},
  };
  fs::FileInfo info;
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::Examine(d, name, info), kind);
    // By whole path too, with a backslash as the configuration may write it.
    EXPECT_EQ(fs::ExaminePath(dir.path() + "\\" + name, info), kind);
  }
  // An empty name is reported as missing, not taken for the directory itself.
  EXPECT_EQ(fs::Examine(d, "", info), fs::EntryKind::Missing);
  fs::FileInfo byPath;
  ASSERT_EQ(fs::ExaminePath(dir / "file", byPath), fs::EntryKind::Regular);
  ASSERT_EQ(fs::Examine(d, "file", info), fs::EntryKind::Regular);
  // Both ways of looking must give the same identity, or a file examined by path could not be
  // recognised when met again by name.
  EXPECT_EQ(byPath.id, info.id);
}

TEST_F(FilesTest, OpensOnlyTheRegularFileItLookedAt) {
  WriteFile(dir / "a", "a\r\n");
  WriteFile(dir / "b", "b\r\n");
  fs::FileInfo a, b;
  ASSERT_EQ(fs::Examine(d, "a", a), fs::EntryKind::Regular);
  ASSERT_EQ(fs::Examine(d, "b", b), fs::EntryKind::Regular);
  // The name still leads to the file whose identity was noted, so the open goes through.
  EXPECT_TRUE(fs::OpenRegularForReading(d, "a", a));
  // Swapped for another file between the look and the open: refused.
  std::filesystem::rename(dir / "b", dir / "a");
  EXPECT_FALSE(fs::OpenRegularForReading(d, "a", a));
  // A link planted at the name: refused too.
  std::filesystem::remove(dir / "a");
  std::filesystem::create_symlink(dir / "x", dir / "a");
  WriteFile(dir / "x", "x");
  // `b` describes the file that last stood at this name, since the rename moved it there. A link
  // has its place now, and the open must not go on to the link's target.
  EXPECT_FALSE(fs::OpenRegularForReading(d, "a", b));
}

TEST_F(FilesTest, TemporaryFilesAreCreatedFreshAndPrivately) {
  WriteFile(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", dir / "tmp");
  EXPECT_FALSE(fs::CreateExclusive(d, "tmp"));  // never through a link
  ASSERT_TRUE(fs::RemoveEntry(d, "tmp"));       // removes the link only
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");
  EXPECT_TRUE(fs::RemoveEntry(d, "tmp"));  // nothing there: fine
  textio::Stream temp = fs::CreateExclusive(d, "tmp");
  ASSERT_TRUE(temp);
  struct stat st;
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  // The file is private from the moment it exists; wider rights come later, through KeepMode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::CreateExclusive(d, "tmp"));  // exists now

  // A hand-made model with this process's own user and group, so that giving the owner works
  // without root.
  fs::FileInfo like;
  like.mode = S_IFREG | 0640;
  like.owner = getuid();
  like.group = getgid();
  ASSERT_TRUE(fs::KeepOwner(*temp, like));
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the mode comes after the ACL
  ASSERT_TRUE(fs::KeepMode(*temp, like));
  ASSERT_EQ(stat((dir / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A refused fchown, as a process without the right would meet it, has to be reported and not
  // passed over. The same goes for fchmod below.
  os::FailNthCall(os::Call::Fchown, 1, EPERM);
  EXPECT_FALSE(fs::KeepOwner(*temp, like));
  os::FailNthCall(os::Call::Fchmod, 1, EPERM);
  EXPECT_FALSE(fs::KeepMode(*temp, like));
}

TEST_F(FilesTest, RenameReplacesInOneStep) {
  WriteFile(dir / "new", "new");
  WriteFile(dir / "old", "old");
  ASSERT_TRUE(fs::RenameEntry(d, "new", d, "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(Exists(dir / "new"));
  // The new name is sure to survive a crash only after the directory has been synced, not just the
  // file.
  EXPECT_TRUE(fs::SyncDirectory(d));
  // EXDEV is what a rename across file systems gives. The call must fail without touching the
  // target, which keeps the "new" of the first rename and never sees "newer".
  os::FailNthCall(os::Call::Renameat, 1, EXDEV);
  WriteFile(dir / "new", "newer");
  EXPECT_FALSE(fs::RenameEntry(d, "new", d, "old"));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

TEST_F(FilesTest, AppendingRefusesLinksAndSpecialFilesWithoutBlocking) {
  WriteFile(dir / "target", "target");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // Nobody reads from this FIFO, so a plain blocking open for writing would hang the test here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(fs::OpenForAppending(dir / "link"));
  EXPECT_FALSE(fs::OpenForAppending(dir / "fifo"));  // and returns at once
  EXPECT_FALSE(fs::OpenForAppending(dir / "sub"));
  // The refused open through the link must not have changed the file behind it.
  EXPECT_EQ(ReadFile(dir / "target"), "target");
  // A second hard link: what is appended would show under the other name.
  ASSERT_EQ(link((dir / "target").c_str(), (dir / "second").c_str()), 0);
  // With two links the file is refused under either name, by the plain and by the guarded open.
  EXPECT_FALSE(fs::OpenForAppending(dir / "target"));
  EXPECT_FALSE(fs::OpenForAppendingGuarded(dir / "second"));
  // Back to one link, so the very file refused above is now accepted: the link count was the only
  // obstacle.
  ASSERT_EQ(unlink((dir / "second").c_str()), 0);
  EXPECT_TRUE(fs::OpenForAppendingGuarded(dir / "target"));
}

// The name changes between the look and the open: what the open finds is
// checked again, and only the regular file is appended to.
TEST_F(FilesTest, AppendingChecksWhatItOpenedAfterTheLook) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they get the path as
    // an argument. They return void, which ASSERT_EQ requires.
    void (*plant)(const std::string& path);
  };
  const Case cases[] = {
      {.what = "a FIFO",
       .plant = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {.what = "a link",
       .plant = [](const std::string& path) { ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "log";
    WriteFile(path, "old\r\n");
    // The hook runs at the first openat, when the look has already seen a regular file. The old
    // entry goes first because mkfifo and symlink refuse a name that exists.
    os::OnNthCall(os::Call::Openat, 1, [&] {
      std::filesystem::remove(path);
      c.plant(path);
    });
    // Cleared so that a nonzero value afterwards can only come from the refused open.
    errno = 0;
    EXPECT_FALSE(fs::OpenForAppending(path));
    EXPECT_NE(errno, 0);
    // The planted link dangles. An open that followed it and was allowed to create would have made
    // this file.
    EXPECT_FALSE(Exists(dir / "elsewhere"));
    std::filesystem::remove(path);
  }
}

// What the system was asked, call by call: offset, length, flags or advice.
struct RangeCall {
  off_t offset, length;
  // Wide enough for both the unsigned flags of sync_file_range and the int advice of fadvise.
  long how;
  // Lets a whole list of recorded calls be compared with the expected one at once.
  friend bool operator==(const RangeCall&, const RangeCall&) = default;
};
// Global because the recording lambdas capture nothing. It is not part of what TearDown resets, so
// a test that records clears it first.
std::vector<RangeCall> gRangeCalls;

// The temporary file of a cut: writeback starts behind the writes, over
// every whole page written, so the final fsync has little left to do; the
// step handed over before is waited for and dropped from the page cache, so
// that the copy holds at most two steps of it.
TEST_F(FilesTest, ANewFileIsWrittenBackAndDroppedAsItIsWritten) {
  static std::vector<RangeCall> advice;
  gRangeCalls.clear();
  advice.clear();
  os::SysTable().sync_file_range = [](int fd, off_t offset, off_t count, unsigned flags) {
    gRangeCalls.push_back({offset, count, static_cast<long>(flags)});
    return ::sync_file_range(fd, offset, count, flags);
  };
  os::SysTable().fadvise = [](int fd, off_t offset, off_t length, int how) {
    advice.push_back({offset, length, how});
    return ::posix_fadvise(fd, offset, length, how) == 0 ? 0 : -1;
  };
  textio::Stream temp = fs::CreateExclusive(d, "tmp");
  ASSERT_TRUE(temp);
  const std::string text = std::string(3 * textio::kWritebackStep + 100, 'x');
  ASSERT_TRUE(textio::Write(*temp, "notice\n"));
  ASSERT_TRUE(textio::Write(*temp, text));
  ASSERT_TRUE(textio::Close(*temp));
  EXPECT_EQ(ReadFile(dir / "tmp"), "notice\r\n" + text);

  // Each step handed over at once, then the one before waited for.
  std::vector<RangeCall> started, waited;
  for (const RangeCall& call : gRangeCalls) {
    (call.how == SYNC_FILE_RANGE_WRITE ? started : waited).push_back(call);
    EXPECT_EQ(call.offset % 4096, 0);
    EXPECT_EQ(call.length % 4096, 0);
  }
  ASSERT_EQ(started.size(), 3u);
  off_t next = 0;
  for (const RangeCall& call : started) {
    EXPECT_EQ(call.offset, next);
    next = call.offset + call.length;
  }
  EXPECT_GE(next, 3 * textio::kWritebackStep);
  const long waitFor =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  EXPECT_EQ(waited, (std::vector<RangeCall>{{started[0].offset, started[0].length, waitFor},
                                            {started[1].offset, started[1].length, waitFor}}));
  EXPECT_EQ(advice,
            (std::vector<RangeCall>{{started[0].offset, started[0].length, POSIX_FADV_DONTNEED},
                                    {started[1].offset, started[1].length, POSIX_FADV_DONTNEED}}));
  EXPECT_EQ(gRangeCalls[2], waited[0]);  // after the second step is handed over
}

TEST_F(FilesTest, AFailedWritebackIsAFailedWrite) {
  const std::string text = std::string(textio::kWritebackStep + 100, 'x');
  {
    textio::Stream temp = fs::CreateExclusive(d, "tmp");
    os::FailNthCall(os::Call::SyncFileRange, 1, EIO);
    EXPECT_FALSE(textio::Write(*temp, text));
    EXPECT_FALSE(textio::Write(*temp, "more"));
    EXPECT_FALSE(textio::Close(*temp));
  }
  {
    // The wait for the step before: its pages did not reach the disk.
    ASSERT_TRUE(fs::RemoveEntry(d, "tmp"));
    textio::Stream temp = fs::CreateExclusive(d, "tmp");
    os::FailNthCall(os::Call::SyncFileRange, 3, EIO);
    EXPECT_TRUE(textio::Write(*temp, text));
    EXPECT_FALSE(textio::Write(*temp, text));
    EXPECT_FALSE(textio::Close(*temp));
  }
  WriteFile(dir / "source", text);
  textio::Stream source = textio::OpenForReading(dir / "source");
  ASSERT_TRUE(fs::RemoveEntry(d, "tmp"));
  textio::Stream copy = fs::CreateExclusive(d, "tmp");
  os::FailNthCall(os::Call::SyncFileRange, 1, EIO);
  EXPECT_EQ(textio::CopyRest(*source, *copy), textio::CopyResult::WriteFailed);
  EXPECT_FALSE(textio::Close(*copy));
}

TEST_F(FilesTest, DropsTheCachedPagesOfAllButTheLastBytes) {
  gRangeCalls.clear();
  // Answers success without asking the system, so the test depends on the arguments alone and not
  // on the state of the page cache.
  os::SysTable().fadvise = [](int, off_t offset, off_t length, int advice) {
    gRangeCalls.push_back({offset, length, advice});
    return 0;
  };
  WriteFile(dir / "small", std::string(5000, 'x'));
  WriteFile(dir / "large", std::string(50000, 'x'));
  fs::FileId small, large;
  ASSERT_TRUE(fs::IdOfEntry(d, "small", small));
  ASSERT_TRUE(fs::IdOfEntry(d, "large", large));
  // The file's 5000 bytes all lie within the 8192 to be kept, so no call may be made.
  EXPECT_TRUE(fs::DropCachedPages(d, "small", small, 8192));  // nothing to drop
  EXPECT_TRUE(gRangeCalls.empty());
  // 50000 - 8192 = 41808, and ten pages of 4096 make 40960. The 848 bytes left over share a page
  // with kept bytes and stay cached.
  EXPECT_TRUE(fs::DropCachedPages(d, "large", large, 8192));
  // 41808 bytes before the kept ones: the ten whole pages among them.
  EXPECT_EQ(gRangeCalls, (std::vector<RangeCall>{{0, 40960, POSIX_FADV_DONTNEED}}));
  gRangeCalls.clear();
  // The identity of "small" does not fit the file found at "large", so nothing is dropped.
  EXPECT_FALSE(fs::DropCachedPages(d, "large", small, 8192));  // another file by now
  EXPECT_FALSE(fs::DropCachedPages(d, "missing", large, 8192));
  EXPECT_TRUE(gRangeCalls.empty());
  os::FailNthCall(os::Call::Fadvise, 1, EINVAL);
  EXPECT_FALSE(fs::DropCachedPages(d, "large", large, 8192));
  // Dropping concerns the cache alone; the contents must be as they were.
  EXPECT_EQ(ReadFile(dir / "large"), std::string(50000, 'x'));
}

TEST_F(FilesTest, AppendingCreatesDropsFinalCtrlZAndWritesAtTheEnd) {
  {
    textio::Stream log = fs::OpenForAppending(dir / "new");
    ASSERT_TRUE(log);
    ASSERT_TRUE(textio::Write(*log, "first\n"));
  }
  EXPECT_EQ(ReadFile(dir / "new"), "first\r\n");

  // The final 0x1a is an old end-of-file mark. Text appended behind it would lie after the end for
  // programs that honour it, so the open takes it away.
  WriteFile(dir / "log", "old\r\n\x1a");
  textio::Stream log = fs::OpenForAppending(dir / "log");
  ASSERT_TRUE(log);
  ASSERT_TRUE(textio::Write(*log, "mine\n"));
  // Puts "mine" on the disk before the other writer adds its line; left in the buffer, it would
  // land behind "theirs".
  ASSERT_TRUE(textio::Flush(*log));
  {
    std::ofstream other(dir / "log", std::ios::binary | std::ios::app);
    other << "theirs\r\n";
  }
  // Must land behind the other writer's line, so the end of the file has to be found anew for this
  // write and not remembered from the last one.
  ASSERT_TRUE(textio::Write(*log, "mine again\n"));
  ASSERT_TRUE(textio::Close(*log));
  EXPECT_EQ(ReadFile(dir / "log"), "old\r\nmine\r\ntheirs\r\nmine again\r\n");

  // Here 0x1a is not the last byte and belongs to the contents. The literal is split because
  // "\x1ab" would be read as one longer hex escape.
  WriteFile(dir / "inner",
            "a\x1a"
            "b");
  ASSERT_TRUE(fs::OpenForAppending(dir / "inner"));
  EXPECT_EQ(ReadFile(dir / "inner"),
            "a\x1a"
            "b");
}

// The directories of a configured path as another user may have arranged
// them: links that user planted lead only where that user reaches.
class DirectoryWalkTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 64000;  // spare ids no account uses
  static constexpr uid_t kOther = 64001;
  // Builds the tree parents first. Who owns a directory, who may write to it and who owns the link
  // inside it are varied separately, because the answer depends on how they combine.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    // Lets the other users pass through the base, so that the rights of the directories below it
    // decide.
    chmod(base.path().c_str(), 0755);
    Dir("private", 0, 0700);   // root's own
    Dir("user", kUser, 0755);  // one user's
    Dir("user/sub", kUser, 0755);
    Dir("userdata", kUser, 0700);
    Dir("otherdata", kOther, 0700);
    Dir("shared", 0, 01777);    // everyone's, as /tmp
    Dir("group", kUser, 0775);  // the user's group may write
    Dir("rootdir", 0, 0755);
    Link("user/current", "../private", kUser);  // planted
    Link("user/release", "sub", kUser);         // a deploy link
    Link("user/far", "/" + base.path() + "/userdata", kUser);
    // Passes the user's own link first: release is user/sub, two steps up is the base, and from
    // there it enters root's directory. A check of the first hop alone would miss it.
    Link("user/chain", "release/../../private", kUser);
    Link("user/foreign", "../otherdata", kOther);  // not the user's link
    Link("shared/planted", "../private", kUser);
    Link("shared/mine", "../userdata", kUser);
    Link("group/others", "../userdata", kOther);  // into the owner's
    Link("group/own", "../otherdata", kOther);
    Link("rootdir/any", "../private", 0);  // root's choice
    Link("rootdir/loop", "loop", 0);
    Link("user/tolink", "release", kUser);  // a link to a link
  }
  // The owner's id serves as the group id too. The mode is set by chmod because mkdir's goes
  // through the umask, which could strip the write bits from 01777.
  void Dir(const std::string& name, uid_t owner, mode_t mode) {
    ASSERT_EQ(mkdir((base / name).c_str(), 0700), 0);
    ASSERT_EQ(chown((base / name).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod((base / name).c_str(), mode), 0);
  }
  // lchown changes the link itself. chown would follow it and hand the target, such as root's
  // private directory, to the user.
  void Link(const std::string& name, const std::string& target, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), (base / name).c_str()), 0);
    ASSERT_EQ(lchown((base / name).c_str(), owner, owner), 0);
  }
  void TearDown() override { os::ResetSys(); }
  testutil::TempDir base;
};

TEST_F(DirectoryWalkTest, LinksLeadOnlyWhereWhoeverPlantedThemReaches) {
  struct Case {
    const char* path;
    const char* reaches;  // null: refused
  };
  // A link's owner must match what it leads to: "shared/mine" passes and "shared/planted" does
  // not. The place counts too: kOther's link to its own data passes in "group", which the group
  // may write, but not in "user", where only the owner could have put it. Root's link may lead
  // anywhere. "user/release/.." goes up from the link's target, not from the link.
  const Case cases[] = {
      {"user", "user"},
      {"user/release", "user/sub"},
      {"user/tolink", "user/sub"},
      {"user/far", "userdata"},
      {"user/release/..", "user"},
      {"user/current", nullptr},
      {"user/chain", nullptr},
      {"user/foreign", nullptr},
      {"shared/planted", nullptr},
      {"shared/mine", "userdata"},
      {"group/others", nullptr},
      {"group/own", "otherdata"},
      {"rootdir/any", "private"},
      {"rootdir/loop", nullptr},
      {"rootdir/missing", nullptr},
  };
  // Both ways: in one call where the kernel has it, and by hand.
  for (const bool byHand : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (byHand ? " (by hand)" : ""));
      // ENOSYS is the answer of a kernel without openat2, and it sends OpenDirectory to its own
      // walk. Both ways must agree on the whole table.
      if (byHand) os::FailNthCall(os::Call::Openat2, 1, ENOSYS);
      fs::Directory opened;
      const bool ok = fs::OpenDirectory(base / c.path, opened);
      // Reset before the checks, since a failing ASSERT leaves the test at once.
      os::ResetSys();
      ASSERT_EQ(ok, c.reaches != nullptr);
      if (!ok) continue;
      struct stat got, want;
      ASSERT_EQ(fstat(opened.fd, &got), 0);
      ASSERT_EQ(stat((base / c.reaches).c_str(), &want), 0);
      // The inode shows which directory was really opened, whatever path led there.
      EXPECT_EQ(got.st_ino, want.st_ino);
    }
  }
}

TEST_F(DirectoryWalkTest, TheActivityLogsDirectoryIsWalkedTheSameWay) {
  EXPECT_FALSE(fs::OpenForAppendingGuarded(base / "user/current/act.log"));
  // The refusal has to come before the file is created, or an empty log would be left in root's
  // directory.
  EXPECT_FALSE(Exists(base / "private/act.log"));
  EXPECT_TRUE(fs::OpenForAppendingGuarded(base / "user/release/act.log"));
  EXPECT_TRUE(Exists(base / "user/sub/act.log"));
}

// POSIX access ACL entries as the kernel stores them.
struct AclEntry {
  // Two, two and four bytes leave no padding, so AclBytes can copy an entry as it lies in memory.
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
std::string AclBytes(std::initializer_list<AclEntry> entries) {
  // The length is given because the zero bytes would otherwise end the string after the first
  // byte.
  std::string bytes("\x02\0\0\0", 4);  // version 2
  for (const AclEntry& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  return bytes;
}
constexpr uint32_t kNoId = 0xffffffff;
// 0640 with "u:1001:r, g::-, m::r"
const std::string kReaderAcl = AclBytes(
    {{0x01, 6, kNoId}, {0x02, 4, 1001}, {0x04, 0, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}});
// The stored label includes its terminating zero. The literal's own is not copied into a
// std::string, so one is added.
const std::string kLabel = std::string("system_u:object_r:var_log_t:s0") + '\0';

std::string Attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

TEST_F(FilesTest, AclAndLabelGoWithTheCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set a security label";
  // Probes the file system with a harmless attribute, so that lack of support skips the test
  // instead of failing it.
  if (setxattr(dir.path().c_str(), "user.probe", "x", 1, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
  struct Case {
    const char* name;
    std::string acl;        // "" : none
    std::string label;      // "" : none
    std::string inherited;  // the directory's default ACL, "" : none
  };
  const std::string inherited = AclBytes(
      {{0x01, 6, kNoId}, {0x02, 6, 1002}, {0x04, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}});
  // The last case works the other way round: the copy inherits an ACL that the log lacks and has
  // to lose it again.
  const Case cases[] = {
      {"acl", kReaderAcl, "", ""},
      {"label", "", kLabel, ""},
      {"both", kReaderAcl, kLabel, inherited},
      {"plain under a default ACL", "", "", inherited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir here;
    WriteFile(here / "log", "x\r\n");
    chmod((here / "log").c_str(), 0640);
    // Set after the log was made: only the copy inherits it.
    if (!c.inherited.empty()) {
      ASSERT_EQ(setxattr(here.path().c_str(), "system.posix_acl_default", c.inherited.data(),
                         c.inherited.size(), 0),
                0);
    }
    if (!c.acl.empty()) {
      ASSERT_EQ(setxattr((here / "log").c_str(), "system.posix_acl_access", c.acl.data(),
                         c.acl.size(), 0),
                0);
    }
    if (!c.label.empty()) {
      ASSERT_EQ(
          setxattr((here / "log").c_str(), "security.selinux", c.label.data(), c.label.size(), 0),
          0);
    }
    fs::Directory hd;
    ASSERT_TRUE(fs::OpenDirectory(here.path(), hd));
    textio::Stream from = textio::OpenForReading(here / "log");
    textio::Stream to = fs::CreateExclusive(hd, "tmp");
    ASSERT_TRUE(from && to);
    // Confirms the starting point: the copy has an ACL beforehand exactly when the directory hands
    // one down. Without this the last case could pass without testing anything.
    EXPECT_EQ(Attribute(here / "tmp", "system.posix_acl_access") != "<none>", !c.inherited.empty());
    ASSERT_TRUE(fs::KeepAclAndLabel(*from, *to));
    for (const char* name : {"system.posix_acl_access", "security.selinux"}) {
      EXPECT_EQ(Attribute(here / "tmp", name), Attribute(here / "log", name)) << name;
    }
  }
}

TEST_F(FilesTest, AnAclOrLabelThatCannotBeKeptFailsTheCopy) {
  WriteFile(dir / "log", "x\r\n");
  if (setxattr((dir / "log").c_str(), "system.posix_acl_access", kReaderAcl.data(),
               kReaderAcl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs";
  }
  textio::Stream from = textio::OpenForReading(dir / "log");
  textio::Stream to = fs::CreateExclusive(d, "tmp");
  ASSERT_TRUE(from && to);
  struct Case {
    os::Call call;
    int err;
    bool kept;
  };
  // An error means that something may have been lost, so the copy fails. ENOTSUP means there was
  // nothing to keep, which counts as kept.
  const Case cases[] = {
      {os::Call::Fsetxattr, EPERM, false},
      {os::Call::Fgetxattr, EIO, false},
      {os::Call::Fgetxattr, ENOTSUP, true},  // a file system without them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    os::FailNthCall(c.call, 1, c.err);
    EXPECT_EQ(fs::KeepAclAndLabel(*from, *to), c.kept);
    // The three cases share one pair of streams, so a failure left armed would spoil the next one.
    os::ResetSys();
  }
}

}  // namespace

namespace {

// Whose owner a new file may be given, as the rights tell it: CAP_CHOWN
// gives any; without it (the capabilities unreadable here), only this
// process's own user, with one of its groups.
TEST_F(FilesTest, AnOwnerMayBeGivenWithCapChownOrWhereItIsOurs) {
  fs::FileInfo ours;
  ours.owner = geteuid();
  ours.group = getegid();
  fs::FileInfo others = ours;
  // Any id but our own will do, as the id is only asked about and no file is given away.
  others.owner = geteuid() + 1;
  fs::FileInfo ourUserOtherGroup = ours;
  ourUserOtherGroup.group = 64999;  // a spare group no account is in
  // Asked with the real capabilities, whatever they are: our own user and group must be allowed
  // either way.
  EXPECT_TRUE(fs::MayGiveOwner(ours));
  os::FailNthCall(os::Call::Capget, 1, EPERM);
  EXPECT_TRUE(fs::MayGiveOwner(ours));
  // One arming covers one call, so it is repeated before each question that is to go without
  // capabilities.
  os::FailNthCall(os::Call::Capget, 1, EPERM);
  EXPECT_FALSE(fs::MayGiveOwner(others));
  os::FailNthCall(os::Call::Capget, 1, EPERM);
  EXPECT_FALSE(fs::MayGiveOwner(ourUserOtherGroup));
  if (geteuid() == 0) {
    EXPECT_TRUE(fs::MayGiveOwner(others));  // root here holds CAP_CHOWN
    EXPECT_TRUE(fs::MayGiveOwner(ourUserOtherGroup));
  }
}

}  // namespace

namespace {

// Whether a file may be read, as far as the rights tell without opening
// it: any with CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH; without them, a file
// of this process's own user by its owner bits, another's by the system's
// access check.
TEST_F(FilesTest, AFileMayBeReadAsTheRightsTell) {
  WriteFile(dir / "a.log", "12345");
  ASSERT_EQ(chmod((dir / "a.log").c_str(), 0200), 0);
  fs::FileInfo info;
  ASSERT_EQ(fs::Examine(d, "a.log", info), fs::EntryKind::Regular);
  EXPECT_EQ(info.size, 5);
  EXPECT_TRUE(fs::MayRead(d, "a.log", info, {true, geteuid()}));
  EXPECT_FALSE(fs::MayRead(d, "a.log", info, {false, geteuid()}));
  info.mode |= S_IRUSR;
  EXPECT_TRUE(fs::MayRead(d, "a.log", info, {false, geteuid()}));
  EXPECT_EQ(os::CallCount(os::Call::Faccessat), 0);
  const fs::ReadRights another{false, geteuid() + 1};
  os::FailNthCall(os::Call::Faccessat, 1, EACCES, os::OnFile("a.log"));
  EXPECT_FALSE(fs::MayRead(d, "a.log", info, another));
  ASSERT_EQ(chmod((dir / "a.log").c_str(), 0644), 0);
  EXPECT_TRUE(fs::MayRead(d, "a.log", info, another));
}

}  // namespace
