/*
 * Checks how the text of Prunetal.CFG becomes a list of Cut entries and a set of global settings,
 * and what is told about doubtful lines, includes that cannot be read and failures. Most tests
 * write the file into a temporary working directory, run the reader and compare the list, the
 * globals and the captured output with exact expectations. The reader keeps its results in
 * globals, so a test that loops over a table resets them for each row. Reporters and planted
 * failures go in after that reset and before the read. The small word and number helpers are
 * tested directly on strings.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os/calls.h"
#include "tests/guard.h"
#include "tests/testutil.h"
#include "textio/textstream.h"

namespace {

using Entries = std::vector<std::pair<std::string, int64_t>>;

// Follows the Next links from First and copies path and size into plain values, so a test can
// compare the whole list, order and duplicates included, in one step. An empty list gives an empty
// vector. The settings each entry carries are not copied; the test that needs them walks the list
// itself.
Entries ListedEntries() {
  Entries entries;
  for (const config::CutEntry* e = config::CutList.First; e != nullptr; e = e->Next) {
    entries.emplace_back(e->Path, e->MaxSizeKB);
  }
  return entries;
}

class ConfigTest : public testutil::Guarded {
 protected:
  // Returns what ReadConfig returns: 1 when the file was read, 0 when it was missing, refused or
  // memory ran out. The reader is given no path and finds the file by name in the working
  // directory, so this works only while inDir is in force.
  int Read(const std::string& content) {
    testutil::WriteFile(dir / "Prunetal.CFG", content);
    return config::ReadConfig();
  }
  testutil::TempDir dir;
  // Must stay declared after dir: members are built in order of declaration and this one takes its
  // path from dir. They are destroyed in reverse, so this one goes before the directory object
  // does.
  testutil::ScopedChdir inDir{dir.path()};
  testutil::ConsoleCapture console;
};

// One row: a configuration text and the state expected after reading it. The defaults are the
// values of a freshly reset configuration, so a row names only what differs. Rows are filled by
// position, so a row that expects inPlace 1 has to spell out every field before it ("", 0, 50, 0,
// 0, 1).
struct Case {
  const char* name;
  std::string content;
  // The size is in KB. A Cut line without a size is listed with 0, the same as one whose size
  // reads as 0.
  Entries entries;
  std::string logFile = "";
  int64_t logSize = 0;
  int64_t defaultSize = 50;
  int startFromBlank = 0;
  int keepLineEnds = 0;
  int inPlace = 0;
};

TEST_F(ConfigTest, LinesAreReadLeniently) {
  // 259 bytes in all. The Cut that follows on the same line is found only if the first piece ends
  // right after the comment or within the two spaces behind it. A shorter piece would make the
  // next one start with "c", which is no keyword.
  const std::string longComment = "%" + std::string(258, 'c');
  // Sizes without a unit wrap in 32 bits: 4294967297 is 2^32 + 1 and reads as 1, while 2147483648
  // becomes INT32_MIN. A unit multiplies, so "100 MB" is 100 * 1024 = 102400 KB. In "Cut:a.log 10"
  // the first word is the whole "Cut:a.log", which makes "10" the path and leaves no size. The
  // length 22 in the NUL row keeps the embedded NUL in the string and leaves off the final line
  // end.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"comments and blank lines", "% one\r\n  ; two\r\n\r\n \t \r\n;Cut a 1\r\n", {}},
      {"comment mark only first",
       "Cut a.log 100 ; old\nCut b.log ; old\n",
       {{"a.log", 100}, {"b.log", 0}}},
      {"keywords in any case",
       "LOG l.log 5\ncut a 1\nCUT b 2\ndefaultsize 7\nSTARTFROMBLANK\n",
       {{"a", 1}, {"b", 2}},
       "l.log",
       5,
       7,
       1},
      {"keywords by their first letters",
       "Logging x.log 3\nCutFile a.log 10\nStartFromBlankAlways\n",
       {{"a.log", 10}},
       "x.log",
       3,
       50,
       1},
      {"keyword glued to its argument", "Cut:a.log 10\nDefaultSize=20\n", {{"10", 0}}, "", 0, 0},
      {"sizes",
       "Cut a 100KB\nCut b KB100\nCut c +5\nCut d -5\nCut e\n",
       {{"a", 100}, {"b", 0}, {"c", 5}, {"d", -5}, {"e", 0}}},
      {"sizes wrap in 32 bits",
       "Cut a 4294967297\nCut b 2147483648\nCut c -2147483649\n",
       {{"a", 1}, {"b", INT32_MIN}, {"c", INT32_MAX}}},
      {"only a space ends a path",
       "Cut a.log\t100\nCut My Logs\\a.log 100\n",
       {{"a.log\t100", 100}, {"My", 0}}},
      {"runs of blanks",
       "Cut \t  a.log     12\n\t Cut a.log 13 \n",
       {{"a.log", 12}, {"a.log", 13}}},
      {"bare cut before any parse", "Cut\nCut   \n", {{"", 0}, {"", 0}}},
      {"bare cut reuses the last parse",
       "Log l.log 5\nCut\nCut a 3\nCut \t\n",
       {{"l.log", 5}, {"a", 3}, {"a", 3}},
       "l.log",
       5},
      {"bare log reuses the last parse", "Cut a 3\nLog\n", {{"a", 3}}, "a", 3},
      {"log argument is never a keyword", "Log cutter.log 100\n", {}, "cutter.log", 100},
      {"last setting wins",
       "Log a 1\nLog b 2\nDefaultSize 1\nDefaultSize 9\nStartFromBlank 0\n",
       {},
       "b",
       2,
       9,
       1},
      {"long lines come in pieces", longComment + "  Cut x.log 7\n", {{"x.log", 7}}},
      {"last line without line end", "Cut a 1\nCut b 2", {{"a", 1}, {"b", 2}}},
      {"nul ends the line",
       std::string("Cut a.log\0 100\nCut b 1\n", 22),
       {{"a.log", 0}, {"b", 1}}},
      {"high codes are word characters",
       "Cut \xe9.log 1\n\xc3ut x 1\nCut\xa0x 4\n",
       {{"\xe9.log", 1}, {"4", 0}}},
      {"same path twice", "Cut a 1\nCut a 2\n", {{"a", 1}, {"a", 2}}},
      {"unknown lines are ignored", "Hello a 1\nLo x 1\nDefault 5\nC\n", {}},
      {"a CR before the line end goes", "Cut a 5\r\r\nLog b\r\r\n", {{"a", 5}}, "b\r", 0},
      {"keep line ends, in any case and by its first letters",
       "keeplineends\nCut a 1\nKEEPLINEENDSALWAYS 0\n",
       {{"a", 1}},
       "",
       0,
       50,
       0,
       1},
      {"keep line ends needs the whole keyword", "KeepLine\nKeep\nKeepLineEnd\n", {}},
      {"in place, in any case and by its first letters",
       "inplace\nCut a 1\nINPLACEALWAYS 0\n",
       {{"a", 1}},
       "",
       0,
       50,
       0,
       0,
       1},
      {"in place needs the whole keyword; CutInPlace is a Cut line",
       "InPlac\nIn\nCutInPlace 3\n",
       {{"3", 0}}},
      {"a unit as a word of its own",
       "Cut a 1 M\nCut b 100 MB\nCut c 2 GiB\nCut d 1 X\nCut e 5 ; old\nCut f 1 M X\nCut g 1x "
       "M\nCut h -1 m\nCut i 1\tk\nDefaultSize 2 k\nLog l 3 kib\n",
       {{"a", 1024},
        {"b", 102400},
        {"c", 2097152},
        {"d", 1},
        {"e", 5},
        {"f", 1024},
        {"g", 1},
        {"h", -1024},
        {"i", 1}},
       "l",
       3,
       2},
  };
  // Each row is read twice, without and with a reporter, against the same expectations, so a lint
  // check that altered parsing would fail here.
  for (const bool lint : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lint ? ", with a lint reporter" : ""));
      // Must also forget the last parsed path and size: a bare Cut reuses them, and the row with a
      // bare Cut before any parse expects an empty path although earlier rows have parsed some.
      config::ResetConfig();
      // Telling of doubtful lines changes nothing in how they are read.
      if (lint) config::SetLintReporter([](const std::string&, long, const std::string&) {}, true);
      EXPECT_EQ(Read(c.content), 1);
      EXPECT_EQ(ListedEntries(), c.entries);
      EXPECT_EQ(config::LogFileName, c.logFile);
      EXPECT_EQ(config::LogMaxSize, c.logSize);
      EXPECT_EQ(config::DefaultSize, c.defaultSize);
      EXPECT_EQ(config::StartFromBlank, c.startFromBlank);
      EXPECT_EQ(config::KeepLineEnds, c.keepLineEnds);
      EXPECT_EQ(config::InPlace, c.inPlace);
    }
  }
  // Checked once after all rows: none of these texts, however odd, may print anything or leave a
  // stream open.
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(textio::OpenStreamCount(), 0u);
}

// At namespace scope so that the reporter lambdas can fill it without capturing anything. It
// outlives each test, so it has to be cleared before a reporter is installed.
std::vector<std::string> gDoubts;

TEST_F(ConfigTest, LinesThatLookLikeMistakesAreToldWithTheirNumbers) {
  // The doubts are written as "line: words"; the file name is put in front just before the
  // comparison. An empty list means the text must raise no doubt.
  struct LintCase {
    std::string content;
    std::vector<std::string> doubts;
  };
  const std::string longComment = "%" + std::string(258, 'c');
  const std::vector<LintCase> cases = {
      {"% c\n; c\n\n \t \nCut a.log 100 ; old\nCut b\nLog l 5\nStartFromBlank 0\n", {}},
      {"Dfault 100\n", {"1: 'Dfault' is no keyword; the line is ignored"}},
      {"Cut a 1\r\n\r\n  Hello there\r\nCut b 1Mx",
       {"3: 'Hello' is no keyword; the line is ignored", "4: size '1Mx' is read as 1 KB"}},
      {longComment + "  Dfault x\n", {"1: 'Dfault' is no keyword; the line is ignored"}},
      {"\xEF\xBB\xBF"
       "Cut a.log 1\nCut b 1\n",
       {"1: a byte-order mark before 'Cut'; the line is ignored"}},
      {"Log act.log 64k\nDefaultSize 2M\nCut a 1T\nCut b 2GiB\nCut c 10KB\nCut d 3mib\n", {}},
      {"Log act.log 64kx\n", {"1: size '64kx' is read as 64 KB"}},
      {"DefaultSize 2MiBs\n", {"1: size '2MiBs' is read as 2 KB"}},
      {"Cut a 1 M\nCut b 1KiB\nCut c 1Ki\n", {"3: size '1Ki' is read as 1 KB"}},
      {"Cut b KB100\n", {"1: size 'KB100' is read as 0 KB; the default size, 50 KB, applies"}},
      {"Cut My Logs\\a.log 100\n",
       {"1: size 'Logs\\a.log' is read as 0 KB; the default size, 50 KB, applies"}},
      // A size that reads as 0 or less names the default size that applies,
      // as the last DefaultSize line sets it.
      {"Cut a 1 M\nCut b 100 MB\nCut c 2 GiB\nLog l 64 k ; old\nCut d 5 % old\nDefaultSize 3 t\n",
       {}},
      {"Cut a 1 X\nCut b -5\nCut c 0x10\nCut d 0\nCut e 1 M X\nCut f 0 X\nLog l -1\nCut g "
       "4294967296\nCut h 9999999999 T\nCut i -0\nCut j\nCut\nDefaultSize 500K\n",
       {"1: size '1 X' is read as 1 KB; 'X' is ignored",
        "2: size '-5' is negative; the default size, 500 KB, applies",
        "3: size '0x10' is read as 0 KB; the default size, 500 KB, applies",
        "4: size '0' is read as 0 KB; the default size, 500 KB, applies",
        "5: size '1 M X' is read as 1024 KB; 'X' is ignored",
        "6: size '0 X' is read as 0 KB; 'X' is ignored; the default size, 500 KB, applies",
        "7: size '-1' is negative; the default size, 500 KB, applies",
        "8: size '4294967296' wraps around to 0 KB; the default size, 500 KB, applies",
        "9: size '9999999999 T' is too large; read as 9007199254740991 KB",
        "10: size '-0' is read as 0 KB; the default size, 500 KB, applies"}},
      {"DefaultSize 1 X\nDefaultSize -5 M\nDefaultSize 0x10\n",
       {"1: size '1 X' is read as 1 KB; 'X' is ignored",
        "2: DefaultSize -5120: Cut lines without a size never cut",
        "3: size '0x10' is read as 0 KB"}},
      {"Cut a.log\t100\n", {"1: a tab in the path 'a.log\\t100'; only a space ends a path"}},
      {"Log a.log\t1M\n", {"1: a tab in the path 'a.log\\t1M'; only a space ends a path"}},
      {"Cut \"a.log\" 1\nCut 'b.log' 1\nLog ~/act.log 1\nCut $LOGS/a 1\nCut logs/ 1\nCut a\"b "
       "1\nCut $$$-!!!.%%% 1\nCut $ 1\n",
       {"1: the path '\"a.log\"' begins with a quote; quotes are part of the name",
        "2: the path ''b.log'' begins with a quote; quotes are part of the name",
        "3: the path '~/act.log' begins with '~'; it is not expanded",
        "4: the path '$LOGS/a' begins with '$'; it is not expanded",
        "5: the path 'logs/' ends in '/'; it names no file"}},
      {"Cut a 2147483647\nCut b -2147483648\nCut c +5\nCut d -5\n",
       {"2: size '-2147483648' is negative; the default size, 50 KB, applies",
        "4: size '-5' is negative; the default size, 50 KB, applies"}},
      // A backslash is a separator, and "\t" after it no tab.
      {"Cut logs\\trace.log 1\nLog logs\\trace.log 1\n", {}},
      {"Cut a 4294967297\nCut c -2147483649\nDefaultSize 99999999999999999999\n",
       {"1: size '4294967297' wraps around to 1 KB",
        "2: size '-2147483649' wraps around to 2147483647 KB",
        "3: size '99999999999999999999' wraps around to 1661992959 KB"}},
      {"Cut a 8388607T\nCut b 8388608T\nCut c 99999999999999999999k\n",
       {"2: size '8388608T' is too large; read as 9007199254740991 KB",
        "3: size '99999999999999999999k' is too large; read as 9007199254740991 KB"}},
      // Only Prunetal.CFG is there for a pattern to match; one doubt a line.
      {"Cut *.log 1\nCut logs\\*.nope\nCut *.CFG 1\nCut x*y 1Mx\nKeepLineEnds\n",
       {"1: pattern '*.log' matches no file", "2: pattern 'logs\\*.nope' matches no file",
        "4: size '1Mx' is read as 1 KB"}},
      {"DefaultSize 0\nDefaultSize -5\nDefaultSize\nDefaultSize=20\nDefaultSize 1\n",
       {"1: DefaultSize 0: Cut lines without a size never cut",
        "2: DefaultSize -5: Cut lines without a size never cut",
        "3: DefaultSize 0: Cut lines without a size never cut",
        "4: DefaultSize 0: Cut lines without a size never cut"}},
      {"Include none\nInclude\nIncludes  \n",
       {"1: Include directory 'none' is missing; nothing is included",
        "2: Include without a directory; nothing is included",
        "3: Include without a directory; nothing is included"}},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(c.content);
    config::ResetConfig();
    // Without this, the doubts of the row before would be counted against this one.
    gDoubts.clear();
    config::SetLintReporter(
        [](const std::string& file, long line, const std::string& words) {
          std::string doubt = file;
          doubt.append(":").append(std::to_string(line)).append(": ").append(words);
          gDoubts.push_back(doubt);
        },
        true);
    EXPECT_EQ(Read(c.content), 1);
    std::vector<std::string> expected;
    for (const std::string& d : c.doubts) expected.push_back("Prunetal.CFG:" + d);
    // Compares the full list, so an extra doubt, a second one for the same line or a changed order
    // fails as much as a missing one.
    EXPECT_EQ(gDoubts, expected);
  }
  EXPECT_EQ(console.Text(), "");
}

// Call it after ResetConfig and before ReadConfig: it drops the doubts collected so far and
// installs a reporter that stores each one as "file:line: words".
void CollectDoubts() {
  gDoubts.clear();
  config::SetLintReporter([](const std::string& file, long line, const std::string& words) {
    gDoubts.push_back(file + ":" + std::to_string(line) + ": " + words);
  });
}

// An included file's settings hold for its own Cut lines, wherever they
// stand in it; Prunetal.CFG's for its own, and for those of every included
// file (nested ones too) that does not give that setting.
TEST_F(ConfigTest, AnIncludedFilesSettingsHoldForItsOwnLinesOnly) {
  std::filesystem::create_directories(dir / "snips");
  std::filesystem::create_directories(dir / "more");
  // DefaultSize and StartFromBlank stand below a1.log but must still reach it. The nested Include
  // sits between the two Cut lines, so c1.log has to land between a1.log and a2.log in the list.
  testutil::WriteFile(dir / "snips/a.CFG",
                      "Cut a1.log\nDefaultSize 10\nStartFromBlank\nInclude more\nCut a2.log 0\n");
  // Gives only InPlace, so its default size and line-end setting have to come from Prunetal.CFG.
  testutil::WriteFile(dir / "snips/b.CFG", "Cut b1.log -1\nInPlace\n");
  testutil::WriteFile(dir / "more/c.CFG", "Cut c1.log 7\n");
  CollectDoubts();
  // Its own settings follow the Include line, so they can reach the included entries only if they
  // are settled after the includes are read.
  EXPECT_EQ(Read("Cut m1.log\nInclude snips\nCut m2.log 0\nDefaultSize 500K\nKeepLineEnds\n"), 1);
  // ListedEntries leaves the settings out, so this holds them; the defaulted comparison lets whole
  // vectors be compared.
  struct Settled {
    std::string path;
    int64_t defaultSize;
    bool startFromBlank, keepLineEnds, inPlace;
    bool operator==(const Settled&) const = default;
  };
  std::vector<Settled> settled;
  for (const config::CutEntry* e = config::CutList.First; e != nullptr; e = e->Next) {
    settled.push_back({e->Path, e->Settings.DefaultSizeKB, e->Settings.StartFromBlank,
                       e->Settings.KeepLineEnds, e->Settings.InPlace});
  }
  // The order is that of the text with each include read in place, a.CFG before b.CFG. c1.log is
  // included from a.CFG but takes 500 from Prunetal.CFG, not the 10 of the file that includes it.
  // a1.log has 10 from its own file and KeepLineEnds from Prunetal.CFG.
  const std::vector<Settled> expected = {
      {"m1.log", 500, false, true, false}, {"a1.log", 10, true, true, false},
      {"c1.log", 500, false, true, false}, {"a2.log", 10, true, true, false},
      {"b1.log", 500, false, true, true},  {"m2.log", 500, false, true, false},
  };
  EXPECT_EQ(settled, expected);
  // Prunetal.CFG's own settings are those it gives itself.
  EXPECT_EQ(config::DefaultSize, 500);
  // a.CFG gives StartFromBlank and b.CFG gives InPlace; neither may leak into the globals.
  EXPECT_EQ(config::StartFromBlank, 0);
  EXPECT_EQ(config::KeepLineEnds, 1);
  EXPECT_EQ(config::InPlace, 0);
  EXPECT_EQ(config::LeftOut, 0);
  // Each message names the default that applies to that line: 10 KB inside a.CFG, 500 KB for b.CFG
  // and for Prunetal.CFG. Entries with no size at all raise no doubt.
  EXPECT_EQ(gDoubts,
            (std::vector<std::string>{
                "snips/a.CFG:5: size '0' is read as 0 KB; the default size, 10 KB, applies",
                "snips/b.CFG:1: size '-1' is negative; the default size, 500 KB, applies",
                "Prunetal.CFG:3: size '0' is read as 0 KB; the default size, 500 KB, applies"}));
}

// What an Include line names but cannot be read is told, counted in
// LeftOut, and read without; the rest of the configuration is read.
TEST_F(ConfigTest, WhatAnIncludeLeavesOutIsToldAndCounted) {
  // One way for an include to go wrong. plant causes the failure, told is the single message
  // expected for it.
  struct LeftOutCase {
    const char* what;
    std::function<void()> plant;
    std::string told;  // after "Prunetal.CFG:1: "
  };
  const std::vector<LeftOutCase> cases = {
      {"a missing directory", [&] { std::filesystem::remove_all(dir / "snips"); },
       "Include directory 'snips' is missing; nothing is included"},
      {"a directory past the descriptor limit",
       [] { os::FailNthCall(os::Call::Openat2, 1, EMFILE, os::OnFile("snips")); },
       "Include directory 'snips' cannot be read (Too many open files); nothing is included"},
      {"a directory that cannot be listed", [] { os::FailNthCall(os::Call::Glob, 1, EACCES); },
       "Include directory 'snips' cannot be read (Permission denied); nothing is included"},
      {"a snippet past the descriptor limit",
       [] { os::FailNthCall(os::Call::Openat, 1, EMFILE, os::OnFile("a.CFG")); },
       "cannot read 'snips/a.CFG' (Too many open files); it is left out"},
      {"a snippet others may write", [&] { chmod((dir / "snips/a.CFG").c_str(), 0666); },
       "cannot trust 'snips/a.CFG': its group or others may write it (mode 0666); it is left "
       "out"},
  };
  for (const LeftOutCase& c : cases) {
    SCOPED_TRACE(c.what);
    config::ResetConfig();
    os::ResetSys();
    // Built anew for each case, because the first one removes the directory.
    std::filesystem::create_directories(dir / "snips");
    testutil::WriteFile(dir / "snips/a.CFG", "Cut a.log 1\n");
    // Sets the mode outright, so that neither the umask nor what an earlier case did decides
    // whether the snippet is accepted.
    chmod((dir / "snips/a.CFG").c_str(), 0644);
    testutil::WriteFile(dir / "snips/b.CFG", "Cut b.log 1\n");
    testutil::WriteFile(dir / "Prunetal.CFG", "Include snips\nCut z.log 1\n");
    CollectDoubts();
    // Comes last, after the files are written: set up earlier, the removed directory or the 0666
    // mode would be undone by the lines above.
    c.plant();
    EXPECT_EQ(config::ReadConfig(), 1);
    EXPECT_EQ(gDoubts, std::vector<std::string>{"Prunetal.CFG:1: " + c.told});
    // One for a whole directory as well as for a single snippet, and a count carried over from the
    // case before would fail.
    EXPECT_EQ(config::LeftOut, 1);
    // Messages that begin with "cannot" concern a.CFG alone, so b.CFG is still read. The others
    // concern the directory, and then only the Cut line of Prunetal.CFG itself remains.
    const bool snipsRead = c.told.starts_with("cannot");
    const Entries read = snipsRead ? Entries{{"b.log", 1}, {"z.log", 1}} : Entries{{"z.log", 1}};
    EXPECT_EQ(ListedEntries(), read);
    // Leaving an include out is not a refusal of the configuration, so no refusal text may be set.
    EXPECT_EQ(config::Refusal.console, "");
  }
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(textio::OpenStreamCount(), 0u);
}

TEST_F(ConfigTest, MissingFileLeavesEverythingAsItWas) {
  // Calls ReadConfig directly, since Read would create the file. A missing file gives 0 without a
  // word on the console, and the settings keep their defaults.
  EXPECT_EQ(config::ReadConfig(), 0);
  EXPECT_EQ(config::CutList.First, nullptr);
  EXPECT_EQ(config::DefaultSize, 50);
  EXPECT_EQ(config::StartFromBlank, 0);
  EXPECT_EQ(config::KeepLineEnds, 0);
  EXPECT_EQ(config::LogFileName, "");
  EXPECT_EQ(console.Text(), "");
}

TEST_F(ConfigTest, RunningOutOfMemoryStopsTheReadAndKeepsWhatCameBefore) {
  // Static, so the lambda can use it without a capture. It would keep its value if the test ran
  // again in the same process, hence the separate reset below.
  static int allocations;
  allocations = 0;
  // The first call yields an entry, later ones null. "Cut a 1" is therefore stored, "Cut b 2"
  // fails and ends the read, and DefaultSize 3 is not reached.
  config::SetEntryAllocator(
      []() -> config::CutEntry* { return ++allocations < 2 ? new config::CutEntry{} : nullptr; });
  EXPECT_EQ(Read("Log l 1\nCut a 1\nCut b 2\nDefaultSize 3\nCut c 3\n"), 0);
  EXPECT_EQ(ListedEntries(), (Entries{{"a", 1}}));
  EXPECT_EQ(config::LogFileName, "l");
  EXPECT_EQ(config::DefaultSize, 50);  // the line after the failure was not read
  EXPECT_EQ(console.Text(), "Error allocating memory.\r\n\r\nRan out of Memory!\r\n");
  EXPECT_EQ(textio::OpenStreamCount(), 0u);
}

TEST_F(ConfigTest, ReadErrorEndsTheReadLikeTheEndOfTheFile) {
  std::string content;
  // Lines of about 20 bytes, nearly as many as the largest configuration
  // holds: the first read takes them all.
  const int lines = static_cast<int>(config::kMaxConfigBytes / 21);
  for (int i = 0; i < lines; ++i) content += "Cut file" + std::to_string(i) + ".log 1\r\n";
  testutil::WriteFile(dir / "Prunetal.CFG", content);
  ASSERT_LE(content.size(), static_cast<size_t>(config::kMaxConfigBytes));
  // Its second read, after all the lines, and its first.
  for (const long nth : {2L, 1L}) {
    SCOPED_TRACE(nth);
    // Drops the entries of the pass before; the pass whose first read fails expects an empty list.
    config::FreeEntries();
    os::FailNthCall(os::Call::Read, nth, EIO, os::OnFile("Prunetal.CFG"));
    EXPECT_EQ(config::ReadConfig(), 1);
    // Failing the second read keeps every line, failing the first leaves none, and ReadConfig
    // returns 1 both times.
    EXPECT_EQ(ListedEntries().size(), nth == 1 ? 0u : static_cast<size_t>(lines));
  }
}

TEST_F(ConfigTest, ManyEntriesAreKeptInOrderAndReleased) {
  std::string content;
  // Short lines: a hundred thousand of them within the largest
  // configuration that is read.
  for (int i = 0; i < 100000; ++i) content += "Cut " + std::to_string(i) + "\n";
  EXPECT_EQ(Read(content), 1);
  const Entries entries = ListedEntries();
  // An assertion that stops the test, because front and back on an empty vector are undefined.
  ASSERT_EQ(entries.size(), 100000u);
  EXPECT_EQ(entries.front().first, "0");
  EXPECT_EQ(entries.back().first, "99999");
  config::FreeEntries();
  EXPECT_EQ(config::CutList.First, nullptr);
  // Both ends are checked: a Last left as it was would point at a released entry.
  EXPECT_EQ(config::CutList.Last, nullptr);
}

// Needs no fixture, as these helpers work on the string they are given. NextToken skips the
// current word and then the blanks: text that starts with blanks has an empty first word, so "
// def" gives "def", and with no further word the result is the empty rest, not null. The byte 0xA0
// is no space. ReadNumber takes a sign, stops at the first non-digit and gives 0 when there are no
// digits.
TEST(ConfigWords, SkipSpaceAndNextToken) {
  EXPECT_STREQ(config::SkipSpace(" \t\v\f\r\nx y"), "x y");
  EXPECT_STREQ(config::SkipSpace("\xa0x"), "\xa0x");
  EXPECT_STREQ(config::NextToken("abc \t def"), "def");
  EXPECT_STREQ(config::NextToken("  def"), "def");
  EXPECT_STREQ(config::NextToken("abc"), "");
  EXPECT_EQ(config::ReadNumber(" \t+12x"), 12);
  EXPECT_EQ(config::ReadNumber("\n12"), 0);  // the reader skips only spaces and tabs
  EXPECT_EQ(config::ReadNumber("-"), 0);
}

}  // namespace

namespace {

// A FIFO or a device at the configuration's name is refused unopened: an
// open of it is not even tried.
TEST_F(ConfigTest, ANameThatIsNoFileIsNotOpened) {
  ASSERT_EQ(mkfifo((dir / "Prunetal.CFG").c_str(), 0600), 0);
  // Makes any attempt to open the file fail with EIO. The EPERM expected below then shows that the
  // refusal came before an open.
  os::FailNthCall(os::Call::Openat, 1, EIO, os::OnFile("Prunetal.CFG"));
  EXPECT_EQ(config::ReadConfig(), 0);
  EXPECT_EQ(errno, EPERM);
  // A refusal leaves two texts, the line meant for the console and a bare reason; both are
  // compared word for word, so rewording either means changing this test.
  EXPECT_EQ(config::Refusal.console, "Could'nt Use \"Prunetal.CFG\",It Is Not A File!");
  EXPECT_EQ(config::Refusal.reason, "it is not a regular file");
}

}  // namespace
