// What a run says on standard error, and the exit status that goes with it:
// configuration lines that look like mistakes on every run, silence when
// all is well, one line for each file left unwatched; sizes with units; the
// snippets an Include line reads. The console stays as it would be without.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::Outcome;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr int kNobody = 65534;
const std::string kDryEnd = "Prunetail Changed Nothing In This Dry Run\r\n";

Outcome RunIn(const std::string& dir, const std::vector<std::string>& args = {}) {
  return testutil::RunBinary(PRUNETAIL_BINARY, dir, args);
}

std::string Canonical(const std::string& dir) { return std::filesystem::canonical(dir).string(); }

// Every configuration mistake gives its line on standard error, once, in a
// real run, a dry run and a verbose run alike, and changes no byte of the
// console: each mistaken line below reads as a line that shows nothing
// (ignored, or naming a small file that is there), but for the path that
// ends in "/", which shows its Can't Open line as it always has.
TEST(Mistakes, EachIsToldOnEveryRunAndTheConsoleStaysAsWithoutIt) {
  struct Case {
    const char* what;
    std::string line;         // the mistaken line, put first
    std::string told;         // what standard error says, after "prunetail: Prunetal.CFG:1: "
    std::string shown = "";   // what it adds to the console
    std::string reason = "";  // and the reason -v gives for that
    int status = 0;           // a part of the configuration left out fails the run
  };
  const std::vector<Case> cases = {
      {"a typo in Cut", "Cat a.log 1", "'Cat' is no keyword; the line is ignored"},
      {"a typo in DefaultSize", "DefaultSiz 1", "'DefaultSiz' is no keyword; the line is ignored"},
      {"a typo in Log", "Lgo a.log 1", "'Lgo' is no keyword; the line is ignored"},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       "Cut a.log 1",
       "a byte-order mark before 'Cut'; the line is ignored"},
      {"letters after a size", "Cut small.log 5x", "size '5x' is read as 5 KB"},
      {"a unit with more after it", "Cut small.log 5MBs", "size '5MBs' is read as 5 KB"},
      {"a word after a size", "Cut small.log 5 X", "size '5 X' is read as 5 KB; 'X' is ignored"},
      {"a negative size", "Cut small.log -5",
       "size '-5' is negative; the default size, 50 KB, applies"},
      {"a size that reads as 0", "Cut small.log 0x10",
       "size '0x10' is read as 0 KB; the default size, 50 KB, applies"},
      {"a size that wraps", "Cut small.log 4294967301", "size '4294967301' wraps around to 5 KB"},
      {"a unit size beyond 63 bits", "Cut small.log 9999999999T",
       "size '9999999999T' is too large; read as 9007199254740991 KB"},
      {"DefaultSize 0", "DefaultSize 0", "DefaultSize 0: Cut lines without a size never cut"},
      {"a tab in a path", "Cut small.log\t5",
       "a tab in the path 'small.log\\t5'; only a space ends a path"},
      {"a quoted path", "Cut \"small.log\" 5",
       "the path '\"small.log\"' begins with a quote; quotes are part of the name"},
      {"a path with ~", "Cut ~/small.log 5",
       "the path '~/small.log' begins with '~'; it is not expanded"},
      {"a path with $", "Cut $HOME/small.log 5",
       "the path '$HOME/small.log' begins with '$'; it is not expanded"},
      {"a path ending in /", "Cut logs/ 5", "the path 'logs/' ends in '/'; it names no file",
       "Error Can't Open \"logs/\"\r\n", "prunetail: logs/: No such file or directory\n"},
      {"a missing Include directory", "Include nowhere",
       "Include directory 'nowhere' is missing; nothing is included", "", "", 1},
  };
  const std::string rest = "Cut a.log 1\nCut gone.log 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir with, withVerbose, without;
    for (const auto* dir : {&with, &withVerbose, &without}) {
      WriteFile(*dir / "a.log", testutil::NumberedLines(300, 10));
      // What the mistaken lines name, so that they show nothing.
      for (const std::string name :
           {"small.log", "small.log\t5", "\"small.log\"", "~/small.log", "$HOME/small.log"}) {
        std::filesystem::create_directories(std::filesystem::path(*dir / name).parent_path());
        WriteFile(*dir / name, "tiny\r\n");
      }
    }
    WriteFile(with / "Prunetal.CFG", c.line + "\n" + rest);
    WriteFile(withVerbose / "Prunetal.CFG", c.line + "\n" + rest);
    WriteFile(without / "Prunetal.CFG", rest);
    const std::string told = "prunetail: Prunetal.CFG:1: " + c.told + "\n";
    const Outcome dry = RunIn(with.path(), {"-n"});
    const Outcome dryWithout = RunIn(without.path(), {"-n"});
    const Outcome verbose = RunIn(withVerbose.path(), {"-v"});
    const Outcome real = RunIn(with.path());
    const Outcome realWithout = RunIn(without.path());
    EXPECT_EQ(real.err, told);
    EXPECT_EQ(dry.err, told);
    EXPECT_EQ(verbose.err, told + c.reason + "prunetail: a.log: cut by copy\n" +
                               "prunetail: gone.log: No such file or directory\n");
    const size_t banner = testutil::kBanner.size();
    EXPECT_EQ(real.out, testutil::kBanner + c.shown + realWithout.out.substr(banner));
    EXPECT_EQ(dry.out, testutil::kBanner + c.shown + dryWithout.out.substr(banner));
    EXPECT_EQ(verbose.out, real.out);
    EXPECT_EQ(dry.out, real.out + kDryEnd);
    EXPECT_EQ(real.status, c.status);
    EXPECT_EQ(dry.status, c.status);
    EXPECT_EQ(verbose.status, c.status);
    // The real run did cut: the mistaken line kept nothing from going on.
    EXPECT_NE(real.out.find("Cutting \"a.log\""), std::string::npos);
  }
}

