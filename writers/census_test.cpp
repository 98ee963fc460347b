/*
 * Checks the census in two layers. The line parsers are fed tables of text, while the whole look
 * runs against a real /proc in which holder processes keep a temporary file open or mapped in a
 * chosen way. Where /proc itself has to misbehave, a test puts its own function into the
 * os::SysTable() slots or calls os::FailNthCall, and the replacements take their orders from
 * globals that must be set before the look starts. os::ResetSys() undoes both, at the latest in
 * the fixture's TearDown. Tests that count across processes begin with a skip check, since a run
 * that cannot see every process would get a lower bound instead of exact numbers.
 */
#include "writers/census.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/calls.h"
#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::WriteFile;

TEST(FlagsFromFdinfo, ReadsTheOctalFlagsLine) {
  struct Case {
    const char* text;
    bool found;
    int flags;
  };
  // The rows without a match cover a missing line, a line with no digits, a key that merely ends
  // in "flags:" and a digit outside octal. A number that runs up to the end of the text still
  // counts.
  const Case cases[] = {
      {"pos:\t0\nflags:\t0102001\nmnt_id:\t27\nino:\t12\n", true, 0102001},
      {"flags:\t02\n", true, 02},
      {"pos:\t7\nflags: 0100000", true, 0100000},  // no line end after it
      {"pos:\t0\nmnt_id:\t27\n", false, 0},
      {"pos:\t0\nflags:\t\n", false, 0},
      {"pos:\t0\nxflags:\t01\n", false, 0},
      {"pos:\t0\nflags:\t9\n", false, 0},  // not octal
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no row expects, so a parser that reports success without storing anything
    // is caught. After a failure the content is not checked: callers can't rely on it.
    int flags = -1;
    EXPECT_EQ(writers::FlagsFromFdinfo(c.text, flags), c.found);
    if (c.found) {
      EXPECT_EQ(flags, c.flags);
    }
  }
}

// The device in a maps line is major:minor in hexadecimal and the inode is decimal, so "fd:01
// 1234" has to equal makedev(0xfd, 0x1) with inode 1234. Each "/other" row differs in just one
// half of the device.
TEST(MapsLineSharesFile, OnlySharedMappingsOfThatDeviceAndInode) {
  const fs::FileId file{static_cast<uint64_t>(makedev(0xfd, 0x1)), 1234};
  // Major 0x103 and minor 0x10a both need more than eight bits, which shows that neither half is
  // cut to two hex digits.
  const fs::FileId wide{static_cast<uint64_t>(makedev(0x103, 0x10a)), 77};
  struct Case {
    const char* line;
    const fs::FileId* id;
    bool shares;
  };
  // Inode 12345 begins with 1234, so a comparison by text prefix would wrongly accept it. The
  // "r--s" row is true because this function judges sharing alone; whether the mapping may write
  // is VmFlagsMayWrite's question.
  const Case cases[] = {
      {"7f0000000000-7f0000001000 rw-s 00000000 fd:01 1234    /var/log/a.log", &file, true},
      {"7f0000000000-7f0000001000 r--s 00001000 fd:01 1234    /var/log/a.log", &file, true},
      {"7f0000000000-7f0000001000 rw-p 00000000 fd:01 1234    /var/log/a.log", &file, false},
      {"7f0000000000-7f0000001000 rw-s 00000000 fd:01 12345   /var/log/b.log", &file, false},
      {"7f0000000000-7f0000001000 rw-s 00000000 fd:02 1234    /other", &file, false},
      {"7f0000000000-7f0000001000 rw-s 00000000 fe:01 1234    /other", &file, false},
      {"00400000-00452000 rw-s 00000000 103:10a 77 /wide/numbers", &wide, true},
      {"00400000-00452000 rw-s 00000000 103:10a 77", &wide, true},  // no path
      {"7ffd5d7f0000-7ffd5d811000 rw-p 00000000 00:00 0 [stack]", &file, false},
      {"garbage", &file, false},
      {"", &file, false},
      {"7f0000000000-7f0000001000 rw-s 00000000 fd01 1234 /x", &file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(writers::MapsLineSharesFile(c.line, *c.id), c.shares);
  }
}

class CountWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(path, std::string(8192, 'x'));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The id comes from stat, and the looks below pass no ownFd, so these tests need a temporary
    // directory on a file system where /proc shows the same device and inode.
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  // Runs even when an ASSERT leaves a test early, so a replaced call or a pending failure never
  // reaches the next test.
  void TearDown() override { os::ResetSys(); }
  testutil::TempDir dir;
  // Built from `dir`, which therefore has to stay declared before it: members are initialised in
  // the order of declaration.
  std::string path = dir / "log";
  fs::FileId id;
};

