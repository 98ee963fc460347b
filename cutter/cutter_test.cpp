#include "cutter/cutter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "os/calls.h"
#include "os/clock.h"
#include "tests/cut_fixture.h"
#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::Stored;
using testutil::WriteFile;

using testutil::CuttingLine;
using testutil::kTemp;

// The bytes a copy of `raw` stores.
std::string Recopied(const std::string& raw) { return Stored(testutil::Delivered(raw)); }

// The notice line and the empty line of a cut made since `since`, dated as
// `cut` shows when that is a day of the test, each ending in `lineEnd`.
std::string NoticeOf(const std::optional<std::string>& cut, std::time_t since,
                     const std::string& lineEnd = "\r\n") {
  // The line end comes twice: once to end the notice and once as the empty line that parts it from
  // the kept lines. With KeepLineEnds both follow the partial line, hence the parameter.
  return "On " + testutil::NoticeDate(cut, since) +
         " This File Was Cut To Size By Prunetail V1.0, Copyright (C) 2026 The Prunetail "
         "Authors" +
         lineEnd + lineEnd;
}

// What the hooks saw, in order.
std::vector<std::string> gHookCalls;

// The hooks are plain function pointers, so their lambdas cannot capture the fixture; what they
// see goes into the global gHookCalls, which SetUp empties for each test. Derived fixtures must
// run this SetUp before they make a cut whose hook calls they check.
class CutterTest : public testutil::CutTest {
 protected:
  void SetUp() override {
    gHookCalls.clear();
    // The order is that of CutHooks: TempFileFailed, Cutting, NewSize, Failure. The first and the
    // last have the same signature, so swapping them would still compile; the words "temp" and
    // "failure" tell them apart in the list.
    options.hooks = {
        [](const std::string& temp) { gHookCalls.push_back("temp " + temp); },
        [](const std::string& path, int64_t limit, int64_t old) {
          gHookCalls.push_back("cutting " + path + " " + std::to_string(limit) + " " +
                               std::to_string(old));
        },
        [](int64_t size) { gHookCalls.push_back("new size " + std::to_string(size)); },
        [](const std::string& words) { gHookCalls.push_back("failure " + words); },
    };
  }
  // The notice of a cut made during this test, dated as `cut` shows.
  std::string Notice(const std::optional<std::string>& cut,
                     const std::string& lineEnd = "\r\n") const {
    return NoticeOf(cut, since, lineEnd);
  }

  // Taken when the fixture is built, thus before any cut of the test. A notice dated on this day
  // or a later one up to the check is then accepted, so a run across midnight does not fail.
  const std::time_t since = std::time(nullptr);
};

// The division comes first and drops the remainder, and only then is the value doubled, so the
// results are even and may lie a little under two thirds. Shrinking stops at the first value that
// is not over the limit.
TEST(KeepSize, ShrinksByTwoThirdsDividingFirst) {
  EXPECT_EQ(cutter::KeepSizeFor(100, 40), 28);  // 66, 44, 28
  // 44 div 3 is 14, doubled 28; multiplying first would give 88 div 3, which is 29.
  EXPECT_EQ(cutter::KeepSizeFor(44, 40), 28);   // not 29
  // One byte over the limit already costs a whole step: 1025 div 3 is 341, doubled 682.
  EXPECT_EQ(cutter::KeepSizeFor(1025, 1024), 682);
  // Three steps: 2000, 1332, 888. Many tests below use this pair, a file of 3000 bytes with a
  // limit of 1 KB, so their cut point is 3000 - 888 = 2112.
  EXPECT_EQ(cutter::KeepSizeFor(3000, 1024), 888);
  // 6 GiB shrinks in one step to 4 GiB, which equals the limit and is therefore kept. Neither
  // number fits in 32 bits, so a narrower type anywhere in the sum would show here.
  EXPECT_EQ(cutter::KeepSizeFor(int64_t{6} << 30, int64_t{1} << 32), int64_t{1} << 32);
}

// The cases fix which character ends the directory: the last "/" or "\", whichever comes later,
// and a leading "X:" only when there is no separator. No file is touched; the function works on
// the text of the path and leaves its result in TempName.
TEST(MakeTempName, KeepsDriveAndDirectory) {
  const std::string longDir(300, 'd');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E:\\logs\\app.log", "E:\\logs\\" + kTemp},
      {"logs/app.log", "logs/" + kTemp},
      {"app.log", kTemp},
      {"D:app.log", "D:" + kTemp},
      {"a/b\\c.log", "a/b\\" + kTemp},
      {"/var/log/x", "/var/log/" + kTemp},
      {"", kTemp},
      {longDir + "/x.log", longDir + "/" + kTemp},  // not truncated
  };
  for (const auto& [path, temp] : cases) {
    cutter::MakeTempName(path);
    EXPECT_EQ(cutter::TempName, temp) << path;
  }
}

