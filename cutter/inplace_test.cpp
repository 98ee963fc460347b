// How a cut treats a file that other programs keep open: cut in place when
// every writer appends, refused when any other writer might be there, by
// copy as always when nobody writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "cutter/cutter.h"
#include "cutter/lookahead.h"
#include "fs/collapse.h"
#include "os/calls.h"
#include "os/clock.h"
#include "tests/cut_fixture.h"
#include "tests/testutil.h"
#include "tests/writers.h"
#include "writers/lease.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

const std::string kRefused = "Error Can't Cut \"a.log\",It Is Open For Writing!\r\n";
constexpr int64_t kBlock = 4096;

std::string NoticeText() {
  return "On " + cutter::DateText(os::LocalTime(os::Now())) +
         " This File Was Cut To Size By Prunetail V1.0, Copyright (C) 2026 The Prunetail Authors";
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether files in `dir` can have blocks of 4 KiB taken off their front:
// on ext4 or xfs, judged here and not by the cutter's rule, so that a rule
// that leaves one out fails the tests rather than skips them.
bool CollapsesIn(const std::string& dir) {
  constexpr long kExt4AndXfs[] = {0xEF53, 0x58465342};
  WriteFile(dir + "/probe", "x");
  fs::Directory d;
  fs::FileInfo info;
  fs::InPlaceFile file;
  const bool works = fs::OpenDirectory(dir, d) &&
                     fs::Examine(d, "probe", info) == fs::EntryKind::Regular &&
                     fs::OpenInPlace(d, "probe", info.id, file) &&
                     fs::CollapseUnit(file.fd, kExt4AndXfs) == kBlock;
  unlink((dir + "/probe").c_str());
  return works;
}

// Where a cut of `raw` by copy starts its kept part: the copy is the
// notice, the empty line and raw from there (lines all CR LF).
int64_t KeptStartByCopy(const std::string& raw, int32_t limitKB, const std::string& dir,
                        const cutter::CutOptions& options) {
  const int32_t counted = cutter::CutCount;
  WriteFile(dir + "/copy.log", raw);
  cutter::MakeTempName(dir + "/copy.log");
  cutter::CutFile(dir + "/copy.log", cutter::TempName, limitKB, options);
  const std::string cut = ReadFile(dir + "/copy.log").value_or("");
  unlink((dir + "/copy.log").c_str());
  cutter::CutCount = counted;
  const size_t body = cut.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  return static_cast<int64_t>(raw.size() - (cut.size() - body - 4));
}

// Where a cut in place of `raw` (CR LF lines) begins its kept part, and
// what comes off its front, when the copy would keep it from `copyStart`:
// the fewest blocks that take off at least what the copy drops less the
// notice's room, the kept part from the first whole line after that room
// (from a blank: one that is not empty and follows an empty one). Where no
// such line begins within a block of the room's end, one block less, and
// the copy's kept part.
struct Layout {
  int64_t collapse;
  int64_t start;
};
Layout InPlaceLayout(const std::string& raw, int64_t copyStart, bool fromBlank) {
  const int64_t room = static_cast<int64_t>(NoticeText().size()) + 4;
  const int64_t least = (copyStart - room + kBlock - 1) / kBlock * kBlock;
  const int64_t from = least + room;
  if (from <= copyStart) return {least, copyStart};
  auto lineStart = [&raw](int64_t at) {
    return at == 0 || raw[static_cast<size_t>(at - 1)] == '\n';
  };
  for (int64_t at = from; at <= from + kBlock && at < static_cast<int64_t>(raw.size()); ++at) {
    if (!lineStart(at)) continue;
    const bool empty = raw.compare(static_cast<size_t>(at), 2, "\r\n") == 0;
    const bool afterEmpty =
        at >= 2 && raw.compare(static_cast<size_t>(at - 2), 2, "\r\n") == 0 && lineStart(at - 2);
    if (!fromBlank || (afterEmpty && !empty)) return {least, at};
  }
  return {(copyStart - room) / kBlock * kBlock, copyStart};
}

class InPlaceCutTest : public testutil::CutTest {
 protected:
  InPlaceCutTest() : CutTest(testutil::Where::Collapsing) {}
  void SetUp() override {
    SKIP_UNLESS_COLLAPSING(dir);
    SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
    ASSERT_TRUE(CollapsesIn(dir.path()));
    raw = testutil::NumberedLines(3000, 100);  // 300,000 bytes
  }
  // Cuts a.log.
  cutter::CutResult Cut(int32_t limitKB = 100) { return CutTest::Cut("a.log", limitKB); }
  // What the file holds after an in-place cut of raw whose copy keeps it
  // from `copyStart`: the notice padded to the bytes left before the kept
  // part, which begins where InPlaceLayout says.
  static std::string CutInPlace(const std::string& raw, int64_t copyStart, bool fromBlank = false) {
    const Layout at = InPlaceLayout(raw, copyStart, fromBlank);
    const int64_t room = static_cast<int64_t>(NoticeText().size()) + 4;
    return NoticeText() + std::string(static_cast<size_t>(at.start - at.collapse - room), ' ') +
           "\r\n\r\n" + raw.substr(static_cast<size_t>(at.start));
  }
  static std::string CuttingLine(int64_t old, int64_t limit = 102400) {
    return testutil::CuttingLine("a.log", limit, old);
  }
  std::string raw;
  testutil::TempDir other;
};

TEST_F(InPlaceCutTest, TheWayOfTheCutFollowsTheWriters) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  ASSERT_GT(keptStart, 0);
  enum class Way { Copy, InPlace, Refused };
  struct Holding {
    int flags;
    bool map;
  };
  struct Case {
    const char* what;
    std::vector<Holding> holders;
    Way way;
    bool oneProcessHidden = false;  // one process's descriptors cannot be looked at
  };
  const Case cases[] = {
      {"nobody", {}, Way::Copy},
      {"a reader", {{O_RDONLY, false}}, Way::Copy},
      {"an appender", {{O_WRONLY | O_APPEND, false}}, Way::InPlace},
      {"a reading appender and a reader",
       {{O_RDWR | O_APPEND, false}, {O_RDONLY, false}},
       Way::InPlace},
      {"two appenders", {{O_WRONLY | O_APPEND, false}, {O_WRONLY | O_APPEND, false}}, Way::InPlace},
      {"a writer", {{O_WRONLY, false}}, Way::Refused},
      {"a reading writer", {{O_RDWR, false}}, Way::Refused},
      {"an appender and a writer", {{O_WRONLY | O_APPEND, false}, {O_WRONLY, false}}, Way::Refused},
      {"an appender and a shared mapping",
       {{O_WRONLY | O_APPEND, false}, {O_RDWR, true}},
       Way::Refused},
      {"an appender, and a process that cannot be looked at",
       {{O_WRONLY | O_APPEND, false}},
       Way::Refused,
       true},
  };
  int32_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("a.log", raw);
    const ino_t before = InodeOf("a.log");
    std::vector<std::unique_ptr<testutil::Holder>> holders;
    for (const Holding& h : c.holders) {
      holders.push_back(std::make_unique<testutil::Holder>("a.log", h.flags, h.map));
      ASSERT_TRUE(holders.back()->ready());
    }
    const size_t consoleBefore = console.Text().size();
    // The first process's descriptors.
    if (c.oneProcessHidden) {
      os::FailNthCall(os::Call::ProcOpen, 1, EACCES, os::OnFile("fd"));
    }
    Cut();
    os::ResetSys();
    const std::string said = console.Text().substr(consoleBefore);
    const std::string now = ReadFile("a.log").value_or("");
    switch (c.way) {
      case Way::Copy:
        EXPECT_NE(InodeOf("a.log"), before);
        EXPECT_EQ(now, NoticeText() + "\r\n\r\n" + raw.substr(static_cast<size_t>(keptStart)));
        ++counted;
        break;
      case Way::InPlace:
        EXPECT_EQ(InodeOf("a.log"), before);
        EXPECT_EQ(now, CutInPlace(raw, keptStart));
        EXPECT_EQ(said,
                  CuttingLine(300000) + "New File Size - " + std::to_string(now.size()) + "\r\n");
        ++counted;
        break;
      case Way::Refused:
        EXPECT_EQ(now, raw);
        EXPECT_EQ(said, kRefused);
        break;
    }
    EXPECT_EQ(cutter::CutCount, counted);
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

// Cut where it lies, the file keeps its inode, so its other names, owner
// and mode stay as they were; a copy would refuse a file with two names.
TEST_F(InPlaceCutTest, HardLinksOwnerAndModeStay) {
  WriteFile("a.log", raw);
  ASSERT_EQ(link("a.log", "b.log"), 0);
  ASSERT_EQ(chmod("a.log", 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown("a.log", 1234, 4321), 0);
  }
  struct stat before;
  ASSERT_EQ(stat("a.log", &before), 0);
  testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
  Cut();
  EXPECT_EQ(cutter::CutCount, 1);
  struct stat after;
  ASSERT_EQ(stat("b.log", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(ReadFile("b.log")->substr(0, 3), "On ");
}

// The kept part begins in place at the first whole line after the notice's
// room, at or after where a copy would begin it.
TEST_F(InPlaceCutTest, KeepsWhatACopyKeeps) {
  std::string blanks;  // numbered lines with empty lines among them
  for (int i = 1; i <= 3000; ++i)
    blanks += std::to_string(i) + (i % 7 == 0 ? "\r\n\r\n" : " x\r\n");
  const std::string longLines = testutil::NumberedLines(150, 2000);
  struct Case {
    const char* what;
    const std::string* text;
    int startFromBlank;
    int32_t limitKB;
  };
  const Case cases[] = {
      {"lines", &raw, 0, 100},
      {"lines, from a blank", &raw, 1, 100},
      {"blanks", &blanks, 0, 10},
      {"blanks, from a blank", &blanks, 1, 10},
      {"long lines", &longLines, 0, 100},
      {"long lines, from a blank", &longLines, 1, 100},
      {"just over a block", &raw, 0, 290},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options.startFromBlank = c.startFromBlank != 0;
    const int64_t keptStart = KeptStartByCopy(*c.text, c.limitKB, other.path(), options);
    WriteFile("a.log", *c.text);
    testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
    Cut(c.limitKB);
    EXPECT_EQ(ReadFile("a.log"), CutInPlace(*c.text, keptStart, c.startFromBlank != 0));
  }
}

// `size` bytes of numbered CR LF lines `width` bytes long, the first one
// longer by what does not make a whole line.
std::string LinesOfSize(int64_t size, int width) {
  const int64_t count = size / width;
  std::string first = "0 ";
  first.append(static_cast<size_t>(width + size % width - 4), 'x');
  return first + "\r\n" + testutil::NumberedLines(static_cast<int>(count - 1), width);
}

// The byte layout of a cut in place, for sizes around the limit and around
// block boundaries, against the copy of the same file: whole blocks off
// the front, the same lines as the copy's from a line at or after its
// first, less than a line of blanks on the notice, and never larger than
// the copy. Only where the next line is more than a block away (a line
// longer than a block) is one block less taken off, the notice padded up
// to the copy's kept part.
TEST_F(InPlaceCutTest, NeverLargerThanTheCopy) {
  const int64_t room = static_cast<int64_t>(NoticeText().size()) + 4;
  struct Case {
    std::string what;
    int64_t size;
    int width;
    int32_t limitKB;
    bool longFirstKept = false;  // the copy's first kept line is 9,000 bytes long
  };
  std::vector<Case> cases = {
      {"just over the limit", 51201, 100, 50},
      {"one block over the limit", 51200 + kBlock, 100, 50},
      {"240,000 bytes to 50 KB", 240000, 100, 50},
      {"300,000 bytes to 100 KB, short lines", 300000, 37, 100},
      {"lines of 1,000 bytes", 300000, 1000, 100},
      {"lines longer than a block", 300000, 5000, 100},
      {"a line longer than a block first in the copy", 240000, 100, 50, true},
  };
  // Sizes that put the copy's kept part, less the notice's room, right at a
  // block boundary, one byte after, one byte before; and the notice's room
  // ending right at a line, or one byte into one (lines of 100 bytes, where
  // the copy keeps from the line after its cut point).
  struct Target {
    const char* what;
    bool (*hit)(int64_t rest, int64_t padding);
  };
  const Target targets[] = {
      {"kept part at a block boundary", [](int64_t rest, int64_t) { return rest == 0; }},
      {"one byte past a block boundary", [](int64_t rest, int64_t) { return rest == 1; }},
      {"one byte before a block boundary",
       [](int64_t rest, int64_t) { return rest == kBlock - 1; }},
      {"the room ends at a line",
       [](int64_t rest, int64_t padding) { return rest != 0 && padding == 0; }},
      {"the room ends a byte into a line", [](int64_t, int64_t padding) { return padding == 99; }},
  };
  for (const Target& target : targets) {
    for (int64_t size = 51201; size <= 76800; ++size) {
      const int64_t base = 100 + size % 100;  // the second line's start
      const int64_t cutPoint = size - cutter::KeepSizeFor(size, 51200);
      const int64_t copyStart = base + ((cutPoint - base) / 100 + 1) * 100;
      const int64_t rest = (copyStart - room) % kBlock;
      const int64_t from = (copyStart - room + kBlock - 1) / kBlock * kBlock + room;
      const int64_t padding = from <= copyStart ? 0 : (base - from % 100 + 100) % 100;
      if (target.hit(rest, padding)) {
        cases.push_back({target.what, size, 100, 50});
        break;
      }
    }
  }
  ASSERT_EQ(cases.size(), 12u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + std::to_string(c.size) + " bytes");
    std::string text = LinesOfSize(c.size, c.width);
    ASSERT_EQ(static_cast<int64_t>(text.size()), c.size);
    int64_t copyStart = KeptStartByCopy(text, c.limitKB, other.path(), options);
    if (c.longFirstKept) {
      // Ninety lines from there made one: the cut point and the copy's kept
      // part stay where they were.
      const size_t at = static_cast<size_t>(copyStart);
      text.replace(at, 9000, std::string(8998, 'y') + "\r\n");
      ASSERT_EQ(KeptStartByCopy(text, c.limitKB, other.path(), options), copyStart);
    }
    const int64_t copySize = room + c.size - copyStart;
    WriteFile("a.log", text);
    {
      testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
      Cut(c.limitKB);
    }
    const std::string now = ReadFile("a.log").value_or("");
    EXPECT_EQ(now, CutInPlace(text, copyStart));
    // The same, told without the model: what the notice is followed by.
    ASSERT_GT(now.size(), static_cast<size_t>(room));
    EXPECT_EQ((text.size() - now.size()) % kBlock, 0u);
    const size_t body = now.find("\r\n\r\n") + 4;
    const size_t start = text.size() - (now.size() - body);
    EXPECT_EQ(now.substr(0, NoticeText().size()), NoticeText());
    EXPECT_EQ(now.find_first_not_of(' ', NoticeText().size()), body - 4);
    EXPECT_EQ(now.substr(body), text.substr(start));
    EXPECT_GE(static_cast<int64_t>(start), copyStart);
    EXPECT_EQ(text[start - 1], '\n');
    if (!c.longFirstKept) {
      EXPECT_LE(static_cast<int64_t>(now.size()), copySize);
      EXPECT_LT(body - 4 - NoticeText().size(), static_cast<size_t>(c.width));
    } else {
      EXPECT_EQ(static_cast<int64_t>(start), copyStart);
      EXPECT_EQ((copyStart - room) % kBlock,
                static_cast<int64_t>(copyStart - (text.size() - now.size())) - room);
    }
    if (c.limitKB == 50 && !c.longFirstKept) {
      EXPECT_LE(now.size(), 51200u);
    }
  }
}

// With KeepLineEnds the notice ends as the file's lines do; a dry run
// tells the size a cut in place gives, and changes nothing.
TEST_F(InPlaceCutTest, LineEndsKeptAndDryRun) {
  const std::string lf = testutil::NumberedLines(3000, 100, "\n");
  options.keepLineEnds = true;
  WriteFile(other / "copy.log", lf);
  cutter::MakeTempName(other / "copy.log");
  cutter::CutFile(other / "copy.log", cutter::TempName, 100, options);
  const std::string copy = ReadFile(other / "copy.log").value_or("");
  const std::string kept = copy.substr(copy.find("\n\n") + 2);
  cutter::CutCount = 0;
  WriteFile("a.log", lf);
  testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
  options.dryRun = true;
  size_t consoleBefore = console.Text().size();
  Cut();
  const std::string dry = console.Text().substr(consoleBefore);
  EXPECT_EQ(ReadFile("a.log"), lf);
  options.dryRun = false;
  consoleBefore = console.Text().size();
  Cut();
  EXPECT_EQ(console.Text().substr(consoleBefore), dry);  // the same lines, the same size
  const std::string now = ReadFile("a.log").value_or("");
  const size_t padded = now.find("\n\n") + 2;
  ASSERT_LE(now.size(), copy.size());
  ASSERT_LE(now.size() - padded, kept.size());
  EXPECT_EQ(now.substr(padded), kept.substr(kept.size() - (now.size() - padded)));
  EXPECT_EQ(kept[kept.size() - (now.size() - padded) - 1], '\n');
  EXPECT_EQ(now.substr(0, NoticeText().size()), NoticeText());
  EXPECT_EQ(now.find_first_not_of(' ', NoticeText().size()), padded - 2);
  EXPECT_LT(padded - 2 - NoticeText().size(), 100u);  // less than a line of blanks
  EXPECT_EQ(dry, CuttingLine(static_cast<int64_t>(lf.size())) + "New File Size - " +
                     std::to_string(now.size()) + "\r\n");
}

TEST_F(InPlaceCutTest, RefusedWhereNoBlockCanGo) {
  struct Case {
    const char* what;
    std::string text;
    int32_t limitKB;
    int err;  // what the collapse is made to fail with
  };
  const Case cases[] = {
      {"a file of one block", testutil::NumberedLines(40, 100), 1, 0},
      {"a file system without it", raw, 100, EOPNOTSUPP},
      {"blocks it does not take", raw, 100, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("a.log", c.text);
    testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
    const size_t consoleBefore = console.Text().size();
    if (c.err != 0) os::FailNthCall(os::Call::Fallocate, 1, c.err);
    Cut(c.limitKB);
    os::ResetSys();
    const std::string said = console.Text().substr(consoleBefore);
    EXPECT_EQ(said.substr(said.size() - kRefused.size()), kRefused);
    EXPECT_EQ(ReadFile("a.log"), c.text);
    EXPECT_EQ(cutter::CutCount, 0);
  }
}

TEST_F(InPlaceCutTest, TmpfsIsRefused) {
  const testutil::TmpfsDir tmpfs;
  if (!tmpfs.lack().empty()) GTEST_SKIP() << tmpfs.lack();
  SKIP_UNLESS_EVERY_PROCESS_SEEN(tmpfs.path());
  const std::string path = tmpfs.path() + "/a.log";
  WriteFile(path, raw);
  cutter::CutResult result;
  {
    testutil::Holder appender(path, O_WRONLY | O_APPEND);
    cutter::MakeTempName(path);
    result = cutter::CutFile(path, cutter::TempName, 100, options);
  }
  EXPECT_EQ(console.Text(), "Error Can't Cut \"" + path + "\",It Is Open For Writing!\r\n");
  EXPECT_EQ(cutter::ReasonOf(result), "tmpfs cannot take blocks off a file's front");
  EXPECT_EQ(ReadFile(path), raw);
}

// With InPlace, a file nobody writes is cut in place too, where it can be,
// and by copy where not; a file with a second name, refused by the copy,
// is cut in place with all its names. A dry run foresees the same.
TEST_F(InPlaceCutTest, InPlaceCutsAFileNobodyWritesWhereItCan) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  options.inPlace = true;
  const std::string small = testutil::NumberedLines(40, 100);  // no block before its cut point
  enum class Way { Copy, InPlace, Refused };
  struct Case {
    const char* what;
    const std::string* text;
    int32_t limitKB;
    std::vector<int> holders;  // open flags of other processes' descriptors
    bool secondName;
    Way way;
  };
  const Case cases[] = {
      {"nobody", &raw, 100, {}, false, Way::InPlace},
      {"a second name", &raw, 100, {}, true, Way::InPlace},
      {"a reader", &raw, 100, {O_RDONLY}, false, Way::InPlace},
      {"an appender", &raw, 100, {O_WRONLY | O_APPEND}, false, Way::InPlace},
      {"a writer", &raw, 100, {O_WRONLY}, false, Way::Refused},
      {"no block to take off", &small, 1, {}, false, Way::Copy},
  };
  for (const bool dryRun : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dryRun ? ", dry run" : ""));
      options.dryRun = dryRun;
      WriteFile("a.log", *c.text);
      if (c.secondName) {
        ASSERT_EQ(link("a.log", "b.log"), 0);
      }
      const ino_t before = InodeOf("a.log");
      std::vector<std::unique_ptr<testutil::Holder>> holders;
      for (const int flags : c.holders) {
        holders.push_back(std::make_unique<testutil::Holder>("a.log", flags));
        ASSERT_TRUE(holders.back()->ready());
      }
      const size_t consoleBefore = console.Text().size();
      cutter::MakeTempName("a.log");
      const cutter::CutResult result =
          cutter::CutFile("a.log", cutter::TempName, c.limitKB, options);
      holders.clear();
      const std::string said = console.Text().substr(consoleBefore);
      const std::string now = ReadFile("a.log").value_or("");
      EXPECT_EQ(result.inPlace, c.way == Way::InPlace);
      EXPECT_FALSE(writers::AnyLeaseHeld());
      if (dryRun) {
        EXPECT_EQ(now, *c.text);
      } else if (c.way == Way::InPlace) {
        EXPECT_EQ(InodeOf("a.log"), before);
        EXPECT_EQ(now, CutInPlace(raw, keptStart));
        EXPECT_EQ(said,
                  CuttingLine(300000) + "New File Size - " + std::to_string(now.size()) + "\r\n");
        if (c.secondName) {
          EXPECT_EQ(ReadFile("b.log"), now);
        }
      } else if (c.way == Way::Copy) {
        EXPECT_NE(InodeOf("a.log"), before);
        EXPECT_EQ(now.substr(0, NoticeText().size() + 4), NoticeText() + "\r\n\r\n");
      } else {
        EXPECT_EQ(now, *c.text);
      }
      if (c.way == Way::Refused) {
        EXPECT_EQ(said, kRefused);
      }
      if (dryRun && c.way == Way::InPlace) {
        // The size foreseen is the size the cut gives.
        EXPECT_EQ(said, CuttingLine(300000) + "New File Size - " +
                            std::to_string(CutInPlace(raw, keptStart).size()) + "\r\n");
      }
      unlink("b.log");
      EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"a.log"});
    }
  }
}

