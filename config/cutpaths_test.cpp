#include "config/cutpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "os/calls.h"
#include "tests/guard.h"
#include "tests/testutil.h"

namespace {

using Paths = std::vector<std::string>;
using config::CutPathKind;
using testutil::WriteFile;

class CutPathsTest : public testutil::Guarded {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "logs/sub.log");
    std::filesystem::create_directories(dir / "star");
    for (const char* name : {"logs/b.log",
                             "logs/a.log",
                             "logs/act.log",
                             "logs/$$$-!!!.%%%",
                             "star/a*.log",
                             "star/ab.log",
                             "names/x\\..\\y.log",
                             "names/d\\e/f.log",
                             "names/d/e/f.log",
                             "names/z.log",
                             "names/new\nline.log",
                             "names/tab\t.log",
                             "names/del\x7f.log",
                             "names/esc\x1b.log",
                             "names/all.log",
                             "names/c1\x9b.dat",
                             "names/c1\xc2\x9b.dat",
                             "names/q\"t.dat",
                             "names/caf\xc3\xa9.dat",
                             "names/\xe2\x82\xac.dat",
                             "names/\xe9.dat"}) {
      std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
      WriteFile(dir / name, "x\n");
    }
    std::filesystem::create_symlink("a.log", dir / "logs/link.log");
    ASSERT_EQ(mkfifo((dir / "logs/fifo.log").c_str(), 0600), 0);
  }
  testutil::TempDir dir;
  testutil::ScopedChdir inDir{dir.path()};
};

TEST_F(CutPathsTest, PatternsStandForTheRegularFilesTheyMatch) {
  struct Case {
    const char* path;
    const char* log;
    CutPathKind kind;
    Paths paths;
  };
  const std::vector<Case> cases = {
      // The directory, the FIFO, the link and the temporary file are passed over.
      {"logs/*.log", "", CutPathKind::Pattern, {"logs/a.log", "logs/act.log", "logs/b.log"}},
      {"logs/*", "", CutPathKind::Pattern, {"logs/a.log", "logs/act.log", "logs/b.log"}},
      // So is the activity log, however its path is spelled.
      {"logs/*", "logs/act.log", CutPathKind::Pattern, {"logs/a.log", "logs/b.log"}},
      {"logs\\*.log", ".\\logs//act.log", CutPathKind::Pattern, {"logs\\a.log", "logs\\b.log"}},
      {"logs/[ab].log", "logs/a.log", CutPathKind::Pattern, {"logs/b.log"}},
      // A pattern that meets only what it passes over stands for nothing.
      {"logs/s*", "", CutPathKind::Pattern, {}},
      {"logs/f*", "", CutPathKind::Pattern, {}},
      // A name that exists is taken as it is, whatever it holds.
      {"star/a*.log", "", CutPathKind::Literal, {"star/a*.log"}},
      {"star/a?.log", "", CutPathKind::Pattern, {"star/a*.log", "star/ab.log"}},
      {"logs/fifo.log", "", CutPathKind::Literal, {"logs/fifo.log"}},
      {"logs/*.txt", "", CutPathKind::NoMatch, {"logs/*.txt"}},
      {"nodir/*.log", "", CutPathKind::NoMatch, {"nodir/*.log"}},
      {"missing.log", "", CutPathKind::Literal, {"missing.log"}},
      {"logs\\a.log", "", CutPathKind::Literal, {"logs\\a.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with log " + c.log);
    config::LogFileName = c.log;
    std::vector<fs::FilePath> files;
    EXPECT_EQ(config::ExpandCutPath(c.path, "$$$-!!!.%%%", files), c.kind);
    Paths shown;
    for (const fs::FilePath& file : files) {
      shown.push_back(file.shown);
      EXPECT_EQ(file.found, c.kind == CutPathKind::Pattern);
    }
    EXPECT_EQ(shown, c.paths);
  }
}

// A name read from the disk is never split at a backslash: "x\..\y.log" is
// one name in "names", not a way up from a directory "x"; each match
// carries the directory it lies in.
TEST_F(CutPathsTest, AMatchedNameIsTakenAsItIsInTheDirectoryItWasFoundIn) {
  struct Case {
    const char* pattern;
    std::vector<std::pair<std::string, std::string>> files;  // shown, host
    const char* folder;                                      // where they lie
  };
  const std::vector<Case> cases = {
      {"names\\x*", {{"names\\x\\..\\y.log", "names/x\\..\\y.log"}}, "names"},
      {"names\\x?..?y.log", {{"names\\x\\..\\y.log", "names/x\\..\\y.log"}}, "names"},
      {"names\\[x]*", {{"names\\x\\..\\y.log", "names/x\\..\\y.log"}}, "names"},
      // A matched directory's name too: "d\e" is not "d/e".
      {"names\\d?e\\*", {{"names\\d\\e/f.log", "names/d\\e/f.log"}}, "names/d\\e"},
      {"names\\d\\*\\f.log", {{"names\\d\\e/f.log", "names/d/e/f.log"}}, "names/d/e"},
      // "." and ".." lead out of the pattern's directory or nowhere.
      {"names\\.*\\z.log", {}, ""},
      {"names\\d\\.*\\*\\f.log", {}, ""},
      // A control character would break the line that shows it.
      {"names\\*e*.log", {}, ""},
      {"names\\t*", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<fs::FilePath> files;
    EXPECT_EQ(config::ExpandCutPath(c.pattern, "$$$-!!!.%%%", files), CutPathKind::Pattern);
    struct stat folder;
    ASSERT_TRUE(c.files.empty() || stat(c.folder, &folder) == 0);
    ASSERT_EQ(files.size(), c.files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].shown, c.files[i].first);
      EXPECT_EQ(files[i].host, c.files[i].second);
      EXPECT_TRUE(files[i].found);
      EXPECT_EQ(files[i].directory.device, folder.st_dev);
      EXPECT_EQ(files[i].directory.inode, folder.st_ino);
    }
  }
}

