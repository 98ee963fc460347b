#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::Action;

struct Case {
  std::vector<std::string> args;
  Action action;
  bool dryRun = false;
  bool verbose = false;
  std::vector<std::string> directories = {};
  std::string problem = {};
};

TEST(Options, EachArgumentIsAnOptionAUsageErrorOrIgnored) {
  const std::vector<Case> cases = {
      {.args = {}, .action = Action::Run},
      {.args = {"Other.CFG", "x"}, .action = Action::Run},
      {.args = {"-h"}, .action = Action::Help},
      {.args = {"--help"}, .action = Action::Help},
      {.args = {"-V"}, .action = Action::Version},
      {.args = {"--version"}, .action = Action::Version},
      {.args = {"--version", "--help"}, .action = Action::Version},
      {.args = {"-hV"}, .action = Action::Help},
      {.args = {"-n"}, .action = Action::Run, .dryRun = true},
      {.args = {"--dry-run"}, .action = Action::Run, .dryRun = true},
      {.args = {"-v"}, .action = Action::Run, .verbose = true},
      {.args = {"--verbose"}, .action = Action::Run, .verbose = true},
      {.args = {"-nv"}, .action = Action::Run, .dryRun = true, .verbose = true},
      {.args = {"-vnC", "d"},
       .action = Action::Run,
       .dryRun = true,
       .verbose = true,
       .directories = {"d"}},
      {.args = {"-n", "--help"}, .action = Action::Help, .dryRun = true},
      {.args = {"-C", "/etc"}, .action = Action::Run, .directories = {"/etc"}},
      {.args = {"-C/etc"}, .action = Action::Run, .directories = {"/etc"}},
      {.args = {"--directory=/etc"}, .action = Action::Run, .directories = {"/etc"}},
      {.args = {"--directory", "/etc"}, .action = Action::Run, .directories = {"/etc"}},
      {.args = {"--directory="}, .action = Action::Run, .directories = {""}},
      // The argument of -C is taken whatever it looks like.
      {.args = {"-C", "-h"}, .action = Action::Run, .directories = {"-h"}},
      {.args = {"-C", "a", "x", "-Cb"}, .action = Action::Run, .directories = {"a", "b"}},
      {.args = {"-VC", "a"}, .action = Action::Version, .directories = {"a"}},
      {.args = {"--", "-x", "--help"}, .action = Action::Run},
      {.args = {"-x"}, .action = Action::UsageError, .problem = "unrecognized option '-x'"},
      {.args = {"-"}, .action = Action::UsageError, .problem = "unrecognized option '-'"},
      {.args = {"---"}, .action = Action::UsageError, .problem = "unrecognized option '---'"},
      {.args = {"--dry-run=yes"},
       .action = Action::UsageError,
       .problem = "unrecognized option '--dry-run=yes'"},
      {.args = {"-nx"}, .action = Action::UsageError, .problem = "unrecognized option '-nx'"},
      {.args = {"--dry"}, .action = Action::UsageError, .problem = "unrecognized option '--dry'"},
      {.args = {"--HELP"}, .action = Action::UsageError, .problem = "unrecognized option '--HELP'"},
      {.args = {"--help=x"},
       .action = Action::UsageError,
       .problem = "unrecognized option '--help=x'"},
      {.args = {"-hx"}, .action = Action::UsageError, .problem = "unrecognized option '-hx'"},
      // A usage error anywhere wins over help and version.
      {.args = {"--help", "--bogus"},
       .action = Action::UsageError,
       .problem = "unrecognized option '--bogus'"},
      {.args = {"-y", "-z"}, .action = Action::UsageError, .problem = "unrecognized option '-y'"},
      {.args = {"-C"},
       .action = Action::UsageError,
       .problem = "option requires an argument -- 'C'"},
      {.args = {"--directory"},
       .action = Action::UsageError,
       .problem = "option '--directory' requires an argument"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    const app::Options options = app::ParseOptions(c.args);
    EXPECT_EQ(options.action, c.action);
    if (c.action != Action::UsageError) {
      EXPECT_EQ(options.dryRun, c.dryRun);
      EXPECT_EQ(options.verbose, c.verbose);
      EXPECT_EQ(options.directories, c.directories);
    }
    EXPECT_EQ(options.problem, c.problem);
  }
}

}  // namespace

namespace {

// -w and --watch ask for the watch; with -n in either order, a usage error.
TEST(Options, WatchAndNotWithDryRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-w"}, {"--watch"}, {"-vw"}, {"-w", "-C", "d"}}) {
    const app::Options options = app::ParseOptions(args);
    EXPECT_EQ(options.action, app::Action::Run) << args[0];
    EXPECT_TRUE(options.watch) << args[0];
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-nw"}, {"--watch", "-n"}, {"--dry-run", "-w"}}) {
    const app::Options options = app::ParseOptions(args);
    EXPECT_EQ(options.action, app::Action::UsageError) << args[0];
    EXPECT_EQ(options.problem, "options '--watch' and '--dry-run' cannot be used together");
  }
  EXPECT_FALSE(app::ParseOptions({"-v"}).watch);
}

}  // namespace