// A matched name is its own: the temporary file goes where the match lies,
// never where a backslash in a name would point.
TEST(TempPathBeside, LiesInTheDirectoryOfTheMatch) {
  // Each case gives a file in both forms and the two forms expected of its temporary file. The two
  // can differ in more than the slashes: a backslash that belongs to a matched name stays a
  // backslash in the host's form.
  struct Case {
    fs::FilePath file;
    std::string shown, host;
  };
  // In the second case the host's name is "x\..\y.log" inside "logs", one single name with
  // backslashes in it. Splitting the shown form at its last backslash would give "logs\x\..\"
  // instead of "logs\", a place where the match does not lie.
  const std::vector<Case> cases = {
      {{"logs\\a.log", "logs/a.log", true, {}}, "logs\\" + kTemp, "logs/" + kTemp},
      {{"logs\\x\\..\\y.log", "logs/x\\..\\y.log", true, {}}, "logs\\" + kTemp, "logs/" + kTemp},
      {{"x\\..\\y.log", "x\\..\\y.log", true, {}}, kTemp, kTemp},
      {{"l\\d\\e/f.log", "l/d\\e/f.log", true, {}}, "l\\d\\e/" + kTemp, "l/d\\e/" + kTemp},
      {{"D:a.log", "D:a.log", true, {}}, "D:" + kTemp, "D:" + kTemp},
      // A path the configuration wrote: as MakeTempName makes it.
      {fs::WrittenPath("a\\b.log"), "a\\" + kTemp, "a/" + kTemp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.shown);
    const fs::FilePath temp = cutter::TempPathBeside(c.file);
    EXPECT_EQ(temp.shown, c.shown);
    EXPECT_EQ(temp.host, c.host);
    // TempName, which the run's record reads, gets the shown form, also when the path was built
    // from a pattern's match and not by the plain text rule.
    EXPECT_EQ(cutter::TempName, c.shown);
    EXPECT_FALSE(temp.found);
  }
}

TEST(DateText, DayWithLeadingZeroAndEnglishMonth) {
  std::tm date{};
  // std::tm counts months from 0 and years from 1900, so month 2 is March and year 126 is 2026. A
  // day below 10 must keep its leading zero.
  date.tm_mday = 5;
  date.tm_mon = 2;
  date.tm_year = 126;
  EXPECT_EQ(cutter::DateText(date), "05 Mar 2026");
  date.tm_mday = 31;
  date.tm_mon = 11;
  EXPECT_EQ(cutter::DateText(date), "31 Dec 2026");
}

TEST_F(CutterTest, CutsToTheNoticeAndTheNewestWholeLines) {
  const std::string raw = testutil::NumberedLines(300, 10);  // 3000 bytes
  WriteFile("app.log", raw);
  Cut("app.log", 1);
  const auto cut = ReadFile("app.log");
  // The cut point 2112 lies inside the line of bytes 2110 to 2119. That line is dropped as
  // partial, so the kept part starts at 2120 and holds 880 bytes, 8 fewer than the kept size.
  const std::string expected = Notice(cut) + raw.substr(raw.find('\n', 3000 - 888) + 1);
  EXPECT_EQ(cut, expected);
  EXPECT_EQ(console.Text(), CuttingLine("app.log", 1024, 3000) + "New File Size - " +
                                std::to_string(expected.size()) + "\r\n");
  EXPECT_EQ(cutter::CutCount, 1);
  // The copy took the name of the old file, so one entry is left; a remaining temporary file would
  // show up as a second one.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"app.log"});
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"cutting app.log 1024 3000",
                                                  "new size " + std::to_string(expected.size())}));
}

// A file a pattern found is cut by its names as they are, in the directory
// it was found in; a directory that is no longer that one is left.
TEST_F(CutterTest, AFoundFileIsCutOnlyInTheDirectoryItWasFoundIn) {
  const std::string raw = testutil::NumberedLines(300, 10);
  std::filesystem::create_directories("logs/x");
  WriteFile("logs/x\\..\\a.log", raw);
  WriteFile("a.log", raw);
  struct stat logs;
  ASSERT_EQ(stat("logs", &logs), 0);
  // The last member is the identity of the directory the match was found in, as device and inode.
  // The cut compares it with the directory it opens, so the test takes the numbers from a real
  // stat of "logs".
  fs::FilePath found{"logs\\x\\..\\a.log",
                     "logs/x\\..\\a.log",
                     true,
                     {static_cast<uint64_t>(logs.st_dev), static_cast<uint64_t>(logs.st_ino)}};
  EXPECT_EQ(cutter::CutFile(found, cutter::TempPathBeside(found), 1, options).outcome,
            cutter::Outcome::Cut);
  EXPECT_EQ(ReadFile("logs/x\\..\\a.log").value_or("").substr(0, 3), "On ");
  // The directory "x" exists on purpose: had the backslashes been taken for separators,
  // "x\..\a.log" would have led through it to another file. The listing shows that the odd name
  // itself was replaced and that nothing was added beside it.
  EXPECT_EQ(ListDir("logs"), (std::vector<std::string>{"x", "x\\..\\a.log"}));

  // The first cut has shortened the file, so it is written in full again; otherwise it would be
  // within its limit and the changed identity would not be what stops the cut.
  WriteFile("logs/x\\..\\a.log", raw);
  // Any other inode number stands for a directory that was exchanged since the match. The outcome
  // must then be LeftItsFolder, with both files unchanged.
  found.directory.inode += 1;
  EXPECT_EQ(cutter::CutFile(found, cutter::TempPathBeside(found), 1, options).outcome,
            cutter::Outcome::LeftItsFolder);
  EXPECT_TRUE(testutil::Holds(ReadFile("logs/x\\..\\a.log"), raw));
  EXPECT_TRUE(testutil::Holds(ReadFile("a.log"), raw));
  EXPECT_NE(console.Text().find("Error Can't Open \"logs\\x\\..\\a.log\"\r\n"), std::string::npos);
}

// One position of the cut point among the lines. `cutAt` and `keptFrom` are offsets into `around`,
// so a case reads the same wherever the file's size puts the cut point; FileFor places the bytes
// to fit.
struct PlaceCase {
  const char* name;
  std::string around;  // the bytes around the cut point
  size_t cutAt;        // where in `around` the cut point falls
  size_t keptFrom;     // where in `around` the kept part begins
  int startFromBlank = 0;
  std::string ending = "";  // the file's last bytes, after padding lines
  int64_t size = 1600;
  int32_t limitKB = 1;
};

