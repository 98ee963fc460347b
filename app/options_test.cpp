/*
 * Parses argument lists with app::ParseOptions and compares what comes back, field by field. A
 * table holds one row for each command line, with the result it must give; two further tests cover
 * the POSIXLY_CORRECT environment variable and the watch option, for which the table has no field.
 * All the parses share one process and so getopt_long's global state, which works only because
 * ParseOptions sets optind to 0 each time. Problems are compared letter for letter, and many are
 * the C library's own words, so another library's wording would fail here with the parser
 * unchanged.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::Action;

// The rows name their fields, and C++ wants those names in the order declared here: moving a
// member breaks the rows that use it. A field a row leaves out is still compared, at its default,
// unless the row expects a usage error.
struct Case {
  std::vector<std::string> args;
  // Without a default of its own; a row that left it out would expect Action::Run, the enumerator
  // with value zero.
  Action action;
  bool dryRun = false;
  bool verbose = false;
  std::vector<std::string> directories = {};
  // Compared for every row: left empty, it demands that the parse reported no problem.
  std::string problem = {};
  // Optional, because "--config=" gives an empty name, which must stay distinct from no
  // configuration option at all.
  std::optional<std::string> config = {};
  bool journal = false;
  std::vector<std::string> ignored = {};
};

TEST(Options, EachArgumentIsAnOptionAUsageErrorOrIgnored) {
  // The shortened names depend on the whole option table. "--verb" is the shortest beginning of
  // --verbose that --version does not share, and "--d" fits both --dry-run and --directory, while
  // "--dry" and "--di" each fit one. A new long option can therefore change what these rows must
  // expect.
  const std::vector<Case> cases = {
      {.args = {}, .action = Action::Run},
      {.args = {"Other.CFG", "x"}, .action = Action::Run, .ignored = {"Other.CFG", "x"}},
      // Options after other arguments count; those stay in their order.
      {.args = {"b", "-n", "a"}, .action = Action::Run, .dryRun = true, .ignored = {"b", "a"}},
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
      {.args = {"-C", "a", "x", "-Cb"},
       .action = Action::Run,
       .directories = {"a", "b"},
       .ignored = {"x"}},
      {.args = {"-VC", "a"}, .action = Action::Version, .directories = {"a"}},
      {.args = {"--", "-x", "--help"}, .action = Action::Run, .ignored = {"-x", "--help"}},
      // A long option shortened to a beginning no other one shares.
      {.args = {"--dry"}, .action = Action::Run, .dryRun = true},
      {.args = {"--verb", "--he"}, .action = Action::Help, .verbose = true},
      {.args = {"--dir=/etc", "--di", "x"}, .action = Action::Run, .directories = {"/etc", "x"}},
      {.args = {"-c", "/etc/x.cfg"}, .action = Action::Run, .config = "/etc/x.cfg"},
      {.args = {"-cx.cfg", "-C", "d"},
       .action = Action::Run,
       .directories = {"d"},
       .config = "x.cfg"},
      {.args = {"--config=a/x.cfg"}, .action = Action::Run, .config = "a/x.cfg"},
      {.args = {"--conf", "-n"}, .action = Action::Run, .config = "-n"},
      {.args = {"--config="}, .action = Action::Run, .config = ""},
      {.args = {"--journal", "-n"}, .action = Action::Run, .dryRun = true, .journal = true},
      {.args = {"--jo"}, .action = Action::Run, .journal = true},
      {.args = {"-x"}, .action = Action::UsageError, .problem = "invalid option -- 'x'"},
      {.args = {"-"}, .action = Action::UsageError, .problem = "unrecognized option '-'"},
      {.args = {"---"}, .action = Action::UsageError, .problem = "unrecognized option '---'"},
      {.args = {"--dry-run=yes"},
       .action = Action::UsageError,
       .problem = "option '--dry-run' doesn't allow an argument"},
      {.args = {"-nx"}, .action = Action::UsageError, .problem = "invalid option -- 'x'"},
      {.args = {"--d"},
       .action = Action::UsageError,
       .problem = "option '--d' is ambiguous; possibilities: '--dry-run' '--directory'"},
      {.args = {"--HELP"}, .action = Action::UsageError, .problem = "unrecognized option '--HELP'"},
      {.args = {"--help=x"},
       .action = Action::UsageError,
       .problem = "option '--help' doesn't allow an argument"},
      {.args = {"--journal=yes"},
       .action = Action::UsageError,
       .problem = "option '--journal' doesn't allow an argument"},
      {.args = {"-hx"}, .action = Action::UsageError, .problem = "invalid option -- 'x'"},
      // A usage error anywhere wins over help and version.
      {.args = {"--help", "--bogus"},
       .action = Action::UsageError,
       .problem = "unrecognized option '--bogus'"},
      {.args = {"-y", "-z"}, .action = Action::UsageError, .problem = "invalid option -- 'y'"},
      {.args = {"-c", "a", "--config=b"},
       .action = Action::UsageError,
       .problem = "option '--config' given twice; one configuration file is read"},
      {.args = {"-c"},
       .action = Action::UsageError,
       .problem = "option requires an argument -- 'c'"},
      {.args = {"--config"},
       .action = Action::UsageError,
       .problem = "option '--config' requires an argument"},
      {.args = {"-C"},
       .action = Action::UsageError,
       .problem = "option requires an argument -- 'C'"},
      {.args = {"--directory"},
       .action = Action::UsageError,
       .problem = "option '--directory' requires an argument"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets keep the arguments apart and make an empty one visible: {"-C", "a"} shows as "[-C]
    // [a] ".
    for (const std::string& a : c.args) line += "[" + a + "] ";
    // The checks below do not stop the loop, so each failure needs this trace to tell which row it
    // belongs to.
    SCOPED_TRACE(line);
    const app::Options options = app::ParseOptions(c.args);
    EXPECT_EQ(options.action, c.action);
    // A usage error returns what was taken before it. "-nx" has already set dryRun when 'x' is
    // refused, and its row does not say so; comparing these fields there would fail.
    if (c.action != Action::UsageError) {
      EXPECT_EQ(options.dryRun, c.dryRun);
      EXPECT_EQ(options.verbose, c.verbose);
      EXPECT_EQ(options.directories, c.directories);
      EXPECT_EQ(options.config, c.config);
      EXPECT_EQ(options.journal, c.journal);
      EXPECT_EQ(options.ignored, c.ignored);
    }
    EXPECT_EQ(options.problem, c.problem);
  }
}

// POSIXLY_CORRECT makes getopt_long stop at the first other argument unless
// told otherwise: options after one still count, and nothing is told on
// standard error by the parse itself.
TEST(Options, OptionsAfterOtherArgumentsCountUnderPosixlyCorrect) {
  // The last argument, 1, replaces a value that is already set. The leading "-" in the parser's
  // short options outranks this variable.
  setenv("POSIXLY_CORRECT", "1", 1);
  const app::Options options = app::ParseOptions({"x", "-n", "-q"});
  // Taken away before the checks, so that later tests in this process parse without it.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(options.ignored, std::vector<std::string>{"x"});
  // True only if the parse went on past "x"; the field keeps its value although "-q" then ends the
  // parse with an error.
  EXPECT_TRUE(options.dryRun);
  EXPECT_EQ(options.problem, "invalid option -- 'q'");
}

}  // namespace

namespace {

// -w and --watch ask for the watch; with -n in either order, a usage error.
TEST(Options, WatchAndNotWithDryRun) {
  // Only the first list spells out its type: the loop's element type is deduced from it, and the
  // bare braces after it are read as the same.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-w"}, {"--watch"}, {"-vw"}, {"-w", "-C", "d"}}) {
    const app::Options options = app::ParseOptions(args);
    EXPECT_EQ(options.action, app::Action::Run) << args[0];
    EXPECT_TRUE(options.watch) << args[0];
  }
  // Both flags are compared after the last argument is read, so neither order nor grouping
  // matters: "-nw" sets dryRun, then watch, and only then fails.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-nw"}, {"--watch", "-n"}, {"--dry-run", "-w"}}) {
    const app::Options options = app::ParseOptions(args);
    EXPECT_EQ(options.action, app::Action::UsageError) << args[0];
    EXPECT_EQ(options.problem, "options '--watch' and '--dry-run' cannot be used together");
  }
  // The flag starts false and only 'w' sets it, so another option leaves it off.
  EXPECT_FALSE(app::ParseOptions({"-v"}).watch);
}

}  // namespace