TEST_F(CountWritersTest, EveryKindOfHolder) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  constexpr testutil::Mapping kNone = testutil::Mapping::None;
  constexpr testutil::Mapping kShared = testutil::Mapping::Shared;
  struct Case {
    const char* what;
    int flags;
    testutil::Mapping map;
    int appending, notAppending;
  };
  // Flags and mapping together decide the count. A shared mapping that is read-only now still
  // counts when it came from an O_RDWR descriptor, because mprotect could make it writable; from
  // an O_RDONLY descriptor it can't become so and counts nowhere.
  const Case cases[] = {
      {"reader", O_RDONLY, kNone, 0, 0},
      {"appender", O_WRONLY | O_APPEND, kNone, 1, 0},
      {"appender reading too", O_RDWR | O_APPEND, kNone, 1, 0},
      {"writer", O_WRONLY, kNone, 0, 1},
      {"reading writer", O_RDWR, kNone, 0, 1},
      {"writable shared mapping alone", O_RDWR, kShared, 0, 1},
      // one that can never write: mapped from a descriptor for reading
      {"read-only shared mapping alone", O_RDONLY, testutil::Mapping::SharedReadOnly, 0, 0},
      // one that may be made writable with mprotect
      {"read-only shared mapping of a writer's descriptor", O_RDWR,
       testutil::Mapping::SharedReadOnly, 0, 1},
      {"path descriptor", O_PATH, kNone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round only. A holder that outlasted its round would be added to the next row's
    // counts.
    testutil::Holder holder(path, c.flags, c.map);
    ASSERT_TRUE(holder.ready());
    const writers::WriterCensus census = writers::CountWriters(id);
    EXPECT_TRUE(census.complete);
    EXPECT_EQ(census.appending, c.appending);
    EXPECT_EQ(census.notAppending, c.notAppending);
  }
  // With the last holder destroyed nothing may be left, which also shows that the test process
  // keeps no writing descriptor of its own.
  EXPECT_EQ(writers::CountWriters(id).appending + writers::CountWriters(id).notAppending, 0);
}

TEST_F(CountWritersTest, SeveralProcessesAndThisOne) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  // With the two descriptors opened below, a, b and `own` make three appenders, and c and `mine`
  // make two other writers. Leaving out `mine` takes one from the second count and nothing from
  // the first.
  testutil::Holder a(path, O_WRONLY | O_APPEND), b(path, O_WRONLY | O_APPEND), c(path, O_WRONLY);
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  const int own = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int mine = open(path.c_str(), O_RDWR | O_CLOEXEC);
  writers::WriterCensus census = writers::CountWriters(id);
  EXPECT_EQ(census.appending, 3);
  EXPECT_EQ(census.notAppending, 2);
  census = writers::CountWriters(id, mine);  // the caller's own handle left out
  EXPECT_EQ(census.appending, 3);
  EXPECT_EQ(census.notAppending, 1);
  close(own);
  close(mine);
}

// One look for several files finds for each what a look for it alone
// finds; what makes one look incomplete makes it so for every file.
TEST_F(CountWritersTest, OneLookForSeveralFiles) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  const std::string names[] = {dir / "a.log", dir / "b.log", dir / "c.log", dir / "d.log"};
  std::vector<fs::FileId> ids;
  for (const std::string& name : names) {
    WriteFile(name, std::string(8192, 'x'));
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    ids.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  // a: two appenders and a writer; b: one appender and a writable
  // mapping; c: a read-only mapping that can never write, and one of a
  // writer's descriptor; d: a reader only.
  testutil::Holder a1(names[0], O_WRONLY | O_APPEND), a2(names[0], O_RDWR | O_APPEND),
      a3(names[0], O_WRONLY), b1(names[1], O_WRONLY | O_APPEND),
      b2(names[1], O_RDWR, testutil::Mapping::Shared),
      c1(names[2], O_RDONLY, testutil::Mapping::SharedReadOnly),
      c2(names[2], O_RDWR, testutil::Mapping::SharedReadOnly), d1(names[3], O_RDONLY);
  for (const testutil::Holder* h : {&a1, &a2, &a3, &b1, &b2, &c1, &c2, &d1}) {
    ASSERT_TRUE(h->ready());
  }
  // In the order of `names`. For c.log only c2 counts, as c1's mapping can never write, hence {0,
  // 1}.
  const struct { int appending, notAppending; } kFound[] = {{2, 1}, {1, 1}, {0, 1}, {0, 0}};
  const std::vector<writers::WriterCensus> each =
      writers::CountWritersOfEach(ids, writers::LookOptions{});
  ASSERT_EQ(each.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(each[i].complete) << each[i].why;
    EXPECT_EQ(each[i].appending, kFound[i].appending);
    EXPECT_EQ(each[i].notAppending, kFound[i].notAppending);
    // The holders are still alive here, so the single look has to agree with the joint one in its
    // counts and also in the wording of `why`.
    const writers::WriterCensus alone = writers::CountWriters(ids[i]);
    EXPECT_EQ(alone.appending, each[i].appending);
    EXPECT_EQ(alone.notAppending, each[i].notAppending);
    EXPECT_EQ(alone.why, each[i].why);
  }
  // The processes cannot be listed.
  os::FailNthCall(os::Call::ProcList, 1, EACCES);
  // The range expression is evaluated once, so a single failed listing has to mark all four
  // results incomplete with the same reason.
  for (const writers::WriterCensus& one :
       writers::CountWritersOfEach(ids, writers::LookOptions{})) {
    EXPECT_FALSE(one.complete);
    EXPECT_EQ(one.why, "cannot list the processes: Permission denied");
  }
}