// A file of `c.size` bytes whose cut point falls on around[cutAt]: filler
// lines, `around`, padding lines, `ending`. The filler and padding lines end
// in `lineEnd` (the last byte of it alone where only one byte is left).
std::string FileFor(const PlaceCase& c, int64_t cutPoint, std::string& tail,
                    const std::string& lineEnd = "\r\n") {
  // Makes one line of exactly n bytes, its end included. Where n is no longer than the line end,
  // only the last n bytes of that end are given: for CR LF, 1 gives a bare LF and 0 gives nothing.
  auto lines = [&lineEnd](size_t n, char fill) {
    if (n <= lineEnd.size()) return lineEnd.substr(lineEnd.size() - n);
    return std::string(n - lineEnd.size(), fill) + lineEnd;
  };
  // Puts around[cutAt] exactly on the cut point: with a size of 1600 and a limit of 1 KB the cut
  // point is 890, so cutAt 3 gives 887 bytes of filler.
  const size_t head = static_cast<size_t>(cutPoint) - c.cutAt;
  // The subtraction is unsigned, so a case must leave room: filler, `around` and `ending` together
  // may not exceed the size, else the value wraps to a huge one. Exactly 0 is fine and is used by
  // the cases that run to the file's end.
  const size_t pad = static_cast<size_t>(c.size) - head - c.around.size() - c.ending.size();
  tail = c.around.substr(c.keptFrom) + lines(pad, 'p') + c.ending;
  return lines(head, 'f') + c.around + lines(pad, 'p') + c.ending;
}

// The line the cut point falls in is read as partial and dropped, even when the cut falls on its
// first character. A read takes at most 1023 characters, so a longer line is dropped only that far
// and the rest of it is kept. Under startFromBlank the kept part moves on behind an empty line,
// but falls back to the ordinary place when none is found with something after it.
TEST_F(CutterTest, KeptPartBeginsWhereTheLinesSay) {
  const std::string L(1023, 'L');
  std::string emptyLines;
  // 355 empty lines of 2 bytes are 710 bytes, the kept size for 1600 bytes at 1 KB, so from the
  // cut point to the end the file holds empty lines and nothing else.
  for (int i = 0; i < 355; ++i) emptyLines += "\r\n";
  const std::vector<PlaceCase> cases = {
      {.name = "first character of a line",
       .around = "x\r\ndropped\r\nkept\r\n",
       .cutAt = 3,
       .keptFrom = 12},
      {.name = "inside a line", .around = "some text\r\nkept\r\n", .cutAt = 4, .keptFrom = 11},
      {.name = "on the CR of a line end", .around = "abc\r\nnext\r\n", .cutAt = 3, .keptFrom = 5},
      {.name = "on the LF of a line end", .around = "abc\r\nnext\r\n", .cutAt = 4, .keptFrom = 5},
      {.name = "bare LF lines", .around = "abc\ndef\nghi\n", .cutAt = 1, .keptFrom = 4},
      {.name = "no line end within 1023 characters",
       .around = "\r\n" + std::string(1500, 'L') + "\r\nrest\r\n",
       .cutAt = 2,
       .keptFrom = 2 + 1023,
       .size = 4000,
       .limitKB = 2},
      {.name = "partial line runs to the end",
       .around = "\r\n" + std::string(710, 'x'),
       .cutAt = 2,
       .keptFrom = 712},
      {.name = "final Ctrl-Z is not copied",
       .around = "ab\r\nkept\r\n",
       .cutAt = 0,
       .keptFrom = 4,
       .ending = "last\r\n\x1a"},
      {.name = "lone CR is copied", .around = "ab\r\nk\re\rpt\r\n", .cutAt = 0, .keptFrom = 4},
      {.name = "blank: empty line further on",
       .around = "ab\r\nxx\r\n\r\nkeep\r\n",
       .cutAt = 0,
       .keptFrom = 10,
       .startFromBlank = 1},
      {.name = "blank: the line after it is empty too",
       .around = "ab\r\n\r\n\r\nkeep\r\n",
       .cutAt = 0,
       .keptFrom = 6,
       .startFromBlank = 1},
      {.name = "blank: empty partial, two empty lines, text",
       .around = "x\r\n\r\n\r\ntext\r\n",
       .cutAt = 1,
       .keptFrom = 7,
       .startFromBlank = 1},
      {.name = "blank: empty partial, then text",
       .around = "ab\r\ntext\r\n",
       .cutAt = 3,
       .keptFrom = 4,
       .startFromBlank = 1},
      {.name = "blank: only empty lines follow",
       .around = "x" + emptyLines,
       .cutAt = 1,
       .keptFrom = 3,
       .startFromBlank = 1},
      {.name = "blank: no empty line before the end",
       .around = "ab\r\ncd\r\nef\r\n",
       .cutAt = 0,
       .keptFrom = 4,
       .startFromBlank = 1},
      {.name = "blank: the only empty line is the last",
       .around = "ab\r\ncd\r\n",
       .cutAt = 0,
       .keptFrom = 4,
       .startFromBlank = 1,
       .ending = "\r\n"},
      {.name = "blank: a 1023-character line ends in an empty piece",
       .around = "ab\r\n" + L + "\r\nnext\r\n",
       .cutAt = 0,
       .keptFrom = 4 + 1023 + 2,
       .startFromBlank = 1,
       .size = 4000,
       .limitKB = 2},
  };

  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    options.startFromBlank = c.startFromBlank != 0;
    cutter::CutCount = 0;
    const int64_t limit = int64_t{c.limitKB} * 1024;
    // For 1600 bytes and 1 KB the kept size goes 1066, 710, so the cut point is 1600 - 710 = 890.
    // For 4000 bytes and 2 KB it goes 2666, 1776, so it is 2224, which leaves room for lines of
    // more than 1023 characters.
    const int64_t cutPoint = c.size - cutter::KeepSizeFor(c.size, limit);
    std::string tail;
    const std::string raw = FileFor(c, cutPoint, tail);
    ASSERT_EQ(raw.size(), static_cast<size_t>(c.size));
    WriteFile("a.log", raw);
    Cut("a.log", c.limitKB);
    const auto cut = ReadFile("a.log");
    // Without KeepLineEnds the kept part is read and written as text, so the expected tail goes
    // through the same conversion; bare LF lines and the final Ctrl-Z do not come out as they went
    // in.
    EXPECT_EQ(cut, Notice(cut) + Recopied(tail));
    EXPECT_EQ(cutter::CutCount, 1);
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
}