// What stands in for a run without CAP_SYS_ADMIN (no hold on opens), without
// CAP_LEASE (no lease on the file), and on a disk without room.
int NoHold(unsigned int, unsigned int) {
  errno = EPERM;
  return -1;
}
int NoLease(int fd, int cmd, long arg) {
  if (cmd == F_SETLEASE && arg != F_UNLCK) {
    errno = EACCES;
    return -1;
  }
  return fcntl(fd, cmd, arg);
}
int NoRoom(int fd, struct statfs* st) {
  const int got = fstatfs(fd, st);
  if (got == 0) st->f_bavail = 0;
  return got;
}

// With InPlace, where opens cannot be held, a file nobody writes is cut in
// place only under the write lease; without that too, it is copied (a
// writer that opens it for each line finds the copy by its name), and cut
// in place only where no copy can be made, which is told.
TEST_F(InPlaceCutTest, InPlaceOnlyWhereOpensAreCovered) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  options.inPlace = true;
  enum class Way { Copy, InPlace };
  struct Case {
    const char* what;
    std::vector<int> holders;
    bool lease, secondName, room;
    Way way;
    std::string why;  // with -v, for a cut in place that nothing covers
  };
  const std::string neither =
      " and its opens can be neither held (CAP_SYS_ADMIN) nor leased (CAP_LEASE)";
  const Case cases[] = {
      {"the write lease", {}, true, false, true, Way::InPlace, ""},
      {"the write lease, a reader", {O_RDONLY}, true, false, true, Way::Copy, ""},
      {"the write lease, a second name", {}, true, true, true, Way::InPlace, ""},
      {"nothing", {}, false, false, true, Way::Copy, ""},
      {"nothing, a reader", {O_RDONLY}, false, false, true, Way::Copy, ""},
      {"nothing, a second name",
       {},
       false,
       true,
       true,
       Way::InPlace,
       "cut in place, as a copy would not keep its other names" + neither},
      {"nothing, no room",
       {},
       false,
       false,
       false,
       Way::InPlace,
       "cut in place, as a copy has no room" + neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("a.log", raw);
    if (c.secondName) {
      ASSERT_EQ(link("a.log", "b.log"), 0);
    }
    const ino_t before = InodeOf("a.log");
    std::vector<std::unique_ptr<testutil::Holder>> holders;
    for (const int flags : c.holders) {
      holders.push_back(std::make_unique<testutil::Holder>("a.log", flags));
      ASSERT_TRUE(holders.back()->ready());
    }
    os::SysTable().fanotifyInit = NoHold;
    if (!c.lease) os::SysTable().fcntl = NoLease;
    if (!c.room) os::SysTable().fstatfs = NoRoom;
    const cutter::CutResult result = Cut();
    os::ResetSys();
    holders.clear();
    const std::string now = ReadFile("a.log").value_or("");
    EXPECT_EQ(result.outcome, cutter::Outcome::Cut) << cutter::ReasonOf(result);
    EXPECT_EQ(result.inPlace, c.way == Way::InPlace);
    EXPECT_EQ(result.why, c.why);
    EXPECT_FALSE(writers::AnyLeaseHeld());
    if (c.way == Way::InPlace) {
      EXPECT_EQ(InodeOf("a.log"), before);
      EXPECT_EQ(now, CutInPlace(raw, keptStart));
    } else {
      EXPECT_NE(InodeOf("a.log"), before);
      EXPECT_EQ(now.substr(0, NoticeText().size() + 4), NoticeText() + "\r\n\r\n");
    }
    unlink("b.log");
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"a.log"});
  }
}

