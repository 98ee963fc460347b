// Odd and hostile input, end to end: whatever the files and the
// configuration hold, the run ends with status 0, leaves no temporary file,
// and a cut file is its notice followed by a stored suffix of the old text.

#include <gtest/gtest.h>

#include <random>
#include <string>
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
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  for (const OddFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::string now = ReadFile(dir / f.name).value_or("<missing>");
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

TEST(Hostile, ARandomConfigurationIsReadWithoutComplaint) {
  testutil::TempDir dir;
  // Line ends now and then, so that some lines begin with keyword letters.
  std::string cfg = Random(1 << 20, 3);
  for (size_t i = 0; i < cfg.size(); i += 97) cfg[i] = '\n';
  WriteFile(dir / "Prunetal.CFG", cfg);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(Hostile, AHundredThousandCutLines) {
  testutil::TempDir dir;
  WriteFile(dir / "a.log", testutil::NumberedLines(300, 10));
  std::string cfg;
  for (int i = 0; i < 100000; ++i) cfg += i % 2 == 0 ? "Cut a.log 1\n" : "Cut missing.log 1\n";
  WriteFile(dir / "Prunetal.CFG", cfg);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  size_t missing = 0;
  for (size_t at = run.out.find("Error Can't Open \"missing.log\"\r\n"); at != std::string::npos;
       at = run.out.find("Error Can't Open \"missing.log\"\r\n", at + 1)) {
    ++missing;
  }
  EXPECT_EQ(missing, 50000u);
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
}

}  // namespace