// With KeepLineEnds the kept part is found by the same rules and copied as
// it is stored; the notice and its empty line end like the partial line.
TEST_F(CutterTest, KeepLineEndsCopiesTheKeptPartAsItIsStored) {
  // Keeps the file's general line end apart from the one expected on the notice, because the
  // notice goes by the partial line alone: in a file of LF lines, a partial line ending in CR LF
  // gives a CR LF notice.
  struct KeepCase {
    const char* lines;      // the line end of the filler and padding lines
    const char* noticeEnd;  // the notice's and its empty line's
    PlaceCase place;
  };
  const std::string L(1023, 'L');
  std::string loneCrs;
  // 1500 bytes without a single LF. A lone CR ends no line, so the partial line runs to its bound
  // of 1023 characters; as it then has no line end, the notice gets CR LF.
  for (int i = 0; i < 500; ++i) loneCrs += "xy\r";
  const std::vector<KeepCase> cases = {
      {"\n", "\n", {"LF: inside a line", "some text\nkept\n", 4, 10}},
      {"\n", "\n", {"LF: first character of a line", "x\ndropped\nkept\n", 2, 10}},
      {"\n", "\n", {"LF: on the LF of a line end", "abc\nnext\n", 3, 4}},
      {"\r\n", "\r\n", {"CR LF: inside a line", "some text\r\nkept\r\n", 4, 11}},
      {"\r\n", "\r\n", {"CR LF: on the CR of a line end", "abc\r\nnext\r\n", 3, 5}},
      {"\r\n", "\r\n", {"CR LF: on the LF of a line end", "abc\r\nnext\r\n", 4, 5}},
      {"\r\n", "\n", {"mixed: a bare LF partial line", "abc\nkept\r\nmore\n", 1, 4}},
      {"\n", "\r\n", {"mixed: a CR LF partial line", "abc\r\nkept\nx\r\n", 1, 5}},
      {"\r",
       "\r\n",
       {"lone CRs: no line end in 1023 characters", loneCrs, 0, 1023, 0, "", 4000, 2}},
      {"\n", "\n", {"LF: a lone CR is copied", "ab\nk\re\rpt\n", 0, 3}},
      {"\n", "\n", {"LF, blank: empty line further on", "ab\nxx\n\nkeep\n", 0, 7, 1}},
      {"\n", "\n", {"LF, blank: empty partial, then text", "x\n\n\nte\r\nxt\n", 1, 4, 1}},
      {"\r\n", "\r\n", {"CR LF, blank: cut on the LF, then text", "ab\r\n\r\nkeep\r\n", 3, 6, 1}},
      {"\n",
       "\r\n",
       {"LF: a 1023-character partial line", "ab\n" + L + "\nnext\n", 3, 3 + 1023, 0, "", 4000, 2}},
      {"\n",
       "\n",
       {"LF, blank: a 1023-character line ends in an empty piece", "ab\n" + L + "\nnext\n", 0,
        3 + 1023 + 1, 1, "", 4000, 2}},
      {"\n", "\n", {"LF: final Ctrl-Z is not copied", "ab\nkept\n", 0, 3, 0, "last\n\x1a"}},
      {"\n", "\r\n", {"LF: partial line runs to the end", "\n" + std::string(710, 'x'), 1, 711}},
  };
  options.keepLineEnds = true;
  for (const KeepCase& k : cases) {
    const PlaceCase& c = k.place;
    SCOPED_TRACE(c.name);
    options.startFromBlank = c.startFromBlank != 0;
    const int64_t cutPoint = c.size - cutter::KeepSizeFor(c.size, int64_t{c.limitKB} * 1024);
    std::string tail;
    const std::string raw = FileFor(c, cutPoint, tail, k.lines);
    ASSERT_EQ(raw.size(), static_cast<size_t>(c.size));
    WriteFile("a.log", raw);
    // Captures this pass alone, so the whole text can be compared for equality instead of being
    // searched for in the output of all passes.
    testutil::ConsoleCapture fresh;
    Cut("a.log", c.limitKB);
    // The final Ctrl-Z is the one byte that is not copied even here. FileFor leaves it in the
    // tail, so it is taken off before the sizes and bytes are compared.
    if (!tail.empty() && tail.back() == '\x1a') tail.pop_back();
    const std::optional<std::string> cut = ReadFile("a.log");
    const std::string expected = Notice(cut, k.noticeEnd) + tail;
    EXPECT_EQ(cut, expected);
    EXPECT_EQ(fresh.Text(), CuttingLine("a.log", int64_t{c.limitKB} * 1024, c.size) +
                                "New File Size - " + std::to_string(expected.size()) + "\r\n");
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
}

// A limit of 0 or less hands over to the default size, and a default of 0 or less means no cut at
// all. The large limit is 4194305 * 1024 = 4294968320 bytes, which is 2^32 + 1024; held in 32 bits
// it would become 1024 and the file of 5000 bytes would be cut.
TEST_F(CutterTest, FilesItLeavesAlone) {
  struct Case {
    const char* name;
    int64_t size;
    int32_t limitKB;
    int32_t defaultSize;
  };
  const std::vector<Case> cases = {
      {.name = "size equals the limit", .size = 1024, .limitKB = 1, .defaultSize = 50},
      {.name = "within the default size", .size = 2000, .limitKB = 0, .defaultSize = 2},
      {.name = "default size 0 and no limit", .size = 100000, .limitKB = 0, .defaultSize = 0},
      {.name = "negative default size", .size = 100000, .limitKB = -3, .defaultSize = -5},
      {.name = "a limit of 2^22 + 1 KB is over 4 GiB, not 1 KB",
       .size = 5000,
       .limitKB = 4194305,
       .defaultSize = 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.defaultSizeKB = c.defaultSize;
    const std::string raw = testutil::NumberedLines(static_cast<int>(c.size / 10), 10);
    WriteFile("a.log", raw);
    Cut("a.log", c.limitKB);
    EXPECT_TRUE(testutil::Holds(ReadFile("a.log"), raw));
  }
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(cutter::CutCount, 0);
  EXPECT_TRUE(gHookCalls.empty());
}

TEST_F(CutterTest, NoLimitMeansTheDefaultSize) {
  options.defaultSizeKB = 1;
  WriteFile("a.log", testutil::NumberedLines(300, 10));
  Cut("a.log", 0);
  EXPECT_EQ(console.Text().substr(0, CuttingLine("a.log", 1024, 3000).size()),
            CuttingLine("a.log", 1024, 3000));
  EXPECT_EQ(cutter::CutCount, 1);
}

// A file that cannot be opened gets its console line but no hook call, as its row in kOutcomes
// says. The path is shown as it was written, with its backslashes.
TEST_F(CutterTest, MissingFileIsReported) {
  options.defaultSizeKB = 0;  // reported even when nothing could be kept
  Cut("missing.log", 0);
  Cut("no\\such\\dir.log", 1);
  EXPECT_EQ(console.Text(),
            "Error Can't Open \"missing.log\"\r\nError Can't Open \"no\\such\\dir.log\"\r\n");
  EXPECT_TRUE(gHookCalls.empty());
}

TEST_F(CutterTest, TemporaryFileThatCannotBeCreated) {
  const std::string raw = testutil::NumberedLines(300, 10);
  WriteFile("a.log", raw);
  // The given temporary path is used as it stands, so its missing directory makes the creation
  // fail. The second attempt fails for another reason: its directory exists, but the name is taken
  // by a directory, which is why that one is made only now.
  cutter::CutFile("a.log", "nodir/" + kTemp, 1, options);
  std::filesystem::create_directory(kTemp);  // a directory where the file would go
  Cut("a.log", 1);
  EXPECT_EQ(console.Text(),
            "Error Can't Open \"nodir/" + kTemp + "\"\r\nError Can't Open \"" + kTemp + "\"\r\n");
  // TempFileFailed is given the bare temporary path, where the Failure hook would get the words of
  // the console line.
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"temp nodir/" + kTemp, "temp " + kTemp}));
  EXPECT_EQ(ReadFile("a.log"), raw);
  EXPECT_EQ(cutter::CutCount, 0);
}