// A size with a unit is that many KiB, MiB, GiB or TiB: the run is byte for
// byte the one with the plain digits of as many KB, and says nothing.
TEST(Sizes, UnitsReadAsThePlainDigitsOfAsManyKB) {
  struct Case {
    const char* unit;
    const char* plain;
  };
  const std::vector<Case> cases = {
      {"1M", "1024"},  {"100k", "100"},      {"2GiB", "2097152"},  {"1T", "1073741824"},
      {"10KB", "10"},  {"1m", "1024"},       {"3KiB", "3"},        {"+2kb", "2"},
      {"1 M", "1024"}, {"100 MB", "102400"}, {"2 GiB", "2097152"},
  };
  // 1.2 MB: over 1M, 100k and 10KB, within 2GiB and 1T.
  const std::string log = testutil::NumberedLines(40000, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    testutil::TempDir unit, plain;
    for (const auto& [dir, size] : {std::pair{&unit, c.unit}, std::pair{&plain, c.plain}}) {
      WriteFile(*dir / "a.log", log);
      WriteFile(*dir / "b.log", log);
      WriteFile(*dir / "Prunetal.CFG", std::string("DefaultSize ") + size + "\nCut a.log " + size +
                                           "\nCut b.log\nLog act.log " + size + "\n");
    }
    const Outcome withUnit = RunIn(unit.path());
    const Outcome withDigits = RunIn(plain.path());
    EXPECT_EQ(withUnit.out, withDigits.out);
    EXPECT_EQ(withUnit.err, "");
    EXPECT_EQ(withUnit.status, 0);
    EXPECT_EQ(ReadFile(unit / "a.log"), ReadFile(plain / "a.log"));
    EXPECT_EQ(ReadFile(unit / "b.log"), ReadFile(plain / "b.log"));
  }
  // And 1M is no longer 1 KB: the log keeps its last megabyte, not 1 KB.
  testutil::TempDir dir;
  WriteFile(dir / "a.log", log);
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 1M\n");
  const Outcome run = RunIn(dir.path());
  EXPECT_NE(run.out.find("Cutting \"a.log\" Maximum Size - 1048576 Current Size - 1200000\r\n"),
            std::string::npos)
      << run.out;
  const size_t kept = ReadFile(dir / "a.log").value_or("").size();
  EXPECT_GT(kept, 700000u);
  EXPECT_LE(kept, 1048576u);
}