// /proc names a file of an ordinary file system as stat does.
TEST_F(CountWritersTest, ProcNamesAFileAsStatDoes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(writers::ProcNamesAsStat(fd, id));
  // Inode and device are each put off by one in turn, so a check that compared only one of them
  // would fail here.
  EXPECT_FALSE(writers::ProcNamesAsStat(fd, {id.device, id.inode + 1}));
  EXPECT_FALSE(writers::ProcNamesAsStat(fd, {id.device + 1, id.inode}));
  close(fd);
}

// A thread's descriptor table is looked at where it is the thread's own:
// the first thread gone, or the table unshared.
TEST_F(CountWritersTest, EveryThreadsTable) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  // In both states the table of the process's first thread doesn't show the file, so a look at
  // /proc/<pid>/fd alone would find no writer.
  for (const testutil::ThreadState state :
       {testutil::ThreadState::LeaderExited, testutil::ThreadState::OwnTable}) {
    SCOPED_TRACE(static_cast<int>(state));
    for (const int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
      testutil::ThreadHolder holder(path, flags, state);
      ASSERT_TRUE(holder.ready());
      const writers::WriterCensus census = writers::CountWriters(id);
      EXPECT_TRUE(census.complete);
      // Exactly one: the descriptor must be found through the thread and must not be counted again
      // for the process's other threads.
      EXPECT_EQ(census.appending, (flags & O_APPEND) != 0 ? 1 : 0);
      EXPECT_EQ(census.notAppending, (flags & O_APPEND) != 0 ? 0 : 1);
      if ((flags & O_APPEND) == 0) {
        // The " (" after the pid ends the number, so pid 12 isn't taken as found in "process 123
        // (".
        EXPECT_NE(census.why.find("process " + std::to_string(holder.pid()) + " ("),
                  std::string::npos)
            << census.why;
      }
    }
  }
}

// /proc as a process that cannot see everything would find it: a call
// fails with `err` for every name that begins with `prefix`, "P" standing
// for the holder's pid, and "#" for every descriptor's link.
struct ProcFault {
  os::Call call;
  const char* prefix;
  int err;
};
// Read by Hits on every replaced call. The replacements have the signature of the real calls and
// no room for an argument, so the fault reaches them this way.
ProcFault gFault;
// Decimal pid that stands in for "P" in a prefix and is compared by OpenFakeMaps; set once the
// holder is ready and before the look.
std::string gHolderPid;

// Decides whether a call gets the fault. With pid 4321, "P/fd" becomes "4321/fd" and hits
// "4321/fdinfo" as well, whereas "P/fdinfo" leaves "4321/fd" alone.
bool Hits(int dirfd, const char* name, os::Call call) {
  if (gFault.call != call) return false;
  std::string prefix = gFault.prefix;
  // A descriptor's link is recognised by its form: a bare name, without a slash, looked up
  // relative to an open directory.
  if (prefix == "#") return dirfd != AT_FDCWD && std::string(name).find('/') == std::string::npos;
  if (!prefix.empty() && prefix[0] == 'P') prefix.replace(0, 1, gHolderPid);
  // Matches at the start of the name only, so "1/fd" hits the first process but not "11/fd".
  return std::string(name).rfind(prefix, 0) == 0;
}