TEST_F(CutterTest, LeftoverTemporaryFileIsReused) {
  // The leftover is longer than the whole result of the cut, so if it were written over without
  // being removed or emptied first, its old bytes would show behind the kept lines.
  WriteFile(kTemp, std::string(5000, 'j'));
  const std::string raw = testutil::NumberedLines(300, 10);
  WriteFile("a.log", raw);
  Cut("a.log", 1);
  const auto cut = ReadFile("a.log");
  EXPECT_EQ(cut, Notice(cut) + raw.substr(raw.find('\n', 3000 - 888) + 1));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
}

TEST_F(CutterTest, FileThatIsItsOwnTemporaryFileIsNotTouched) {
  const std::string raw = testutil::NumberedLines(300, 10);
  std::filesystem::create_directory("sub");
  WriteFile(kTemp, raw);
  WriteFile("sub/" + kTemp, raw);
  WriteFile("linked.log", raw);
  Cut(kTemp, 1);
  Cut("sub\\" + kTemp, 1);
  // The name must be free before the link is made, since creating a hard link over an existing
  // entry throws. After that, "linked.log" and the temporary name are one file, which only its
  // identity shows, not its path; it is reported as the temporary file and not as a file with two
  // links.
  std::filesystem::remove(kTemp);
  std::filesystem::create_hard_link("linked.log", kTemp);
  Cut("linked.log", 1);
  Cut("linked.log", 100);  // within its limit: no word about it
  const std::string words = "\",It Is The TEMP File!";
  EXPECT_EQ(console.Text(), "Error Can't Cut \"" + kTemp + words + "\r\nError Can't Cut \"sub\\" +
                                kTemp + words + "\r\nError Can't Cut \"linked.log" + words +
                                "\r\n");
  EXPECT_EQ(gHookCalls.size(), 3u);
  EXPECT_EQ(gHookCalls[2], "failure Error Can't Cut \"linked.log" + words);
  EXPECT_EQ(ReadFile(kTemp), raw);
  EXPECT_EQ(ReadFile("sub/" + kTemp), raw);
  EXPECT_EQ(ReadFile("linked.log"), raw);
  EXPECT_EQ(cutter::CutCount, 0);
}

