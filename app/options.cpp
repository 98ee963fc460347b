#include "app/options.h"

#include <optional>
#include <string_view>

namespace app {
namespace {

constexpr const char* kUsage =
    "Usage: prunetail [OPTION]...\n"
    "Hold the log files listed in Prunetal.CFG within their size limits: a file\n"
    "over its limit keeps only its newest whole lines, behind a one-line cut notice.\n"
    "Prunetal.CFG is read from the current directory; its lines that look like\n"
    "mistakes are told on standard error. Sizes are in KB, or 100K, 10M, 1G, 1T.\n"
    "\n"
    "  -n, --dry-run          show what a run would do, and change nothing\n"
    "  -v, --verbose          give the reason for every error line on standard error,\n"
    "                           also for a file that is missing\n"
    "  -w, --watch            stay, and cut each file as soon as it grows past its\n"
    "                           limit, until SIGTERM; SIGHUP rereads Prunetal.CFG\n"
    "  -C, --directory=DIR    change to DIR first, and read Prunetal.CFG there\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when every file over its limit was cut (a missing file is no\n"
    "failure); 1 when one was left uncut by an error or a refusal, or is there but\n"
    "could not be opened; 2 for a usage error; 255 when Prunetal.CFG could not be\n"
    "read.\n"
    "\n"
    "Full documentation: man prunetail\n";

// Parsing state: the options so far, and whether a usage error ended them.
struct Parser {
  Options options;
  bool failed = false;

  void Fail(std::string problem) {
    if (failed) return;
    failed = true;
    options.action = Action::UsageError;
    options.problem = std::move(problem);
  }
  void Ask(Action action) {
    if (!failed && options.action == Action::Run) options.action = action;
  }
};

void Unrecognized(Parser& parser, std::string_view arg) {
  parser.Fail("unrecognized option '" + std::string(arg) + "'");
}

// The directory of -C or --directory: the rest of the same argument when
// there is one (`attached`), else the next argument. Returns how many
// following arguments it used.
size_t TakeDirectory(Parser& parser, std::optional<std::string_view> attached,
                     const std::string* next, const char* missing) {
  if (attached) {
    parser.options.directories.emplace_back(*attached);
    return 0;
  }
  if (next == nullptr) {
    parser.Fail(missing);
    return 0;
  }
  parser.options.directories.push_back(*next);
  return 1;
}

// "--name" or "--name=value". Returns how many following arguments it used.
size_t ParseLong(Parser& parser, std::string_view arg, const std::string* next) {
  const std::string_view body = arg.substr(2);
  const size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  if (name == "directory") {
    const std::optional<std::string_view> attached =
        equals != std::string_view::npos ? std::optional(body.substr(equals + 1)) : std::nullopt;
    return TakeDirectory(parser, attached, next, "option '--directory' requires an argument");
  }
  // No other option takes an argument: "--help=x" is none that exists.
  if (equals != std::string_view::npos) name = body;
  if (name == "help") {
    parser.Ask(Action::Help);
  } else if (name == "version") {
    parser.Ask(Action::Version);
  } else if (name == "dry-run") {
    parser.options.dryRun = true;
  } else if (name == "verbose") {
    parser.options.verbose = true;
  } else if (name == "watch") {
    parser.options.watch = true;
  } else {
    Unrecognized(parser, arg);
  }
  return 0;
}

// "-x", or several letters at once. Returns how many following arguments it
// used. A letter it does not know makes the whole argument unrecognized.
size_t ParseShort(Parser& parser, std::string_view arg, const std::string* next) {
  for (size_t i = 1; i < arg.size(); ++i) {
    switch (arg[i]) {
      case 'h':
        parser.Ask(Action::Help);
        break;
      case 'V':
        parser.Ask(Action::Version);
        break;
      case 'n':
        parser.options.dryRun = true;
        break;
      case 'v':
        parser.options.verbose = true;
        break;
      case 'w':
        parser.options.watch = true;
        break;
      case 'C': {
        const std::optional<std::string_view> attached =
            i + 1 < arg.size() ? std::optional(arg.substr(i + 1)) : std::nullopt;
        return TakeDirectory(parser, attached, next, "option requires an argument -- 'C'");
      }
      default:
        Unrecognized(parser, arg);
        return 0;
    }
  }
  return 0;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Parser parser;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {  // not an option: ignored
      parser.options.ignored.push_back(arg);
      continue;
    }
    if (arg == "--") {
      parser.options.ignored.insert(parser.options.ignored.end(), args.begin() + i + 1, args.end());
      break;
    }
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    // A lone "-" names no option, so it is refused like any unknown one.
    if (arg.size() == 1) {
      Unrecognized(parser, arg);
    } else if (arg[1] == '-') {
      i += ParseLong(parser, arg, next);
    } else {
      i += ParseShort(parser, arg, next);
    }
  }
  // A watch changes files as they grow; there is no watch that changes nothing.
  if (parser.options.watch && parser.options.dryRun) {
    parser.Fail("options '--watch' and '--dry-run' cannot be used together");
  }
  return parser.options;
}

const char* UsageText() { return kUsage; }

}  // namespace app