// Fails the way the system call does, with -1 and errno, because the errno is what tells a hidden
// process from one that ended. Everything not hit goes to the real openat.
int FaultyOpen(int dirfd, const char* name, int flags, mode_t mode) {
  if (Hits(dirfd, name, os::Call::ProcOpen)) {
    errno = gFault.err;
    return -1;
  }
  return ::openat(dirfd, name, flags, mode);
}

int FaultyStat(int dirfd, const char* name, struct stat* st, int flags) {
  if (Hits(dirfd, name, os::Call::ProcStat)) {
    errno = gFault.err;
    return -1;
  }
  return ::fstatat(dirfd, name, st, flags);
}

TEST_F(CountWritersTest, WhatCannotBeSeenMakesTheCensusIncomplete) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::Holder holder(path, O_WRONLY | O_APPEND);
  ASSERT_TRUE(holder.ready());
  gHolderPid = std::to_string(holder.pid());
  struct Case {
    ProcFault fault;
    bool complete;
    int appending;
  };
  using os::Call;
  // ENOENT and ESRCH on a process mean that it ended, which costs no completeness; EACCES does.
  // What was counted before or elsewhere stays: with only its maps hidden, the holder's descriptor
  // still gives one appender.
  const Case cases[] = {
      {{Call::ProcOpen, "P/fd", EACCES}, false, 0},      // its descriptors hidden
      {{Call::ProcOpen, "P/fd", ENOENT}, true, 0},       // it ended meanwhile
      {{Call::ProcOpen, "P/fdinfo", EACCES}, false, 0},  // its flags hidden
      {{Call::ProcOpen, "P/fdinfo", ENOENT}, true, 0},   // it ended meanwhile
      {{Call::ProcOpen, "P/maps", EACCES}, false, 1},    // its mappings hidden
      {{Call::ProcOpen, "P/maps", ESRCH}, true, 1},      // it ended meanwhile
      {{Call::ProcOpen, "1/fd", EACCES}, false, 1},      // the first process hidden
      {{Call::ProcOpen, "/proc", ENOENT}, false, 0},     // no /proc at all
      {{Call::ProcStat, "#", EACCES}, false, 0},         // where descriptors lead hidden
      {{Call::ProcStat, "#", ENOENT}, true, 0},          // all closed meanwhile
      {{Call::ProcOpen, "none", EACCES}, true, 1},       // nothing hit: the plain census
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault.prefix) + " " + std::strerror(c.fault.err));
    // Set before the look, as both replacements consult it. They stay installed from row to row
    // until TearDown, and only the fault changes.
    gFault = c.fault;
    os::SysTable().procOpen = FaultyOpen;
    os::SysTable().procStat = FaultyStat;
    const writers::WriterCensus census = writers::CountWriters(id);
    EXPECT_EQ(census.complete, c.complete);
    EXPECT_EQ(census.appending, c.appending);
  }
}

// This process's capabilities without CAP_SYS_PTRACE in effect.
int CapgetWithoutPtrace(void* header, void* data) {
  if (syscall(SYS_capget, header, data) != 0) return -1;
  auto* sets = static_cast<__user_cap_data_struct*>(data);
  sets[CAP_SYS_PTRACE / 32].effective &= ~(1U << (CAP_SYS_PTRACE % 32));
  return 0;
}

// A process denied to a run without CAP_SYS_PTRACE: the reason names the
// right, whichever process was met first; denied with it, the process.
TEST_F(CountWritersTest, ADeniedLookNamesTheMissingRight) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::Holder holder(path, O_WRONLY | O_APPEND);
  ASSERT_TRUE(holder.ready());
  gHolderPid = std::to_string(holder.pid());
  for (const bool ptrace : {false, true}) {
    SCOPED_TRACE(ptrace ? "with CAP_SYS_PTRACE" : "without");
    gFault = {os::Call::ProcOpen, "P/fd", EACCES};
    os::SysTable().procOpen = FaultyOpen;
    // The round with the right uses the real capget, so it relies on this run having
    // CAP_SYS_PTRACE in effect.
    if (!ptrace) os::SysTable().capget = CapgetWithoutPtrace;
    const writers::WriterCensus census = writers::CountWriters(id);
    // Takes the capget replacement away as well, without which the second round would also look
    // like a run lacking the right.
    os::ResetSys();
    EXPECT_FALSE(census.complete);
    if (ptrace) {
      EXPECT_EQ(census.why.rfind("cannot look at process " + gHolderPid + " (", 0), 0u)
          << census.why;
    } else {
      EXPECT_EQ(census.why,
                "other users' processes cannot be looked at without CAP_SYS_PTRACE, which would "
                "let this run read their descriptors and mappings in /proc (read only)");
    }
  }
}