// The hooks come at their points: the cutting hook before its console line,
// the new-size hook once the copy is complete and closed on disk.
TEST_F(CutterTest, HooksSeeTheCutAtTheirPoints) {
  // A static variable can be used in a lambda without being captured, and a lambda without
  // captures is needed for the hooks' function pointers.
  static testutil::ConsoleCapture* capture;
  capture = &console;
  options.hooks = {nullptr,
                   [](const std::string&, int64_t, int64_t) {
                     gHookCalls.push_back("console at cutting: " + capture->Text());
                   },
                   [](int64_t size) {
                     gHookCalls.push_back("console at new size: " + capture->Text());
                     const auto stored = ReadFile(kTemp);
                     gHookCalls.push_back("temp holds " +
                                          std::to_string(stored ? stored->size() : 0) + " of " +
                                          std::to_string(size));
                   },
                   nullptr};
  WriteFile("a.log", testutil::NumberedLines(300, 10));
  // The copy under its name from the start, so that the hook can read it.
  os::SysTable().openat = [](int dirfd, const char* name, int flags, mode_t mode) {
    // O_TMPFILE contains the O_DIRECTORY bit, so testing for any common bit would also refuse the
    // plain opens of the directory. EOPNOTSUPP is what a file system without unnamed files
    // answers, and the copy is then created under its name.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::openat(dirfd, name, flags, mode);
  };
  Cut("a.log", 1);
  ASSERT_EQ(gHookCalls.size(), 3u);
  // Nothing is on the console yet, so the hook ran before the Cutting line; the next check shows
  // that line present but New File Size still absent.
  EXPECT_EQ(gHookCalls[0], "console at cutting: ");
  EXPECT_EQ(gHookCalls[1], "console at new size: " + CuttingLine("a.log", 1024, 3000));
  const std::string size = std::to_string(ReadFile("a.log")->size());
  // The size read through the name during the hook equals the final one, so no byte of the copy
  // was still waiting in a buffer at that point.
  EXPECT_EQ(gHookCalls[2], "temp holds " + size + " of " + size);
}

