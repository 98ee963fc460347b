// Odd and hostile input, end to end: whatever the files and the
// configuration hold, the run ends with status 0, leaves no temporary file,
// and a cut file is its notice followed by a stored suffix of the old text.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

struct OddFile {
  const char* name;
  std::string bytes;
  int limitKB;
};

std::string Random(size_t n, unsigned seed, int low = 0, int high = 255) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(low, high);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(random));
  return s;
}

TEST(Hostile, OddFilesAreCutOrLeftWhole) {
  const std::string z(1, '\x1a');
  std::string nuls = testutil::NumberedLines(300, 10);
  for (size_t i = 0; i < nuls.size(); i += 7) nuls[i] = '\0';
  const std::vector<OddFile> files = {
      {"nul.log", nuls, 1},
      {"oneline.log", std::string(50 << 20, 'L'), 1},  // 50 MB, no line end
      {"crs.log", std::string(3000, '\r'), 1},
      {"lfs.log", std::string(3000, '\n'), 1},
      {"empty.log", "", 1},
      {"ctrlz.log", testutil::NumberedLines(150, 10) + z + testutil::NumberedLines(150, 10) + z, 1},
      {"utf8.log", Random(3000, 1, 128, 255), 1},
      {"binary.log", Random(300000, 2), 100},
  };
  testutil::TempDir dir;
  std::string cfg;
  for (const OddFile& f : files) {
    WriteFile(dir / f.name, f.bytes);
    cfg += "Cut " + std::string(f.name) + " " + std::to_string(f.limitKB) + "\n";
  }
  WriteFile(dir / "Prunetal.CFG", cfg);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  // Random bytes are no text: refused by name, left whole. The rest, NUL
  // bytes among text included, are text.
  const std::string refused = "Error Can't Cut \"binary.log\",It Is Not A Text File!\r\n";
  EXPECT_EQ(run.status, 1);
  const size_t error = run.out.find("Error");
  EXPECT_EQ(run.out.substr(error, refused.size()), refused) << run.out;
  EXPECT_EQ(run.out.find("Error", error + 1), std::string::npos) << run.out;
  for (const OddFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::string now = ReadFile(dir / f.name).value_or("<missing>");
    if (std::string_view(f.name) == "binary.log") {
      EXPECT_TRUE(now == f.bytes);
      continue;
    }
    if (now == f.bytes) {
      EXPECT_LE(f.bytes.size(), static_cast<size_t>(f.limitKB) * 1024);
      continue;
    }
    ASSERT_EQ(now.substr(0, 3), "On ");
    const std::string body = now.substr(now.find("\r\n\r\n") + 4);
    const std::string all = testutil::Stored(testutil::Delivered(f.bytes));
    ASSERT_LE(body.size(), all.size());
    EXPECT_TRUE(all.compare(all.size() - body.size(), body.size(), body) == 0);
  }
  EXPECT_EQ(ListDir(dir.path()).size(), files.size() + 1);  // no temporary file
}

// A configuration of random lines: every keyword in any case, with or
// without letters after it, with random arguments (numbers past 2^32, signs,
// odd bytes), among comments, random bytes, long lines and every kind of
// line end. No byte is a path separator, so whatever the lines name lies in
// the test's directory.
std::string RandomConfiguration(size_t lines, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto bytes = [&](size_t n, int low, int high) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(
          low + static_cast<int>(pick(static_cast<size_t>(high) - static_cast<size_t>(low) + 1)));
      s += c == '/' || c == '\\' ? '_' : c;
    }
    return s;
  };
  const char* const keywords[] = {"Log", "Cut", "DefaultSize", "StartFromBlank"};
  const char* const spaces[] = {"", " ", "  ", "\t", " \t\v\f "};
  const char* const ends[] = {"\n", "\r\n", "\r", "\n\r\n"};
  std::string cfg;
  for (size_t i = 0; i < lines; ++i) {
    std::string line = spaces[pick(5)];
    const size_t kind = pick(8);
    if (kind < 4) {
      for (const char* k = keywords[kind]; *k != '\0'; ++k) {
        line += pick(2) == 0 ? *k : static_cast<char>(*k ^ 0x20);  // either case
      }
      if (pick(4) == 0) line += bytes(1 + pick(3), 'a', 'z');  // "Cutter", "LogFile"
      line += spaces[pick(5)];
      if (pick(3) != 0) line += bytes(1 + pick(12), 33, 126);  // a path
      line += spaces[pick(5)];
      const char* const signs[] = {"", "+", "-", "--"};
      if (pick(3) != 0) line += signs[pick(4)] + bytes(pick(14), '0', '9');
      if (pick(5) == 0) line += bytes(pick(20), 1, 255);  // anything after
    } else if (kind == 4) {
      line += pick(2) == 0 ? "%" : ";";
      line += bytes(pick(40), 1, 255);
    } else if (kind == 5) {
      line += bytes(200 + pick(400), 32, 126);  // longer than a line's cells
    } else {
      line += bytes(pick(60), 0, 255);
    }
    cfg += line + ends[pick(4)];
  }
  return cfg;
}

TEST(Hostile, ARandomConfigurationIsReadWithoutComplaint) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    testutil::TempDir dir;
    WriteFile(dir / "Prunetal.CFG", RandomConfiguration(4000, seed));
    const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
    EXPECT_EQ(run.status, 0);
    // Nothing on standard error but lint lines, each ending in a bare LF.
    size_t at = 0;
    while (at < run.err.size()) {
      EXPECT_EQ(run.err.compare(at, 24, "prunetail: Prunetal.CFG:"), 0) << run.err.substr(at, 80);
      const size_t end = run.err.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      at = end + 1;
    }
    EXPECT_NE(run.out.find("Error Can't Open \""), std::string::npos);  // Cut lines were read
    EXPECT_NE(run.out.find(" In This Session\r\n"), std::string::npos);
    EXPECT_FALSE(testutil::Exists(dir / "$$$-!!!.%%%"));
  }
}

TEST(Hostile, AHundredThousandCutLines) {
  testutil::TempDir dir;
  WriteFile(dir / "a", testutil::NumberedLines(300, 10));
  // Short lines: a hundred thousand of them within the largest
  // configuration that is read.
  std::string cfg;
  for (int i = 0; i < 100000; ++i) cfg += i % 2 == 0 ? "Cut a 1\n" : "Cut m 1\n";
  WriteFile(dir / "Prunetal.CFG", cfg);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  size_t missing = 0;
  for (size_t at = run.out.find("Error Can't Open \"m\"\r\n"); at != std::string::npos;
       at = run.out.find("Error Can't Open \"m\"\r\n", at + 1)) {
    ++missing;
  }
  EXPECT_EQ(missing, 50000u);
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
}

}  // namespace