// The exit status of a run whose watched file could not be held within its
// limit, as root and as another user, with the line standard error gets on
// every run (a missing file gets its line only with -v).
TEST(ExitStatus, AFileThatIsThereButCannotBeWatchedFailsTheRun) {
  struct Case {
    const char* what;
    const char* cut;  // the Cut line's path
    int rootStatus;
    int nobodyStatus;
    std::string reason;  // on standard error after "prunetail: PATH: "; empty: none
    std::string nobodyReason = "same";
  };
  const std::vector<Case> cases = {
      {"missing", "gone.log", 0, 0, ""},
      {"a file where a directory should be", "a.log/x.log", 0, 0, ""},
      {"a pattern that matches nothing", "none/*.log", 0, 0, ""},
      {"a directory", "sub", 1, 1, "not a regular file"},
      {"a FIFO", "fifo", 1, 1, "not a regular file"},
      {"a symbolic link", "link.log", 1, 1, "is a symbolic link"},
      {"a loop of links above it", "loop/a.log", 1, 1, "Too many levels of symbolic links"},
      {"no permission", "private/a.log", 0, 1, "", "Permission denied"},
      {"a pattern in a directory that cannot be read", "private/*.log", 0, 1, "",
       "Permission denied"},
  };
  bool rowsLeftOut = false;
  for (const bool asNobody : {false, true}) {
    if (asNobody && geteuid() != 0) {
      rowsLeftOut = true;
      continue;
    }
    // A copy of the program that the other user can reach.
    testutil::TempDir bin;
    chmod(bin.path().c_str(), 0755);
    std::filesystem::copy_file(PRUNETAIL_BINARY, bin / "prunetail");
    chmod((bin / "prunetail").c_str(), 0755);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (asNobody ? ", as nobody" : ", as this user"));
      testutil::TempDir dir;
      chmod(dir.path().c_str(), 0755);
      WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
      chmod((dir / "a.log").c_str(), 0644);
      mkdir((dir / "sub").c_str(), 0755);
      mkfifo((dir / "fifo").c_str(), 0644);
      ASSERT_EQ(symlink("a.log", (dir / "link.log").c_str()), 0);
      ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
      mkdir((dir / "private").c_str(), 0700);
      WriteFile(dir / "private/a.log", testutil::NumberedLines(300, 10));
      // Within its limit, so that root's run changes nothing either.
      WriteFile(dir / "Prunetal.CFG", std::string("Cut ") + c.cut + " 100\n");
      const int uid = asNobody ? kNobody : -1;
      const Outcome plain =
          testutil::RunBinary(bin / "prunetail", dir.path(), {}, "/dev/null", uid);
      const Outcome dry =
          testutil::RunBinary(bin / "prunetail", dir.path(), {"-n"}, "/dev/null", uid);
      const std::string reason = asNobody && c.nobodyReason != "same" ? c.nobodyReason : c.reason;
      const std::string line =
          reason.empty() ? "" : "prunetail: " + std::string(c.cut) + ": " + reason + "\n";
      EXPECT_EQ(plain.status, asNobody ? c.nobodyStatus : c.rootStatus);
      EXPECT_EQ(plain.err, line);
      EXPECT_EQ(dry.status, plain.status);
      // A dry run also tells of a pattern that matches nothing now.
      const std::string none = c.cut == std::string("none/*.log")
                                   ? "prunetail: Prunetal.CFG:1: pattern 'none/*.log' matches "
                                     "no file\n"
                                   : "";
      EXPECT_EQ(dry.err, none + line);
      EXPECT_EQ(dry.out, plain.out + kDryEnd);
    }
  }
  if (rowsLeftOut) GTEST_SKIP() << "the rows run as another user need root (CI runs as root)";
}

// A normal run, with a log that does not exist yet and an activity log in a
// directory still to come, says nothing on standard error.
TEST(Silence, ANormalRunWithAMissingLogSaysNothing) {
  testutil::TempDir dir;
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG",
            "Log later/act.log 10\nCut a.log 1\nCut not-yet.log 1\nCut none-yet*.log 1\n");
  const Outcome run = RunIn(dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Error Can't Open \"not-yet.log\"\r\n"), std::string::npos);
  // -v gives the reasons of those lines.
  const Outcome verbose = RunIn(dir.path(), {"-v"});
  EXPECT_EQ(verbose.err,
            "prunetail: not-yet.log: No such file or directory\n"
            "prunetail: none-yet*.log: No such file or directory\n"
            "prunetail: later/act.log: No such file or directory\n");
  EXPECT_EQ(verbose.status, 0);
}

// Without a configuration standard error says where it was looked for and
// how to name another directory, with or without -v; the console and the
// status are as they always were.
TEST(MissingConfiguration, SaysWhereItLookedAndHowToLookElsewhere) {
  testutil::TempDir dir, other;
  const std::string console =
      testutil::kBanner +
      "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder As \"EXE\" \r\n"
      "\r\nPress 'Return' Key!\r\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-v"}, {"-n"}, {"-C", other.path()}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    const Outcome run = RunIn(dir.path(), args);
    const std::string where = Canonical(args.size() == 2 ? other.path() : dir.path());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, console);
    EXPECT_EQ(run.err, "prunetail: no Prunetal.CFG in " + where +
                           " (use -C DIR, for example -C /etc/prunetail)\n");
  }
}