TEST_F(CutterTest, FilesOver4GiBAreMeasuredInFull) {
  const int64_t sparse = int64_t{5} << 30;
  const std::string lines = testutil::NumberedLines(20000, 100);  // about 2 MB
  {
    const int fd = open("big.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing at an offset of 5 GiB leaves a hole before the lines, so the file measures over 4
    // GiB while only the 2 MB of lines take up disk space.
    ASSERT_EQ(pwrite(fd, lines.data(), lines.size(), sparse), static_cast<ssize_t>(lines.size()));
    close(fd);
  }
  const int64_t size = sparse + static_cast<int64_t>(lines.size());
  Cut("big.log", 1024);
  // The cut point counted from the start of the lines instead of the start of the file. At most
  // 1048576 of their 2000000 bytes are kept, so it lies past the hole, as the assertion below
  // confirms.
  const int64_t cutPoint = size - cutter::KeepSizeFor(size, int64_t{1024} * 1024) - sparse;
  ASSERT_GT(cutPoint, 0);
  const auto cut = ReadFile("big.log");
  const std::string expected =
      Notice(cut) + lines.substr(lines.find('\n', static_cast<size_t>(cutPoint)) + 1);
  EXPECT_EQ(cut, expected);
  EXPECT_EQ(console.Text(), CuttingLine("big.log", 1048576, size) + "New File Size - " +
                                std::to_string(expected.size()) + "\r\n");
}

// A failure anywhere in the copy leaves the file as it was and no temporary
// file behind, and the file is not counted.
class CutterFailureTest : public CutterTest {
 protected:
  void SetUp() override {
    CutterTest::SetUp();
    raw = testutil::NumberedLines(80000, 100);  // 8 MB: several blocks of the streams
    WriteFile("a.log", raw);
  }
  void ExpectUntouched() {
    EXPECT_TRUE(testutil::Holds(ReadFile("a.log"), raw));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
    EXPECT_EQ(cutter::CutCount, 0);
  }
  std::string raw;
  // The limit is 6000 * 1024 = 6144000 bytes. One step from 8000000 gives 5333332, so more than 5
  // MB are copied, enough for several reads and writes.
  const std::string cutting = CuttingLine("a.log", 6144000, 8000000);
};

TEST_F(CutterFailureTest, EveryWriteOfTheCopyInTurn) {
  const long before = os::CallCount(os::Call::Write);
  Cut("a.log", 6000);
  // A cut without a fault gives the number of writes to go through. The count holds for the later
  // passes because each one starts again from the same bytes and the same limit.
  const long writes = os::CallCount(os::Call::Write) - before;
  ASSERT_GE(writes, 4);
  const std::string tempFailure = "Error Can't Write \"" + kTemp + "\",Please Check Disk!";
  for (long n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    gHookCalls.clear();
    testutil::ConsoleCapture fresh;
    // Set right before the cut, so that n counts the writes of the cut and not those made while
    // the file was being restored.
    os::FailNthCall(os::Call::Write, n, ENOSPC);
    Cut("a.log", 6000);
    // Even a fault in the first write comes after the Cutting line, because the kept part is found
    // before anything is written to the copy. New File Size must not appear, since the copy never
    // became complete.
    EXPECT_EQ(fresh.Text(), cutting + tempFailure + "\r\n");
    EXPECT_EQ(gHookCalls.back(), "failure " + tempFailure);
    ExpectUntouched();
  }
}

TEST_F(CutterFailureTest, EveryReadAfterTheCutPointInTurn) {
  const long before = os::CallCount(os::Call::Read);
  Cut("a.log", 6000);
  const long reads = os::CallCount(os::Call::Read) - before;
  ASSERT_GE(reads, 4);
  const std::string readFailure = "Error Can't Read \"a.log\",Please Check Disk!\r\n";
  for (long n = 1; n < reads; ++n) {  // the last read only finds the end
    SCOPED_TRACE(n);
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    testutil::ConsoleCapture fresh;
    os::FailNthCall(os::Call::Read, n, EIO);
    Cut("a.log", 6000);
    // The first read looks for the start of the kept part, and the Cutting line is printed only
    // once that is found; a fault there leaves the read error as the only line.
    EXPECT_EQ(fresh.Text(), (n == 1 ? "" : cutting) + readFailure);
    ExpectUntouched();
  }
}

// One system call of the cut fails: the file stays as it was, no temporary
// file is left, it is not counted, and the console, the hook and the
// result say what failed, with the call's errno.
TEST_F(CutterTest, OneFailedCallLeavesTheFileAsItWas) {
  enum class Hook : uint8_t { None, Failure, Temp };
  // `announced` and `written` say how far the cut came before the call failed, and thus which of
  // its usual lines stand before the message.
  struct Case {
    std::string message;  // the console line, without its line end
    os::Call call;
    os::CallFilter which = {};  // every call of the kind when empty
    int err;
    cutter::Outcome outcome;
    bool announced = false;  // the Cutting line came before it
    bool written = false;    // and the New File Size line
    Hook hook = Hook::Failure;
  };
  using cutter::Outcome;
  using os::Call;
  const std::string temp = kTemp;
  const std::string cantOpen = "Error Can't Open \"a.log\"";
  const std::string cantWrite = "Error Can't Write \"" + temp + "\",Please Check Disk!";
  const std::string cantKeepOwner = "Error Can't Cut \"a.log\",Can't Keep Its Owner!";
  const std::string cantOpenTemp = "Error Can't Open \"" + temp + "\"";
  // The cases run roughly in the order of the cut's steps. An empty `which` hits the first call of
  // its kind, so for openat that is the directory; the later open that creates the temporary file
  // has to be picked out by a filter.
  const Case cases[] = {
      // the directory, the look at the file, the look after its open
      {.message = cantOpen,
       .call = Call::Openat,
       .err = EACCES,
       .outcome = Outcome::CannotOpen,
       .hook = Hook::None},
      {.message = cantOpen,
       .call = Call::Fstatat,
       .err = EIO,
       .outcome = Outcome::CannotOpen,
       .hook = Hook::None},
      {.message = cantOpen,
       .call = Call::Fstat,
       .err = EIO,
       .outcome = Outcome::CannotOpen,
       .hook = Hook::None},
      {.message = "Error Can't Read \"a.log\",Please Check Disk!",
       .call = Call::Lseek,
       .err = EIO,
       .outcome = Outcome::ReadFailed},
      {.message = "Error Can't Cut \"a.log\",Can't Lock Its Folder!",
       .call = Call::Flock,
       .err = ENOLCK,
       .outcome = Outcome::CannotLock},
      // removing a leftover temporary file, creating the new one
      {.message = cantOpenTemp,
       .call = Call::Unlinkat,
       .err = EACCES,
       .outcome = Outcome::CannotCreateTemp,
       .hook = Hook::Temp},
      {.message = cantOpenTemp,
       .call = Call::Openat,
       .which = os::Creating(kTemp),
       .err = ENOSPC,
       .outcome = Outcome::CannotCreateTemp,
       .hook = Hook::Temp},
      {.message = cantKeepOwner,
       .call = Call::Fchown,
       .err = EPERM,
       .outcome = Outcome::CannotKeepOwner},
      {.message = cantKeepOwner,
       .call = Call::Fchmod,
       .err = EPERM,
       .outcome = Outcome::CannotKeepOwner},
      // writeback on the way, the final sync, the close of the copy
      {.message = cantWrite,
       .call = Call::SyncFileRange,
       .err = EIO,
       .outcome = Outcome::WriteFailed,
       .announced = true},
      {.message = cantWrite,
       .call = Call::Fsync,
       .err = EIO,
       .outcome = Outcome::WriteFailed,
       .announced = true},
      {.message = cantWrite,
       .call = Call::Close,
       .err = EIO,
       .outcome = Outcome::WriteFailed,
       .announced = true},
      {.message = "Error Can't Replace \"a.log\",Please Check Disk!",
       .call = Call::Renameat,
       .err = EACCES,
       .outcome = Outcome::ReplaceFailed,
       .announced = true,
       .written = true},
  };
  // Large enough that the copy starts writeback on its way.
  const std::string raw = testutil::NumberedLines(130000, 100);
  // 13000000 shrinks in one step to 8666666, which is within 9000 * 1024 = 9216000, so the cut
  // point is 4333334.
  const std::string kept = raw.substr(raw.find('\n', 13000000 - 8666666) + 1);
  // Only the length of the notice matters here, and the date has a fixed width, so it can be
  // worked out before any cut has been made.
  const std::string written = "New File Size - " +
                              std::to_string(NoticeOf(std::nullopt, since).size() + kept.size()) +
                              "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " from " + os::CallName(c.call));
    WriteFile("a.log", raw);
    cutter::CutCount = 0;
    gHookCalls.clear();
    testutil::ConsoleCapture fresh;
    os::FailNthCall(c.call, 1, c.err, c.which);
    const cutter::CutResult result = Cut("a.log", 9000);
    EXPECT_EQ(fresh.Text(), (c.announced ? CuttingLine("a.log", 9216000, 13000000) : "") +
                                (c.written ? written : "") + c.message + "\r\n");
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.err);
    // A failed call is explained by its errno text; the row's own reason is for outcomes in which
    // no call failed.
    EXPECT_EQ(cutter::ReasonOf(result), std::strerror(c.err));
    const std::string lastHook = gHookCalls.empty() ? "none" : gHookCalls.back();
    switch (c.hook) {
      case Hook::None:
        EXPECT_EQ(lastHook, "none");
        break;
      case Hook::Failure:
        EXPECT_EQ(lastHook, "failure " + c.message);
        break;
      case Hook::Temp:
        EXPECT_EQ(lastHook, "temp " + temp);
        break;
    }
    EXPECT_TRUE(testutil::Holds(ReadFile("a.log"), raw));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.log"});
    EXPECT_EQ(cutter::CutCount, 0);
    os::ResetSys();
  }
}