// A file InPlace chose that does not open for writing (the append-only
// attribute, say) is copied as without InPlace.
TEST_F(InPlaceCutTest, InPlaceCopiesAFileThatDoesNotOpenForWriting) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  options.inPlace = true;
  WriteFile("a.log", raw);
  const ino_t before = InodeOf("a.log");
  const os::CallFilter forWriting = [](const os::CallTarget& call) {
    return call.name != nullptr && std::string(call.name) == "a.log" &&
           (call.flags & O_ACCMODE) == O_RDWR;
  };
  bool refused = false;
  os::OnNthCall(
      os::Call::Openat, 1, [&] { refused = true; }, forWriting);
  os::FailNthCall(os::Call::Openat, 1, EPERM, forWriting);
  cutter::MakeTempName("a.log");
  const cutter::CutResult result = cutter::CutFile("a.log", cutter::TempName, 100, options);
  os::ResetSys();
  EXPECT_TRUE(refused);
  EXPECT_EQ(result.outcome, cutter::Outcome::Cut);
  EXPECT_FALSE(result.inPlace);
  EXPECT_NE(InodeOf("a.log"), before);
  EXPECT_EQ(ReadFile("a.log"),
            NoticeText() + "\r\n\r\n" + raw.substr(static_cast<size_t>(keptStart)));
}