// An argument that is no option changes nothing but gets a warning; one
// that names a Prunetal.CFG is told how to have it read.
TEST(Arguments, EachIgnoredArgumentIsWarnedOf) {
  testutil::TempDir dir;
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 100\n");
  const Outcome plain = RunIn(dir.path());
  const Outcome run = RunIn(dir.path(), {"/etc/prunetail/Prunetal.CFG", "extra", "-n",
                                         "Prunetal.CFG", "/Prunetal.CFG", "--", "-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, plain.out + kDryEnd);
  EXPECT_EQ(run.err,
            "prunetail: the argument '/etc/prunetail/Prunetal.CFG' is ignored; Prunetal.CFG is "
            "read from the current directory (use -C /etc/prunetail)\n"
            "prunetail: the argument 'extra' is ignored\n"
            "prunetail: the argument 'Prunetal.CFG' is ignored; Prunetal.CFG is read from the "
            "current directory (use -C .)\n"
            "prunetail: the argument '/Prunetal.CFG' is ignored; Prunetal.CFG is read from the "
            "current directory (use -C /)\n"
            "prunetail: the argument '-v' is ignored\n");
}

// Include reads the *.CFG files of a directory in byte order, their Cut
// lines standing in its place, nested Include lines too, each directory and
// file once; paths count from the main configuration's directory. The run
// is byte for byte the one of the same lines written out in one file, but
// for the status: a directory it names that is missing fails the run.
TEST(Include, SnippetsReadAsIfTheirLinesStoodThere) {
  testutil::TempDir dir, flat;
  for (const auto* d : {&dir, &flat}) {
    for (const char* name : {"a.log", "b.log", "c.log", "m.log", "z.log"}) {
      WriteFile(*d / name, testutil::NumberedLines(300, 10));
    }
  }
  std::filesystem::create_directories(dir / "snips");
  std::filesystem::create_directories(dir / "more");
  WriteFile(dir / "snips/b.CFG", "Cut b.log 1\nCat x\nInclude more\n");
  WriteFile(dir / "snips/A.CFG", "Cut a.log 2\n");   // "A" comes before "b" byte by byte
  WriteFile(dir / "snips/c.txt", "Cut c.log 1\n");   // not a .CFG file
  WriteFile(dir / "snips/.d.CFG", "Cut c.log 1\n");  // hidden
  WriteFile(dir / "snips/a.log", "a decoy: paths count from Prunetal.CFG's directory\n");
  WriteFile(dir / "more/m.CFG", "Cut m.log 1\nInclude snips\nInclude .\n");
  WriteFile(dir / "Prunetal.CFG", "Include snips\nInclude missing\nCut z.log 1\n");
  WriteFile(flat / "Prunetal.CFG", "Cut a.log 2\nCut b.log 1\nCut m.log 1\nCut z.log 1\n");
  const std::string told =
      "prunetail: snips/b.CFG:2: 'Cat' is no keyword; the line is ignored\n"
      "prunetail: more/m.CFG:2: Include directory 'snips' is read already; it is read once\n"
      "prunetail: more/m.CFG:3: './Prunetal.CFG' is read already; it is read once\n"
      "prunetail: Prunetal.CFG:2: Include directory 'missing' is missing; nothing is included\n";
  const Outcome dry = RunIn(dir.path(), {"-n"});
  const Outcome flatDry = RunIn(flat.path(), {"-n"});
  const Outcome real = RunIn(dir.path());
  const Outcome flatReal = RunIn(flat.path());
  EXPECT_EQ(dry.err, told);
  EXPECT_EQ(real.err, told);
  EXPECT_EQ(dry.out, flatDry.out);
  EXPECT_EQ(real.out, flatReal.out);
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(flatReal.status, 0);
  for (const char* name : {"a.log", "b.log", "c.log", "m.log", "z.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(dir / name), ReadFile(flat / name));
  }
  EXPECT_EQ(ReadFile(dir / "snips/a.log"), "a decoy: paths count from Prunetal.CFG's directory\n");
}

// A snippet's settings hold for its own lines, the main file's for the
// main file's (also those before the Include line, and whatever stands
// after it): each file is cut as a run of its file's lines alone cuts it.
TEST(Include, ASnippetsSettingsHoldForItsOwnLinesOnly) {
  testutil::TempDir dir, mainOnly, snipOnly;
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + (i % 5 ? "\n" : "\n\n");
  for (const auto* d : {&dir, &mainOnly, &snipOnly}) {
    WriteFile(*d / "m.log", lines);
    WriteFile(*d / "s.log", lines);
  }
  std::filesystem::create_directories(dir / "snips");
  const std::string snippet = "DefaultSize 1\nCut s.log\nKeepLineEnds\nStartFromBlank\n";
  WriteFile(dir / "snips/s.CFG", snippet);
  WriteFile(dir / "Prunetal.CFG", "Cut m.log\nInclude snips\nDefaultSize 2\n");
  WriteFile(mainOnly / "Prunetal.CFG", "Cut m.log\nDefaultSize 2\n");
  WriteFile(snipOnly / "Prunetal.CFG", snippet);
  const Outcome run = RunIn(dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(RunIn(mainOnly.path()).status, 0);
  EXPECT_EQ(RunIn(snipOnly.path()).status, 0);
  EXPECT_NE(run.out.find("Cutting \"m.log\" Maximum Size - 2048"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cutting \"s.log\" Maximum Size - 1024"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(dir / "m.log"), ReadFile(mainOnly / "m.log"));
  EXPECT_EQ(ReadFile(dir / "s.log"), ReadFile(snipOnly / "s.log"));
  // The snippet's KeepLineEnds did not reach the main file's log.
  EXPECT_NE(ReadFile(dir / "m.log").value_or("").find("\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "s.log").value_or("").find("\r\n"), std::string::npos);
}

// Which files are within their limits, measured before the first cut, is
// told by each file's own default size: a log over the snippet's but within
// the main file's is cut, one within its own is left alone, in a dry run too.
TEST(Include, ASnippetsDefaultSizeTellsWhichOfItsLogsAreOverTheirLimits) {
  testutil::TempDir dir;
  const std::string lines = testutil::NumberedLines(150, 10);  // over 1 KB, within 2
  for (const char* name : {"m.log", "s.log"}) WriteFile(dir / name, lines);
  std::filesystem::create_directories(dir / "snips");
  WriteFile(dir / "snips/s.CFG", "DefaultSize 1\nCut s.log\n");
  WriteFile(dir / "Prunetal.CFG", "Include snips\nDefaultSize 2\nCut m.log\n");
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    const Outcome run =
        RunIn(dir.path(), dry ? std::vector<std::string>{"-n"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Cutting \"s.log\" Maximum Size - 1024 Current Size - " +
                           std::to_string(lines.size())),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\"m.log\""), std::string::npos) << run.out;
  }
  EXPECT_EQ(ReadFile(dir / "m.log"), lines);
}

// Snippets nested deeper than the descriptor limit lets the reader hold
// open are left out with a line and status 1; what the rest names is cut.
TEST(Include, SnippetsPastTheDescriptorLimitAreToldAndFailTheRun) {
  testutil::TempDir dir;
  WriteFile(dir / "z.log", testutil::NumberedLines(300, 10));
  for (int i = 1; i <= 12; ++i) {
    std::string sub(1, 'd');  // not "d" + ..., which GCC 12 at -O3 takes for an overlap
    sub += std::to_string(i);
    std::filesystem::create_directories(dir / sub);
    WriteFile(dir / (sub + "/a.CFG"), "Include d" + std::to_string(i + 1) + "\n");
  }
  WriteFile(dir / "Prunetal.CFG", "Include d1\nCut z.log 1\n");
  const Outcome run = testutil::RunBinary(
      "/bin/sh", dir.path(), {"-c", std::string("ulimit -n 16 && exec ") + PRUNETAIL_BINARY});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("(Too many open files)"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.out.find("Cutting \"z.log\""), std::string::npos) << run.out;
}

// A snippet that someone else could write gives no orders: it is passed
// over with its reason, the run cuts what the rest of the configuration
// names, and ends with status 1, real or dry.
TEST(Include, ASnippetOthersCanWriteIsPassedOver) {
  testutil::TempDir dir;
  for (const char* name : {"a.log", "b.log", "z.log"}) {
    WriteFile(dir / name, testutil::NumberedLines(300, 10));
  }
  std::filesystem::create_directories(dir / "snips");
  chmod((dir / "snips").c_str(), 0755);
  WriteFile(dir / "snips/bad.CFG", "Cut a.log 1\nDefaultSize 1\n");
  chmod((dir / "snips/bad.CFG").c_str(), 0666);
  WriteFile(dir / "snips/good.CFG", "Cut b.log 1\n");
  chmod((dir / "snips/good.CFG").c_str(), 0644);
  WriteFile(dir / "Prunetal.CFG", "Include snips\nCut z.log\nDefaultSize 2\n");
  const std::string told =
      "prunetail: Prunetal.CFG:1: cannot trust 'snips/bad.CFG': its group or others may write it "
      "(mode 0666); it is left out\n";
  const Outcome dry = RunIn(dir.path(), {"-n"});
  const Outcome real = RunIn(dir.path());
  for (const Outcome* run : {&dry, &real}) {
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err, told);
    EXPECT_EQ(run->out.find("Could'nt"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("a.log"), std::string::npos) << run->out;
  }
  EXPECT_NE(real.out.find("Cutting \"b.log\" Maximum Size - 1024"), std::string::npos) << real.out;
  EXPECT_NE(real.out.find("Cutting \"z.log\" Maximum Size - 2048"), std::string::npos) << real.out;
  EXPECT_EQ(ReadFile(dir / "a.log"), testutil::NumberedLines(300, 10));
}

}  // namespace

namespace {

// Every name in `dir` with its bytes.
std::vector<std::pair<std::string, std::string>> Contents(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : testutil::ListDir(dir)) {
    std::string path = dir;
    path.append("/").append(name);
    files.emplace_back(name, ReadFile(path).value_or("<not a file>"));
  }
  return files;
}

// The dry run shows what the real run that follows prints, save its last
// line, also where the real run's own work changes what it meets later: an
// activity log that a first run creates (with that run's lines, here more
// than its limit), and a file met a second time (listed twice, or listed
// and matched), at what the first cut leaves of it. Each way of cutting.
// f0.log, f1.log, ...: appended piece by piece, as GCC 12 at -O3 takes
// `"f" + std::string` for an overlapping memcpy (-Wrestrict).
std::string LogName(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".log";
  return name;
}

TEST(DryRun, ForeseesTheLogTheRunCreatesAndAFileMetAgain) {
  struct Case {
    const char* what;
    std::string cfg;
  };
  std::string manyCuts;
  for (int i = 0; i < 12; ++i) manyCuts += "Cut f" + std::to_string(i) + ".log 2\n";
  const std::vector<Case> cases = {
      {"a first run with a Log line", "Log logs/act.log 1\n" + manyCuts},
      {"a file listed twice", "Cut f0.log 4\nCut f0.log 2\nCut f0.log 1\n"},
      {"listed, then matched", "Cut f1.log 3\nCut f1*.log 1\n"},
      {"both, kept as stored", "KeepLineEnds\nLog logs/act.log 1\n" + manyCuts + "Cut f*.log 1\n"},
      {"both, in place where it can be",
       "InPlace\nStartFromBlank\nLog logs/act.log 1\n" + manyCuts + "Cut f*.log 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    std::filesystem::create_directories(dir / "logs");
    std::string lines;
    // 18 KB: enough for blocks to come off the front of a cut in place.
    for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + (i % 7 ? "\n" : "\n\n");
    for (int i = 0; i < 12; ++i) WriteFile(dir / LogName(i), lines);
    WriteFile(dir / "Prunetal.CFG", c.cfg);
    const auto before = Contents(dir.path());
    const Outcome dry = RunIn(dir.path(), {"-n"});
    EXPECT_EQ(Contents(dir.path()), before);
    EXPECT_TRUE(testutil::ListDir(dir / "logs").empty());
    const Outcome real = RunIn(dir.path());
    EXPECT_EQ(dry.out, real.out + kDryEnd);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(real.status, 0);
  }
  // The log's own cut was foreseen: it is over its limit after a first run.
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  for (int i = 0; i < 12; ++i) {
    WriteFile(dir / LogName(i), testutil::NumberedLines(300, 10));
  }
  WriteFile(dir / "Prunetal.CFG", "Log logs/act.log 1\n" + manyCuts);
  const Outcome dry = RunIn(dir.path(), {"-n"});
  EXPECT_NE(dry.out.find("Cutting \"logs/act.log\" Maximum Size - 1024"), std::string::npos)
      << dry.out;
}

}  // namespace
