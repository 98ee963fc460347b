#include "app/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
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
    "  -c, --config=FILE      read FILE in place of Prunetal.CFG, in FILE's directory\n"
    "      --journal          no report on standard output, but one plain line for\n"
    "                           each file cut (for the systemd journal)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when every file over its limit was cut (a missing file is no\n"
    "failure); 1 when one was left uncut by an error or a refusal, or is there but\n"
    "could not be opened; 2 for a usage error; 255 when Prunetal.CFG could not be\n"
    "read.\n"
    "\n"
    "Full documentation: man prunetail\n";

// What getopt_long returns for a long option without a letter of its own;
// past every character, so that none can be mistaken for it.
enum LongOnly : int { kJournal = 0x100 };

// The options, long and short. A new long name must not begin with an old
// one's letters, nor an old one with its: each shortening stays unique.
constexpr struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"watch", no_argument, nullptr, 'w'},
    {"directory", required_argument, nullptr, 'C'},
    {"config", required_argument, nullptr, 'c'},
    {"journal", no_argument, nullptr, kJournal},
    {nullptr, 0, nullptr, 0},
};
// "-" first: every other argument comes back in its place, as 1, so that
// nothing is moved around and the order of the ignored ones is kept.
constexpr char kShortOptions[] = "-hVnvwC:c:";

// The name getopt_long puts in front of its messages, taken off again.
constexpr std::string_view kName = "prunetail";

// getopt_long's messages go to stderr; while it parses, they are kept in
// memory instead, so that the run says them in its own way.
class CapturedErrors {
 public:
  CapturedErrors() : saved_(stderr), capture_(open_memstream(&text_, &size_)) {
    if (capture_ != nullptr) stderr = capture_;
  }
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;
  ~CapturedErrors() {
    Release();
    std::free(text_);
  }
  bool Capturing() const { return capture_ != nullptr; }
  // The first message without the name in front and its line end; empty
  // when there was none, or memory for it ran out.
  std::string First() {
    Release();
    std::string_view text = text_ != nullptr ? std::string_view(text_, size_) : std::string_view();
    text = text.substr(0, text.find('\n'));
    if (text.starts_with(kName) && text.substr(kName.size()).starts_with(": ")) {
      text.remove_prefix(kName.size() + 2);
    }
    return std::string(text);
  }

 private:
  void Release() {
    if (capture_ == nullptr) return;
    stderr = saved_;
    std::fclose(capture_);
    capture_ = nullptr;
  }
  FILE* saved_;
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* capture_;
};

struct Parser {
  Options options;

  void Fail(std::string problem) {
    options.action = Action::UsageError;
    options.problem = std::move(problem);
  }
  void Ask(Action action) {
    if (options.action == Action::Run) options.action = action;
  }
  // One option getopt_long returned, with its argument; false on a usage
  // error, which ends the parse.
  bool Take(int option, const char* argument) {
    switch (option) {
      case 'h':
        Ask(Action::Help);
        return true;
      case 'V':
        Ask(Action::Version);
        return true;
      case 'n':
        options.dryRun = true;
        return true;
      case 'v':
        options.verbose = true;
        return true;
      case 'w':
        options.watch = true;
        return true;
      case 'C':
        options.directories.emplace_back(argument);
        return true;
      case 'c':
        // One configuration is read: a second one named would be dropped.
        if (options.config) {
          Fail("option '--config' given twice; one configuration file is read");
          return false;
        }
        options.config = argument;
        return true;
      case kJournal:
        options.journal = true;
        return true;
      case 1:
        // A lone "-" names no option, so it is refused like an unknown one.
        if (std::string_view(argument) == "-") {
          Fail("unrecognized option '-'");
          return false;
        }
        options.ignored.emplace_back(argument);
        return true;
      default:
        return false;
    }
  }
};

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(kName);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  Parser parser;
  CapturedErrors errors;
  // 0 starts getopt_long afresh, as for a new program.
  optind = 0;
  // Where its messages cannot be kept, getopt_long says none.
  opterr = errors.Capturing() ? 1 : 0;
  for (;;) {
    const int option = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    if (option == '?') {
      std::string problem = errors.First();
      parser.Fail(problem.empty() ? "invalid option" : std::move(problem));
      return parser.options;
    }
    if (!parser.Take(option, optarg)) return parser.options;
  }
  // Past "--": ignored, whatever it looks like.
  for (int i = optind; i < argc; ++i) parser.options.ignored.push_back(words[i]);
  // A watch changes files as they grow; there is no watch that changes nothing.
  if (parser.options.watch && parser.options.dryRun) {
    parser.Fail("options '--watch' and '--dry-run' cannot be used together");
  }
  return parser.options;
}

const char* UsageText() { return kUsage; }

}  // namespace app