// Cut in place with nobody writing it, the file is held under a write
// lease: a writer that opens it during the cut waits until the notice is
// on the disk, then appends after the kept part, and nothing is lost.
TEST_F(InPlaceCutTest, AWriterThatComesDuringTheCutWaitsForIt) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  options.inPlace = true;
  WriteFile("a.log", raw);
  const std::string late = "a late line\r\n";
  pid_t writer = -1;
  bool waited = false;
  int64_t sizeAtTheSync = -1;
  // Just before the collapse: another process opens the file to append,
  // and its open is seen to wait for the lease (the kernel then tells the
  // lease as going: F_GETLEASE no longer says F_WRLCK).
  os::OnNthCall(os::Call::Fallocate, 1, [&] {
    writer = fork();
    if (writer == 0) {
      const int fd = open("a.log", O_WRONLY | O_APPEND);
      _exit(fd >= 0 && write(fd, late.data(), late.size()) == static_cast<ssize_t>(late.size())
                ? 0
                : 1);
    }
    for (int i = 0; i < 5000 && !waited; ++i) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.filename() != "a.log") continue;
        const int fd = std::stoi(entry.path().filename().string());
        if (fcntl(fd, F_GETLEASE) == F_UNLCK) waited = true;
      }
      if (!waited) usleep(1000);
    }
  });
  os::OnNthCall(os::Call::Fdatasync, 1, [&] {
    struct stat st;
    if (stat("a.log", &st) == 0) sizeAtTheSync = st.st_size;
  });
  Cut();
  os::ResetSys();
  ASSERT_GT(writer, 0);
  int status = 0;
  while (waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(waited);
  const std::string cut = CutInPlace(raw, keptStart);
  EXPECT_EQ(sizeAtTheSync, static_cast<int64_t>(cut.size()));
  EXPECT_EQ(ReadFile("a.log"), cut + late);
  EXPECT_EQ(cutter::CutCount, 1);
}

