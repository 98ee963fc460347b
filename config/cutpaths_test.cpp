#include "config/cutpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/testutil.h"
#include "textio/sys.h"

namespace {

using Paths = std::vector<std::string>;
using config::CutPathKind;
using testutil::WriteFile;

class CutPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "logs/sub.log");
    std::filesystem::create_directories(dir / "star");
    for (const char* name : {"logs/b.log", "logs/a.log", "logs/act.log", "logs/$$$-!!!.%%%",
                             "star/a*.log", "star/ab.log"}) {
      WriteFile(dir / name, "x\n");
    }
    std::filesystem::create_symlink("a.log", dir / "logs/link.log");
    ASSERT_EQ(mkfifo((dir / "logs/fifo.log").c_str(), 0600), 0);
  }
  void TearDown() override {
    config::ResetConfig();
    textio::ResetSys();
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
    Paths paths;
    EXPECT_EQ(config::ExpandCutPath(c.path, "$$$-!!!.%%%", paths), c.kind);
    EXPECT_EQ(paths, c.paths);
  }
}

TEST_F(CutPathsTest, APatternThatCannotBeExpandedIsReportedLikeAMissingFile) {
  textio::FailNthCall(textio::Call::Glob, 1, ENOMEM);
  Paths paths;
  EXPECT_EQ(config::ExpandCutPath("logs/*.log", "$$$-!!!.%%%", paths), CutPathKind::NoMatch);
  EXPECT_EQ(paths, Paths{"logs/*.log"});
}

}  // namespace
