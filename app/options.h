#pragma once
// The command line, read by getopt_long. Every argument that begins with
// "-" is an option or a usage error, and all of them are looked at before
// anything is read or written; other arguments are ignored, and a run warns
// of each.
//
//   -h, --help            the usage text on standard output
//   -V, --version         the version and the credit line
//   -n, --dry-run         the run as it would go, nothing changed
//   -v, --verbose         the reason for every error line, on standard error
//   -w, --watch           stay, and cut each file as soon as it passes its
//                           limit (app/watch.h); not with -n
//   -C DIR, -CDIR,        change to DIR first; several are taken in turn,
//   --directory=DIR,        each from where the one before led
//   --directory DIR
//   -c FILE, --config=FILE  read FILE in place of Prunetal.CFG, in its own
//                         directory (as -C would change to it), after -C
//   --journal             no console record; one line per cut on standard
//                         output, the problems on standard error as ever
//   --                    the end of the options: what follows is ignored
//
// Short options combine ("-nv", "-nC/etc"); a long option may be shortened
// to any beginning that no other long option shares ("--dry").

#include <optional>
#include <string>
#include <vector>

namespace app {

/// What the command line asks for.
enum class Action { Run, Help, Version, UsageError };

struct Options {
  Action action = Action::Run;
  bool dryRun = false;
  bool verbose = false;
  bool watch = false;
  bool journal = false;
  std::vector<std::string> directories;  // -C, in the order given
  std::optional<std::string> config;     // -c, as given
  std::vector<std::string> ignored;      // arguments that are no option
  /// For a usage error: the words of the first problem as getopt_long
  /// tells it, such as "invalid option -- 'x'".
  std::string problem;
};

/// Reads `args` (the arguments after the program's name). Help or version
/// is the one asked for first; a usage error anywhere wins over both.
Options ParseOptions(const std::vector<std::string>& args);

/// The text --help prints, each line ending in LF.
const char* UsageText();

}  // namespace app