// EIO, unlike ENOENT or ESRCH, doesn't mean that a process ended, so one such failure must cost
// completeness. The last look, after the reset, shows that the failure leaves nothing behind.
TEST_F(CountWritersTest, AFailedListingOrReadMakesItIncomplete) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  for (os::Call call : {os::Call::ProcList, os::Call::ProcRead}) {
    os::FailNthCall(call, 1, EIO);
    EXPECT_FALSE(writers::CountWriters(id).complete);
    os::ResetSys();
  }
  EXPECT_TRUE(writers::CountWriters(id).complete);
}

// /proc handing out its files a few bytes a read: every cut between two
// reads, in the middle of a number or of a line, must still be read whole.
size_t gChunk = 0;
ssize_t ReadInChunks(int fd, void* buf, size_t count) {
  return ::read(fd, buf, std::min(count, gChunk));
}

// A number judged before its last digit arrived would name another mount or inode: "27" cut after
// the 2 reads as 2. The second holder writes to a different file, so a wrong match could show as
// an extra writer and a lost one as a missing writer.
TEST_F(CountWritersTest, AnFdinfoReadInPiecesIsReadWhole) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  const std::string otherPath = dir / "other";
  WriteFile(otherPath, "x");
  testutil::Holder writer(path, O_WRONLY), other(otherPath, O_WRONLY);
  ASSERT_TRUE(writer.ready() && other.ready());
  // Going through every size from 1 to 64 moves the cuts over the text, so they fall inside keys,
  // inside numbers and at line ends.
  for (gChunk = 1; gChunk <= 64; ++gChunk) {
    SCOPED_TRACE(gChunk);
    os::SysTable().procRead = ReadInChunks;
    const writers::WriterCensus census = writers::CountWriters(id);
    os::ResetSys();
    EXPECT_TRUE(census.complete) << census.why;
    EXPECT_EQ(census.appending, 0);
    EXPECT_EQ(census.notAppending, 1) << census.why;
  }
}

// A maps file of the holder's process is replaced by `gMaps`.
std::string gMapsFile;
// Compares the whole name, so only the maps file of the holder's process is swapped. The other
// processes keep their real ones, which must not share the test file.
int OpenFakeMaps(int dirfd, const char* name, int flags, mode_t mode) {
  if (std::string(name) == gHolderPid + "/maps") return ::open(gMapsFile.c_str(), flags, mode);
  return ::openat(dirfd, name, flags, mode);
}

TEST_F(CountWritersTest, MapsLinesOfAnyLength) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  // Open for reading only, so its descriptor adds nothing and `notAppending` comes from the
  // made-up maps lines alone.
  testutil::Holder holder(path, O_RDONLY);
  ASSERT_TRUE(holder.ready());
  gHolderPid = std::to_string(holder.pid());
  gMapsFile = dir / "maps";
  char match[128];
  // Written as the kernel prints it, with the device in hex and a minor of at least two digits,
  // from the ids that stat gave for the test file.
  std::snprintf(match, sizeof match, "7f00-7f01 rw-s 00000000 %x:%02x %llu /log",
                major(static_cast<dev_t>(id.device)), minor(static_cast<dev_t>(id.device)),
                static_cast<unsigned long long>(id.inode));
  const std::string other = "7f00-7f01 r-xp 00000000 00:00 0 /lib";
  const std::string huge = other + std::string(40000, 'p');  // longer than any buffer
  struct Case {
    const char* what;
    std::string maps;
    int shared;
  };
  // Only the start of an overlong line is judged, and reading goes on after its line end. In the
  // "rest" row the matching text sits some 40000 characters into the same line; taking the
  // remainder for a new line would give 1 instead of 0. "twice" gives 2 because mappings are
  // counted, not processes.
  const Case cases[] = {
      {"none", other + "\n" + other + "\n", 0},
      {"one", other + "\n" + match + "\n", 1},
      {"last line without its end", other + "\n" + match, 1},
      {"behind a huge line", huge + "\n" + match + "\n", 1},
      {"a huge line that matches", std::string(match) + std::string(40000, ' ') + "\n", 1},
      {"a huge line's rest is not judged", huge + std::string(" ") + match + "\n", 0},
      {"twice", std::string(match) + "\n" + other + "\n" + match + "\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(gMapsFile, c.maps);
    os::SysTable().procOpen = OpenFakeMaps;
    const writers::WriterCensus census = writers::CountWriters(id);
    EXPECT_TRUE(census.complete);
    EXPECT_EQ(census.notAppending, c.shared);
  }
}

}  // namespace