TEST_F(CutPathsTest, AControlCharacterInANameIsSaidWithoutIt) {
  std::vector<fs::FilePath> files;
  std::vector<std::string> told;
  testutil::ConsoleCapture console;
  config::ExpandCutPath("names/*l*.log", "$$$-!!!.%%%", files, &told);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].shown, "names/all.log");
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(console.ErrorText(), "");
  EXPECT_EQ(told, (std::vector<std::string>{
                      "prunetail: names/*l*.log: passed over \"names/del\\x7F.log\": a control "
                      "character in its name\n",
                      "prunetail: names/*l*.log: passed over \"names/new\\x0Aline.log\": a "
                      "control character in its name\n"}));
}

// A C1 control code (a raw byte 0x9B is CSI to a terminal, as is U+009B in
// UTF-8) and a double quote would forge the fields of a line as a line end
// would; every other name, UTF-8 or not, is cut under its bytes.
TEST_F(CutPathsTest, AC1ControlOrAQuoteInANameIsPassedOverAndSaidWithout) {
  std::vector<fs::FilePath> files;
  std::vector<std::string> told;
  testutil::ConsoleCapture console;
  EXPECT_EQ(config::ExpandCutPath("names/*.dat", "$$$-!!!.%%%", files, &told),
            CutPathKind::Pattern);
  Paths shown;
  for (const fs::FilePath& file : files) shown.push_back(file.shown);
  EXPECT_EQ(shown, (Paths{"names/caf\xc3\xa9.dat", "names/\xe2\x82\xac.dat", "names/\xe9.dat"}));
  EXPECT_EQ(console.ErrorText(), "");
  EXPECT_EQ(told,
            (Paths{"prunetail: names/*.dat: passed over \"names/c1\\x9B.dat\": a control "
                   "character in its name\n",
                   "prunetail: names/*.dat: passed over \"names/c1\\xC2\\x9B.dat\": a control "
                   "character in its name\n",
                   "prunetail: names/*.dat: passed over \"names/q\\x22t.dat\": a double quote in "
                   "its name\n"}));
}

TEST(VisibleName, ShowsControlCodesAsBytesAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string shown;
    std::string quoted;  // with quotes shown too
  };
  const std::vector<Case> cases = {
      {"a\tb\x7f", "a\\x09b\\x7F", "a\\x09b\\x7F"},
      {"\x9b[31m", "\\x9B[31m", "\\x9B[31m"},
      {"\xc2\x9b\xc2\x80\xc2\xa0", "\\xC2\\x9B\\xC2\\x80\xc2\xa0", "\\xC2\\x9B\\xC2\\x80\xc2\xa0"},
      // Continuation bytes inside UTF-8 are no C1 codes; stray bytes above 0x9F stay.
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xe9", "\xe2\x82\xac \xf0\x9f\x98\x80 \xe9",
       "\xe2\x82\xac \xf0\x9f\x98\x80 \xe9"},
      // A sequence cut short, an overlong form: their bytes stand alone.
      {"\xe2\x82", "\xe2\\x82", "\xe2\\x82"},
      {"\xc1\x9b", "\xc1\\x9B", "\xc1\\x9B"},
      {"say \"x\"", "say \"x\"", "say \\x22x\\x22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(config::VisibleName(c.name), c.shown);
    EXPECT_EQ(config::VisibleName(c.name, true), c.quoted);
  }
}

// It stands as itself, so that its turn shows it like a missing file, and
// says why it could not be expanded.
TEST_F(CutPathsTest, APatternThatCannotBeExpandedStandsAsItselfAndSaysWhy) {
  os::FailNthCall(os::Call::Glob, 1, ENOMEM);
  std::vector<fs::FilePath> files;
  int readError = 0;
  EXPECT_EQ(config::ExpandCutPath("logs/*.log", "$$$-!!!.%%%", files, nullptr, &readError),
            CutPathKind::Unreadable);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].shown, "logs/*.log");
  EXPECT_FALSE(files[0].found);
  EXPECT_EQ(readError, ENOMEM);
}

}  // namespace
