// Memory that runs out, as under ulimit -v: at every address-space limit
// from where the program cannot even be loaded to where it has room to cut
// everything, a run ends in one of the ways it documents, never with an
// abort or another signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#define PRUNETAIL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define PRUNETAIL_SANITIZED 1
#endif
#endif

namespace {

using testutil::Outcome;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kTemp = "$$$-!!!.%%%";

// How a run at one limit ended, of the ways it may.
enum class Ending { NotLoaded, NothingCut, SomeLeftUncut, AllCut, Undocumented };

struct Level {
  long kb;
  Ending ending;
};

class AddressSpace : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef PRUNETAIL_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator reserves terabytes of address space, so no "
                    "limit lets it start, and must come first, so none can be preloaded";
#endif
    raw = testutil::NumberedLines(300, 100);
  }

  // The files of a case written afresh.
  void Prepare(const std::vector<std::string>& logs, const std::string& cfg) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    for (const std::string& log : logs) WriteFile(dir / log, raw);
    WriteFile(dir / "Prunetal.CFG", cfg);
  }

  // The program run on them at `kb` KiB.
  Outcome RunAt(long kb, const std::vector<std::string>& logs, const std::string& cfg) {
    Prepare(logs, cfg);
    return testutil::RunBinaryInAddressSpace(PRUNETAIL_BINARY, dir.path(), kb);
  }

  // Which documented ending `run` is; each one's own marks checked on the
  // way (what it says, what it left on the disk).
  Ending EndingOf(const Outcome& run, const std::vector<std::string>& logs) {
    // Before main: the exec fails, or the loader cannot map the C library or
    // set up the first thread (status 127, which the program never ends
    // with), or the kernel cannot finish the exec (SIGSEGV or SIGKILL,
    // nothing said).
    if ((run.status == 127 && run.out.empty()) ||
        ((run.signal == SIGSEGV || run.signal == SIGKILL) && run.out.empty() && run.err.empty())) {
      return Ending::NotLoaded;
    }
    const std::vector<std::string> names = testutil::ListDir(dir.path());
    for (const std::string& name : names) EXPECT_NE(name, kTemp) << "a temporary file left";
    const bool toldOfMemory = run.out.find("Ran out of Memory!\r\n") != std::string::npos ||
                              run.out.find(",Out Of Memory!\r\n") != std::string::npos;
    const bool saidWhy = run.err.find("Cannot allocate memory") != std::string::npos;
    auto isCut = [&](const std::string& log) {
      return ReadFile(dir / log).value_or("").substr(0, 3) == "On ";
    };
    switch (run.status) {
      case 255:
        EXPECT_NE(run.out.find("Ran out of Memory!\r\n"), std::string::npos) << run.out;
        EXPECT_TRUE(saidWhy) << run.err;
        for (const std::string& log : logs) EXPECT_EQ(ReadFile(dir / log), raw) << log;
        EXPECT_FALSE(testutil::Exists(dir / "act.log"));
        return Ending::NothingCut;
      case 1:
        EXPECT_TRUE(toldOfMemory) << run.out;
        EXPECT_TRUE(saidWhy) << run.err;
        for (const std::string& log : logs) {
          EXPECT_TRUE(isCut(log) || ReadFile(dir / log) == raw) << log;
        }
        return Ending::SomeLeftUncut;
      case 0:
        EXPECT_FALSE(toldOfMemory) << run.out;
        for (const std::string& log : logs) EXPECT_TRUE(isCut(log)) << log;
        return Ending::AllCut;
      default:
        ADD_FAILURE() << "status " << run.status << ", signal " << run.signal << "\n"
                      << run.out << run.err;
        return Ending::Undocumented;
    }
  }

  testutil::TempDir dir;
  std::string raw;
};