// A real full disk: a small tmpfs, filled to many levels of free space, from
// none to more than the cut needs. At every level the file is either
// unchanged, with the message naming the temporary file, or correctly cut;
// never partial, and no temporary file is left. Needs the right to mount.
TEST_F(CutterTest, FullDiskAtEveryLevelLeavesTheFileWholeOrCut) {
  std::filesystem::create_directory("disk");
  if (geteuid() != 0 || mount("tmpfs", "disk", "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  // Its destructor runs on every way out, also when an ASSERT returns early. MNT_DETACH takes the
  // mount off the tree at once even if something in it is still in use, so it does not stay in the
  // test directory.
  struct Unmount {
    ~Unmount() { umount2("disk", MNT_DETACH); }
  } unmount;
  const std::string raw = testutil::NumberedLines(3000, 100);  // 300 KB
  // The limit of 200 KB is 204800 bytes, and 300000 shrinks in one step to 200000. The cut point
  // 100000 is the first byte of a line, which is dropped as partial all the same, so 199900 bytes
  // are kept.
  const std::string kept = raw.substr(raw.find('\n', 300000 - 200000) + 1);
  const std::string failed = CuttingLine("disk/a.log", 204800, 300000) +
                             "Error Can't Write \"disk/" + kTemp + "\",Please Check Disk!\r\n";
  int whole = 0, done = 0;
  // 31 levels, from 0 to 240 KB in steps of 8 KB. The copy needs a little over 195 KB for the kept
  // lines and the notice, so the lower levels fail and the upper ones succeed.
  for (off_t left = 0; left <= off_t{240} * 1024; left += off_t{8} * 1024) {
    SCOPED_TRACE(left);
    // The filler of the last level goes first, so that the full file of 300000 bytes fits again
    // and the free space is measured without it.
    std::filesystem::remove("disk/fill");
    WriteFile("disk/a.log", raw);
    struct statvfs fs;
    ASSERT_EQ(statvfs("disk", &fs), 0);
    const off_t free = static_cast<off_t>(fs.f_bavail) * static_cast<off_t>(fs.f_frsize);
    const int fd = open("disk/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // posix_fallocate refuses a length of 0. It takes real space, where merely extending the
    // filler would leave a hole and the disk as free as before.
    if (free > left) {
      ASSERT_EQ(posix_fallocate(fd, 0, free - left), 0);
    }
    close(fd);
    cutter::CutCount = 0;
    testutil::ConsoleCapture fresh;
    Cut("disk/a.log", 200);
    // A missing file reads as an empty text, which is neither the old content nor a correct cut,
    // so it lands in the second branch and fails there.
    const std::string now = ReadFile("disk/a.log").value_or("");
    if (now == raw) {
      ++whole;
      EXPECT_EQ(fresh.Text(), failed);
      EXPECT_EQ(cutter::CutCount, 0);
    } else {
      ++done;
      EXPECT_EQ(now, Notice(now) + kept);
      EXPECT_EQ(cutter::CutCount, 1);
    }
    EXPECT_EQ(ListDir("disk"), (std::vector<std::string>{"a.log", "fill"}));
  }
  // Without these bounds the loop would also pass if every level ended the same way, for instance
  // if the filler had no effect.
  EXPECT_GT(whole, 10);  // the levels cover both outcomes
  EXPECT_GT(done, 2);
  std::printf("full disk: %d levels of free space, %d left the file whole, %d cut it\n",
              whole + done, whole, done);
}

}  // namespace

namespace {

// A copy that CutOptions::abandon gives up ends as Abandoned, shows nothing
// after its Cutting line, leaves the file as it was and no temporary file.
TEST_F(CutterTest, AnAbandonedCopyLeavesTheFileAsItWas) {
  const std::string before = testutil::NumberedLines(20000, 100);
  WriteFile("a.log", before);
  options.abandon = [] { return true; };
  const cutter::CutResult result = Cut("a.log", 64);
  EXPECT_EQ(result.outcome, cutter::Outcome::Abandoned);
  EXPECT_TRUE(testutil::Holds(ReadFile("a.log"), before));
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a.log"});
  EXPECT_EQ(console.Text(),
            CuttingLine("a.log", int64_t{64} * 1024, static_cast<int64_t>(before.size())));
  EXPECT_EQ(cutter::CutCount, 0);
}

// One process cuts the same file by copy again and again, as a watch does
// (cutter/inplace_test.cpp does the same in place). Every cut is made, and
// the open descriptors and streams are the same after the last as after the
// first few; nothing of one cut is carried into the next.
TEST_F(CutterTest, OneProcessCutsAFileAgainAndAgainKeepingNothing) {
  constexpr int kCuts = 200;
  const std::string lines = testutil::NumberedLines(40, 50);
  size_t descriptors = 0, streams = 0;
  for (int i = 1; i <= kCuts; ++i) {
    WriteFile("a.log", lines);
    const cutter::CutResult result = Cut("a.log", 1);
    ASSERT_EQ(result.outcome, cutter::Outcome::Cut) << i;
    if (i == 10) {
      descriptors = testutil::OpenDescriptors();
      streams = textio::OpenStreamCount();
    }
  }
  EXPECT_EQ(cutter::CutCount, kCuts);
  EXPECT_EQ(testutil::OpenDescriptors(), descriptors);
  EXPECT_EQ(textio::OpenStreamCount(), streams);
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a.log"});
}

}  // namespace
