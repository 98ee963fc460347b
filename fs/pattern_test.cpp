/*
 * Checks pattern expansion on a small tree that holds the awkward names: a leading dot, braces,
 * "~" and backslashes that belong to the name. The fixture changes into that tree, so relative
 * patterns work as they would from a configuration. Expansions start with a leftover entry in the
 * list, which shows that old matches are cleared even when nothing is found or glob fails.
 */
#include "fs/pattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/files.h"
#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using Paths = std::vector<std::string>;
using fs::PatternResult;

TEST(HoldsWildcard, StarQuestionMarkAndBracketMakeAPattern) {
  // Braces, "~" and a lone "]" stay ordinary characters; a wildcard counts in a directory as well
  // as in the last name.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"app.log", false}, {"logs\\app.log", false}, {"{a,b}.log", false},
      {"~/a.log", false}, {"a]b.log", false},       {"*.log", true},
      {"app?.log", true}, {"app[12].log", true},    {"l*s/a.log", true},
  };
  for (const auto& [path, wild] : cases) {
    EXPECT_EQ(fs::HoldsWildcard(path), wild) << path;
  }
}

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On this system "x\..\y.log" is one file name and "d\e" one directory. Converting their
    // backslashes would turn them into other paths.
    for (const char* name :
         {"logs/b.log", "logs/a.log", "logs/B.log", "logs/.hidden.log", "logs/{a,b}x.log",
          "logs/sub/c.log", "~/t.log", "names/x\\..\\y.log", "names/d\\e/f.log"}) {
      std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
      testutil::WriteFile(dir / name, "x\n");
    }
  }
  void TearDown() override { os::ResetSys(); }
  testutil::TempDir dir;
  // Declared after `dir` because it is initialised from it; being destroyed first, it is gone
  // before the directory is.
  testutil::ScopedChdir inDir{dir.path()};
};

TEST_F(PatternTest, ExpandsAsTheShellWouldAndSortsByBytes) {
  struct Case {
    std::string pattern;
    PatternResult result;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {"logs/*.log",
       PatternResult::Matched,
       {"logs/B.log", "logs/a.log", "logs/b.log", "logs/{a,b}x.log"}},
      {"logs/?.log", PatternResult::Matched, {"logs/B.log", "logs/a.log", "logs/b.log"}},
      {"logs/[a-z].log", PatternResult::Matched, {"logs/a.log", "logs/b.log"}},
      // The directories are given back as written, backslashes and all.
      {"logs\\[!a-z].log", PatternResult::Matched, {"logs\\B.log"}},
      {".\\logs\\s*", PatternResult::Matched, {".\\logs\\sub"}},
      {dir.path() + "/logs/[ab].log",
       PatternResult::Matched,
       {dir / "logs/a.log", dir / "logs/b.log"}},
      // Wildcards in a directory: the path as matched from there on.
      {".\\l?gs\\*\\c.log", PatternResult::Matched, {".\\logs/sub/c.log"}},
      // A leading dot only when written; no braces, no "~".
      {"logs/.*", PatternResult::Matched, {"logs/.", "logs/..", "logs/.hidden.log"}},
      {"logs/{a,b}*", PatternResult::Matched, {"logs/{a,b}x.log"}},
      {"~/*", PatternResult::Matched, {"~/t.log"}},
      // A backslash read from the disk is part of the name, not a separator.
      {"names\\*.log", PatternResult::Matched, {"names\\x\\..\\y.log"}},
      {"names\\*\\*", PatternResult::Matched, {"names\\d\\e/f.log"}},
      {"logs/*.txt", PatternResult::NoMatch, {}},
      {"nodir/*", PatternResult::NoMatch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<fs::PatternMatch> matches{{"left over", "left over", 0}};
    EXPECT_EQ(fs::ExpandPattern(c.pattern, matches), c.result);
    Paths shown;
    for (const fs::PatternMatch& match : matches) {
      shown.push_back(match.shown);
      // The same path: only the pattern's own backslashes, in front of the
      // matched names, became slashes.
      const std::string host = textio::HostPath(match.shown.substr(0, match.below));
      // For "names\*.log" `below` is 6: "names\" becomes "names/", and "x\..\y.log" follows
      // unchanged.
      EXPECT_EQ(match.host, host + match.shown.substr(match.below));
      EXPECT_EQ(match.host.size(), match.shown.size());
    }
    EXPECT_EQ(shown, c.paths);
  }
}

TEST_F(PatternTest, AFailedExpansionMatchesNothing) {
  // Here glob as a whole fails, so there is nothing to hand back. A single unreadable directory
  // also gives Failed, but keeps what the others matched.
  os::FailNthCall(os::Call::Glob, 1, EIO);
  std::vector<fs::PatternMatch> matches{{"left over", "left over", 0}};
  EXPECT_EQ(fs::ExpandPattern("logs/*.log", matches), PatternResult::Failed);
  EXPECT_TRUE(matches.empty());
}

}  // namespace