// A child that opens a file for writing without O_APPEND, seeks to its
// end and tells where that was, then writes a line there when told to.
class SeekingWriter {
 public:
  SeekingWriter(const std::string& path, const std::string& line) {
    int told[2], go[2];
    if (pipe(told) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Nothing inherited but the two pipes: a hold on the file's opens
      // among them would keep itself waiting.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != told[1] && fd != go[0]) close(fd);
      }
      const int fd = open(path.c_str(), O_WRONLY);
      const off_t end = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
      char c = 0;
      _exit(write(told[1], &end, sizeof end) == sizeof end && read(go[0], &c, 1) == 1 &&
                    write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())
                ? 0
                : 1);
    }
    close(told[1]);
    close(go[0]);
    told_ = told[0];
    go_ = go[1];
  }
  ~SeekingWriter() {
    if (told_ >= 0) close(told_);
    if (go_ >= 0) close(go_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SeekingWriter(const SeekingWriter&) = delete;
  SeekingWriter& operator=(const SeekingWriter&) = delete;
  /// The end its seek found, once it was made within `ms`; -1 before.
  off_t End(int ms) {
    pollfd p{.fd = told_, .events = POLLIN, .revents = 0};
    if (end_ < 0 && poll(&p, 1, ms) == 1 && read(told_, &end_, sizeof end_) != sizeof end_) {
      end_ = -1;
    }
    return end_;
  }
  /// Writes its line and waits for it to end; whether it all went.
  bool Write() {
    const char c = 'w';
    int status = 0;
    const bool told = write(go_, &c, 1) == 1;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return told && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int told_ = -1, go_ = -1;
  off_t end_ = -1;
};

// Where the write lease cannot be had (another process has the file open:
// a reader where opens are held; an appender where not, as a file nobody
// writes is then copied), a writer without O_APPEND that opens the file as
// the collapse begins:
//
//   opens held    its open waits until the collapse is made: it finds
//                 the new end, its line follows the kept part, and the
//                 cut is clean.
//   not held      it opens and finds the old end at once, and would write
//   (no right)    there behind a hole: the look after the cut finds it
//                 open, and the cut is not counted.
TEST_F(InPlaceCutTest, ASeekingWriterThatComesAsTheCollapseBeginsIsHeldBackOrTold) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  const std::string cut = CutInPlace(raw, keptStart);
  const std::string late = "a late line\r\n";
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "opens held" : "opens not held");
    options.inPlace = true;
    WriteFile("a.log", raw);
    if (held && !testutil::OpensCanBeHeld()) {
      std::printf("opens cannot be held here (needs CAP_SYS_ADMIN): that half is not run\n");
      continue;
    }
    testutil::Holder other("a.log", held ? O_RDONLY : O_WRONLY | O_APPEND);
    if (!held) os::FailNthCall(os::Call::FanotifyInit, 1, EPERM);
    std::unique_ptr<SeekingWriter> writer;
    off_t endBeforeTheCollapse = -1;
    os::OnNthCall(os::Call::Fallocate, 1, [&] {
      writer = std::make_unique<SeekingWriter>("a.log", late);
      endBeforeTheCollapse = writer->End(held ? 300 : 5000);
    });
    const size_t consoleBefore = console.Text().size();
    const int32_t countBefore = cutter::CutCount;
    Cut();
    os::ResetSys();
    ASSERT_TRUE(writer);
    const std::string said = console.Text().substr(consoleBefore);
    const std::string cutLines =
        CuttingLine(300000) + "New File Size - " + std::to_string(cut.size()) + "\r\n";
    if (held) {
      EXPECT_EQ(endBeforeTheCollapse, -1);
      EXPECT_EQ(writer->End(5000), static_cast<off_t>(cut.size()));
      ASSERT_TRUE(writer->Write());
      EXPECT_EQ(ReadFile("a.log"), cut + late);
      EXPECT_EQ(said, cutLines);
      EXPECT_EQ(cutter::CutCount, countBefore + 1);
    } else {
      EXPECT_EQ(endBeforeTheCollapse, static_cast<off_t>(raw.size()));
      EXPECT_EQ(said,
                cutLines + "Error Lines May Be Lost In \"a.log\",It Stayed Open For Writing!\r\n");
      EXPECT_EQ(cutter::CutCount, countBefore);
      ASSERT_TRUE(writer->Write());
      // Its line behind a hole from the new end to the old one.
      std::string holed = cut;
      holed.append(raw.size() - cut.size(), '\0');
      holed += late;
      EXPECT_EQ(ReadFile("a.log"), holed);
    }
  }
}