// Page by page from below the lowest limit the program loads at (found in
// coarse steps) until several limits in a row cut everything.
TEST_F(AddressSpace, AtEveryLimitARunEndsAsDocumentedNeverWithAnAbort) {
  struct Case {
    const char* what;
    std::vector<std::string> logs;
    std::string cfg;
  };
  std::string longCfg = "Log act.log\n";
  for (int i = 0; i < 200; ++i) longCfg += "Cut a.log 10\n";
  const std::vector<Case> cases = {
      {"a few files and the activity log",
       {"a.log", "b.log", "c.log"},
       "Log act.log\nCut a.log 10\nCut b.log 10\nCut c.log 10\n"},
      {"a long configuration", {"a.log"}, longCfg},
  };
  // KiB: a page; the coarse step; how far above where it loads it must
  // have room for everything.
  constexpr long kPage = 4, kCoarse = 256, kRoom = 16L * 1024, kCeiling = 256L * 1024;
  constexpr int kRoomyInARow = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long loadsAt = kCoarse;
    while (loadsAt < kCeiling &&
           EndingOf(RunAt(loadsAt, c.logs, c.cfg), c.logs) == Ending::NotLoaded) {
      loadsAt += kCoarse;
    }
    std::vector<Level> levels;
    int roomy = 0;
    ASSERT_LT(loadsAt, kCeiling) << "not loaded at any limit below " << kCeiling << " KiB";
    const long top = loadsAt + kRoom;
    for (long kb = loadsAt - kCoarse + kPage; kb < top && roomy < kRoomyInARow; kb += kPage) {
      SCOPED_TRACE(kb);
      const Ending ending = EndingOf(RunAt(kb, c.logs, c.cfg), c.logs);
      // Once loaded at one limit, at every larger one.
      if (ending == Ending::NotLoaded && !levels.empty() &&
          levels.back().ending != Ending::NotLoaded) {
        ADD_FAILURE() << "not loaded at " << kb << " KiB, though it was at " << levels.back().kb;
      }
      roomy = ending == Ending::AllCut ? roomy + 1 : 0;
      levels.push_back({kb, ending});
    }
    ASSERT_EQ(roomy, kRoomyInARow) << "no limit below " << top << " KiB let it cut everything";
    int counts[5] = {};
    for (const Level& level : levels) ++counts[static_cast<int>(level.ending)];
    // The sweep went through where memory runs out, not only around it.
    EXPECT_GT(counts[static_cast<int>(Ending::NotLoaded)], 0);
    EXPECT_GT(counts[static_cast<int>(Ending::NothingCut)], 0);
    EXPECT_EQ(counts[static_cast<int>(Ending::Undocumented)], 0);
    RecordProperty(std::string(c.what) + ": limits",
                   std::to_string(levels.size()) + " from " + std::to_string(levels.front().kb) +
                       " to " + std::to_string(levels.back().kb) + " KiB");
    RecordProperty(std::string(c.what) + ": not loaded, nothing cut, some left, all cut",
                   std::to_string(counts[0]) + ", " + std::to_string(counts[1]) + ", " +
                       std::to_string(counts[2]) + ", " + std::to_string(counts[3]));
  }
}

// An allocation that fails where neither a cut nor the reading of the
// configuration is there to tell it (the console's own buffers, made at the
// first line each stream shows): the run ends with the memory message and
// the status of how far it got, never with an abort. Each of the first
// allocations of the console's size made to fail in turn.
TEST_F(AddressSpace, MemoryThatRunsOutBetweenTheCutsEndsTheRunWithItsMessage) {
  const std::vector<std::string> logs = {"a.log", "b.log"};
  const std::string cfg = "Cut a.log 10\nCut b.log 10\n";
  const std::string stopsHere =
      "prunetail: Cannot allocate memory; the run stops here, the files after the last one "
      "shown left as they are\n";
  int unloaded = 0, stopped = 0;
  for (int nth = 1; nth <= 16; ++nth) {
    SCOPED_TRACE(nth);
    Prepare(logs, cfg);
    setenv("LD_PRELOAD", LARGE_ALLOC_FAILS, 1);
    setenv("PRUNETAIL_TEST_FAIL_ALLOC_SIZE", "4096", 1);
    setenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC", std::to_string(nth).c_str(), 1);
    const Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-v"});
    unsetenv("LD_PRELOAD");
    unsetenv("PRUNETAIL_TEST_FAIL_ALLOC_SIZE");
    unsetenv("PRUNETAIL_TEST_FAIL_LARGE_ALLOC");
    EXPECT_NE(EndingOf(run, logs), Ending::NotLoaded);
    if (run.out == "Ran out of Memory!\r\n") {
      // Before the banner: nothing was read, nothing cut.
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, "prunetail: Cannot allocate memory; nothing was cut\n");
      ++unloaded;
    }
    if (run.status == 1 && run.out.ends_with("\r\nRan out of Memory!\r\n")) {
      EXPECT_TRUE(run.err.ends_with(stopsHere)) << run.err;
      ++stopped;
    }
  }
  EXPECT_GT(unloaded, 0);
  EXPECT_GT(stopped, 0);
}

}  // namespace