// A cut that starts over (the file shrank while it was looked at for the
// last time before the collapse) begins again from that look, which saw
// every process a moment ago: one look fewer than two whole attempts.
TEST_F(InPlaceCutTest, AStartOverBeginsFromTheLastLook) {
  WriteFile("a.log", raw);
  testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
  const int afterTheCut = testutil::OpensCanBeHeld() ? 0 : 1;
  const os::CallFilter atProc = [](const os::CallTarget& target) {
    return target.name != nullptr && std::string_view(target.name) == "/proc";
  };
  int looks = 0;
  for (int n = 1; n <= 8; ++n)
    os::OnNthCall(
        os::Call::ProcOpen, n, [&] { ++looks; }, atProc);
  os::OnNthCall(
      os::Call::ProcOpen, 2, [] { (void)!truncate("a.log", 250000); }, atProc);
  const int32_t countBefore = cutter::CutCount;
  const cutter::CutResult result = Cut();
  os::ResetSys();
  EXPECT_EQ(result.outcome, cutter::Outcome::Cut) << cutter::ReasonOf(result);
  EXPECT_EQ(cutter::CutCount, countBefore + 1);
  // The first attempt's two looks, the second's last one.
  EXPECT_EQ(looks, 3 + afterTheCut);
  EXPECT_EQ(ReadFile("a.log").value_or("").substr(0, NoticeText().size()), NoticeText());
}

// The run's look ahead at every process for all its files: two logs held
// open by appenders are looked for in one pass, and each cut right after
// takes that pass as its first look, making only the one right before its
// collapse; a cut more than a look's time later looks for itself. A file
// within its limit, and one that nobody has open (its lease tells), are
// not looked for.
TEST_F(InPlaceCutTest, TheLookAheadServesEveryFileOnce) {
  const int afterTheCut = testutil::OpensCanBeHeld() ? 0 : 1;
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "cut a second later" : "cut at once");
    for (const char* name : {"a.log", "b.log", "d.log"}) WriteFile(name, raw);
    WriteFile("c.log", "small\r\n");
    testutil::Holder a("a.log", O_WRONLY | O_APPEND), b("b.log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(a.ready() && b.ready());
    // A look goes over a's holder once.
    const std::string holderFds = std::to_string(a.pid()) + "/fd";
    const os::CallFilter overTheHolder = [&holderFds](const os::CallTarget& target) {
      return target.name != nullptr && target.name == holderFds;
    };
    int looks = 0;
    for (int n = 1; n <= 12; ++n) {
      os::OnNthCall(
          os::Call::ProcOpen, n, [&] { ++looks; }, overTheHolder);
    }
    std::vector<cutter::Upcoming> upcoming;
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
      upcoming.push_back({fs::WrittenPath(name), 100});
    }
    cutter::LookAheadAtWriters(upcoming, 50);
    EXPECT_EQ(looks, 1);
    if (late) usleep(1100 * 1000);
    for (const char* name : {"a.log", "b.log", "d.log"}) {
      const cutter::CutResult result = CutTest::Cut(name, 100);
      EXPECT_EQ(result.outcome, cutter::Outcome::Cut) << name << ": " << cutter::ReasonOf(result);
    }
    os::ResetSys();
    // Each held-open log: its first look (unless taken from the one ahead),
    // the one before its collapse, and one after it where opens cannot be
    // held. d.log's lease told that nobody has it open.
    const int eachLog = (late ? 2 : 1) + afterTheCut;
    EXPECT_EQ(looks, 1 + 2 * eachLog);
    cutter::ForgetLookAhead();
  }
}

// A hole that was in the kept part before the cut is nobody's doing now,
// but lines were lost there: the cut in place is made, told as keeping a
// hole (not as a writer that came during the cut), and not counted.
TEST_F(InPlaceCutTest, AHoleInTheKeptPartIsToldNotTakenForALateWriter) {
  WriteFile("a.log", raw);
  {
    const int fd = open("a.log", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(raw.size()) + 65536), 0);
    close(fd);
  }
  const std::string tail = testutil::NumberedLines(100, 100);
  {
    const int fd = open("a.log", O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
  const size_t consoleBefore = console.Text().size();
  const cutter::CutResult result = Cut();
  const std::string now = ReadFile("a.log").value_or("");
  // Told as the hole it keeps, not as a writer that came during the cut;
  // cut, not counted.
  EXPECT_EQ(result.outcome, cutter::Outcome::HoleInKeptPart) << cutter::ReasonOf(result);
  EXPECT_EQ(console.Text().substr(consoleBefore),
            CuttingLine(static_cast<int64_t>(raw.size() + 65536 + tail.size())) +
                "New File Size - " + std::to_string(now.size()) +
                "\r\nError Lines May Be Lost In \"a.log\",A Writer Left A Hole In It!\r\n");
  EXPECT_EQ(cutter::CutCount, 0);
  EXPECT_LT(now.size(), raw.size());
  EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
}

// Sends a descriptor of `path` open for writing over a socket that nobody
// reads, and closes it here: the file is held open for writing by no
// process, only by the message in flight. The socket's ends go with it.
struct InFlight {
  explicit InFlight(const std::string& path) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    sent = fd >= 0 && sendmsg(ends[0], &message, 0) == 1;
    if (fd >= 0) close(fd);
  }
  ~InFlight() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  int ends[2] = {-1, -1};
  bool sent = false;
};

// Why a file that is held open is not cut, as -v and the dry run tell it:
// the writer by its pid and command name, the process that could not be
// looked at, the descriptor in flight, a file too small for a block to go.
TEST_F(InPlaceCutTest, TheReasonNamesTheCause) {
  // Appended piece by piece: GCC 12 at -O3 takes `"(" + std::string` for an
  // overlapping memcpy (-Wrestrict).
  std::string self = "(";
  self += std::string_view(program_invocation_short_name).substr(0, 15);
  self += ')';
  const int64_t room = static_cast<int64_t>(NoticeText().size()) + 4;
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // what it begins with; "P" stands for the holder's pid
    int flags;           // a second holder's, beside an appender; -1: none
    testutil::Mapping map;
    int32_t limitKB;
    bool firstHidden;  // the first process's descriptors cannot be looked at
    bool inFlight;     // the appender's descriptor only in flight
  };
  const std::string small = testutil::NumberedLines(40, 100);
  const Case cases[] = {
      {"a writer", raw,
       "process P " + self + " has it open for writing without O_APPEND (descriptor ", O_WRONLY,
       testutil::Mapping::None, 100, false, false},
      {"a writable mapping", raw, "process P " + self + " maps it shared and writable", O_RDWR,
       testutil::Mapping::Shared, 100, false, false},
      {"a hidden process", raw, "cannot look at process 1 (", -1, testutil::Mapping::None, 100,
       true, false},
      {"in flight", raw,
       "a writer has it open that no process shows: a descriptor in flight over a socket, or one "
       "closed since",
       -1, testutil::Mapping::None, 100, false, true},
      {"too small", small,
       "too small to cut in place: needs " + std::to_string(kBlock + room) +
           " bytes over its limit",
       -1, testutil::Mapping::None, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("a.log", c.text);
    std::unique_ptr<testutil::Holder> appender, other;
    std::unique_ptr<InFlight> flight;
    if (c.inFlight) {
      flight = std::make_unique<InFlight>("a.log");
      ASSERT_TRUE(flight->sent);
    } else {
      appender = std::make_unique<testutil::Holder>("a.log", O_WRONLY | O_APPEND);
    }
    if (c.flags >= 0) {
      other = std::make_unique<testutil::Holder>("a.log", c.flags, c.map);
      ASSERT_TRUE(other->ready());
    }
    std::string reason = c.reason;
    if (reason.rfind("process P ", 0) == 0) reason.replace(8, 1, std::to_string(other->pid()));
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "foreseen" : "cut");
      options.dryRun = dry;
      if (c.firstHidden) os::FailNthCall(os::Call::ProcOpen, 1, EACCES, os::OnFile("fd"));
      const cutter::CutResult result = Cut(c.limitKB);
      os::ResetSys();
      EXPECT_EQ(result.outcome, cutter::Outcome::OpenForWriting);
      EXPECT_EQ(cutter::ReasonOf(result).substr(0, reason.size()), reason)
          << cutter::ReasonOf(result);
      EXPECT_EQ(ReadFile("a.log"), c.text);
    }
  }
}

// A failure after the front was taken off: the file starts inside the old
// lines before the kept part, whole blocks shorter, and every line that the
// cut in place keeps is there.
void ExpectFrontTakenOff(const std::string& now, const std::string& raw, int64_t copyStart) {
  ASSERT_LT(now.size(), raw.size());
  EXPECT_EQ((raw.size() - now.size()) % kBlock, 0u);
  EXPECT_EQ(now, raw.substr(raw.size() - now.size()));
  const int64_t keptStart = InPlaceLayout(raw, copyStart, false).start;
  EXPECT_GT(static_cast<int64_t>(now.size()), static_cast<int64_t>(raw.size()) - keptStart);
}

TEST_F(InPlaceCutTest, AFailedNoticeOrSyncLosesNoKeptLine) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  const std::string failed = "Error Can't Write \"a.log\",Please Check Disk!\r\n";
  for (os::Call call : {os::Call::Pwrite, os::Call::Fdatasync}) {
    SCOPED_TRACE(call == os::Call::Pwrite ? "pwrite" : "fdatasync");
    WriteFile("a.log", raw);
    testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
    const size_t consoleBefore = console.Text().size();
    os::FailNthCall(call, 1, EIO);
    Cut();
    os::ResetSys();
    EXPECT_EQ(console.Text().substr(consoleBefore), CuttingLine(300000) + failed);
    const std::string now = ReadFile("a.log").value_or("");
    if (call == os::Call::Pwrite) {
      ExpectFrontTakenOff(now, raw, keptStart);
    } else {
      EXPECT_EQ(now, CutInPlace(raw, keptStart));  // written, not known to be on the disk
    }
    EXPECT_EQ(cutter::CutCount, 0);
  }
}

// Every seek and read of the file in turn fails (a writer appending keeps
// it open, so it is cut in place): one before the collapse leaves the file
// as it was, told as a read failure and not counted, one where the kept
// part is placed among them; one after it (the look for a hole) leaves the
// cut as it would be. Never a cut counted that is not the cut.
TEST_F(InPlaceCutTest, EveryFailedSeekOrReadIsToldOrHarmless) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  const std::string cut = CutInPlace(raw, keptStart);
  const std::string readFailure = "Error Can't Read \"a.log\",Please Check Disk!\r\n";
  for (const os::Call call : {os::Call::Lseek, os::Call::Read}) {
    SCOPED_TRACE(os::CallName(call));
    WriteFile("a.log", raw);
    testutil::Holder appender("a.log", O_WRONLY | O_APPEND);
    const long before = os::CallCount(call);
    Cut();
    const long calls = os::CallCount(call) - before;
    ASSERT_EQ(ReadFile("a.log"), cut);
    ASSERT_GE(calls, 2);
    int told = 0;
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(n);
      WriteFile("a.log", raw);
      cutter::CutCount = 0;
      testutil::ConsoleCapture fresh;
      os::FailNthCall(call, n, EIO, os::OnFile("a.log"));
      Cut();
      os::ResetSys();
      const std::string text = fresh.Text();
      const std::string now = ReadFile("a.log").value_or("");
      if (cutter::CutCount == 1) {
        EXPECT_TRUE(now == cut) << "not the cut: " << now.size() << " bytes for " << cut.size();
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
      } else {
        ++told;
        EXPECT_EQ(cutter::CutCount, 0);
        EXPECT_TRUE(now == raw) << "changed: " << now.size() << " bytes";
        EXPECT_NE(text.find(readFailure), std::string::npos) << text;
        EXPECT_EQ(text.find("New File Size"), std::string::npos) << text;
      }
    }
    EXPECT_GT(told, 0);
  }
}

// Killed right after the collapse: with a writer appending, and with
// nobody writing under InPlace (the write lease goes with the process).
TEST_F(InPlaceCutTest, AKillBetweenTheCollapseAndTheNoticeLosesNoKeptLine) {
  const int64_t keptStart = KeptStartByCopy(raw, 100, other.path(), options);
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "InPlace, nobody writing" : "a writer appending");
    options.inPlace = inPlace;
    WriteFile("a.log", raw);
    std::unique_ptr<testutil::Holder> appender;
    if (!inPlace) appender = std::make_unique<testutil::Holder>("a.log", O_WRONLY | O_APPEND);
    const pid_t pid = fork();
    if (pid == 0) {
      os::OnNthCall(os::Call::Pwrite, 1, [] { raise(SIGKILL); });
      Cut();
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ExpectFrontTakenOff(ReadFile("a.log").value_or(""), raw, keptStart);
  }
}

// Checks the file after a cut while writers append: the padded notice, the
// empty line, then nothing but their lines, each writer's without a gap.
testutil::AppendedLines CheckCutLog(const std::string& bytes, bool writersDone) {
  testutil::AppendedLines found;
  const std::string notice = NoticeText();
  const size_t end = bytes.find("\r\n\r\n");
  if (bytes.compare(0, notice.size(), notice) != 0 || end == std::string::npos ||
      bytes.find_first_not_of(' ', notice.size()) != end) {
    found.error = "no notice at the start: " + bytes.substr(0, 200);
    return found;
  }
  return testutil::CheckAppendedLines(bytes.substr(end + 4), !writersDone);
}

TEST_F(InPlaceCutTest, WritersAtFullSpeedLoseNoLine) {
  for (const std::vector<std::string>& tags :
       {std::vector<std::string>{"A"}, std::vector<std::string>{"A", "B", "C"}}) {
    SCOPED_TRACE(tags.size());
    cutter::CutCount = 0;
    std::string start;  // lines of a writer that has ended
    for (int n = 1; start.size() < 70000; ++n) start += "Z " + std::to_string(n) + " xxxx\r\n";
    WriteFile("a.log", start);
    const ino_t inode = InodeOf("a.log");
    std::vector<std::unique_ptr<testutil::Appender>> writers;
    for (const std::string& tag : tags) {
      writers.push_back(std::make_unique<testutil::Appender>("a.log", tag));
      writers.back()->AwaitFirstLine();
    }
    std::map<std::string, long> firstKept;
    constexpr int kCuts = 100;
    // (A writer slowed down by the machine's load may not have filled the
    // file again by the next cut, which then leaves it alone.)
    for (int i = 0; cutter::CutCount < kCuts && i < 100 * kCuts && !HasFailure(); ++i) {
      Cut(64);
      const testutil::AppendedLines seen = CheckCutLog(ReadFile("a.log").value_or(""), false);
      ASSERT_EQ(seen.error, "") << "after cut " << i + 1;
      for (const auto& [tag, first] : seen.first) {
        EXPECT_GE(first, firstKept[tag]) << tag;  // never an older line again
        firstKept[tag] = first;
      }
    }
    std::map<std::string, long> last;
    for (size_t w = 0; w < writers.size(); ++w) last[tags[w]] = writers[w]->Stop();
    const testutil::AppendedLines final = CheckCutLog(ReadFile("a.log").value_or(""), true);
    EXPECT_EQ(final.error, "");
    std::map<std::string, long> lastSeen = final.last;
    lastSeen.erase("Z");
    EXPECT_EQ(lastSeen, last);  // every writer's last line is there
    EXPECT_EQ(cutter::CutCount, kCuts);
    EXPECT_EQ(InodeOf("a.log"), inode);
    const std::string text = console.Text();
    EXPECT_EQ(text.find("Error"), std::string::npos) << text.substr(0, 400);
  }
}

}  // namespace

namespace {

// One process cuts a log that a writer keeps open and appends to, in place,
// again and again as a watch does: the descriptors and streams the same
// after the last cut as after the first few.
TEST_F(InPlaceCutTest, OneProcessCutsAHeldOpenLogInPlaceAgainAndAgain) {
  constexpr int kCuts = 200;
  WriteFile("a.log", "");
  testutil::Appender writer("a.log", "A", 50);
  writer.AwaitFirstLine();
  size_t descriptors = 0, streams = 0;
  int cuts = 0;
  for (int tries = 0; cuts < kCuts && tries < 100 * kCuts; ++tries) {
    struct stat st {};
    if (stat("a.log", &st) == 0 && st.st_size <= int64_t{16} * 1024) {
      usleep(500);
      continue;
    }
    const cutter::CutResult result = Cut(16);
    ASSERT_TRUE(result.outcome == cutter::Outcome::Cut ||
                result.outcome == cutter::Outcome::WithinLimit)
        << cutter::ReasonOf(result);
    if (result.outcome != cutter::Outcome::Cut) continue;
    EXPECT_TRUE(result.inPlace);
    if (++cuts == 10) {
      descriptors = testutil::OpenDescriptors();
      streams = textio::OpenStreamCount();
    }
  }
  writer.Stop();
  EXPECT_EQ(cuts, kCuts);
  EXPECT_EQ(testutil::OpenDescriptors(), descriptors);
  EXPECT_EQ(textio::OpenStreamCount(), streams);
}

}  // namespace
