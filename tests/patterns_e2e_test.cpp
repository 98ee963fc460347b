// Cut lines with patterns, run through the built program: which files each
// one stands for, in which order, and how the console names them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kBanner;

// 3000 bytes: over a limit of 1 KB.
const std::string kBig = testutil::NumberedLines(300, 10);

std::string Cut(const std::string& shown, const testutil::TempDir& dir, const std::string& path) {
  return "Cutting \"" + shown + "\" Maximum Size - 1024 Current Size - 3000\r\nNew File Size - " +
         std::to_string(ReadFile(dir / path).value_or("").size()) + "\r\n";
}

TEST(Patterns, EachMatchIsCutAsIfListedOnItsOwn) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "logs/old.log");  // a directory
  ASSERT_EQ(mkfifo((dir / "logs/pipe.log").c_str(), 0600), 0);
  for (const char* name : {"logs/b.log", "logs/a.log", "logs/$$$-!!!.%%%", "logs/act.log",
                           "star*.log", "starry.log"}) {
    WriteFile(dir / name, kBig);
  }
  WriteFile(dir / "logs/c.log", "within its limit\n");
  WriteFile(dir / "Prunetal.CFG",
            "Log logs\\act.log 100\n"
            "Cut logs\\*.log 1\n"
            "Cut none*.log 1\n"
            "Cut star*.log 1\n"
            "Cut logs/[ab].log 1\n");
  // A dry run tells of the pattern that matches nothing, and changes nothing.
  const testutil::Outcome dry = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-n"});
  EXPECT_EQ(dry.err, "prunetail: Prunetal.CFG:3: pattern 'none*.log' matches no file\n");
  EXPECT_EQ(ReadFile(dir / "logs/a.log"), kBig);
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner + Cut("logs\\a.log", dir, "logs/a.log") +
                         Cut("logs\\b.log", dir, "logs/b.log") +
                         "Error Can't Open \"none*.log\"\r\n" + Cut("star*.log", dir, "star*.log") +
                         "\r\nPrunetail Cut 3 Files In This Session\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(dir / "starry.log"), kBig);  // the name that exists is taken literally
  // The stale temporary file went the way every cut's does.
  EXPECT_EQ(
      testutil::ListDir(dir / "logs"),
      (std::vector<std::string>{"a.log", "act.log", "b.log", "c.log", "old.log", "pipe.log"}));
  const std::string log = ReadFile(dir / "logs/act.log").value_or("");
  EXPECT_EQ(log.substr(0, kBig.size()), kBig);
  EXPECT_NE(log.find("Cutting \"logs\\b.log\" Maximum Size - 1024 Current Size - 3000\r\n"),
            std::string::npos);
}

TEST(Patterns, StartFromBlankAppliesToEveryMatch) {
  testutil::TempDir dir;
  // An empty line 400 bytes from the end: the kept part begins after it.
  const std::string tail = testutil::NumberedLines(40, 10);
  const std::string text = testutil::NumberedLines(260, 10) + "\r\n" + tail;
  WriteFile(dir / "one.txt", text);
  WriteFile(dir / "two.txt", text);
  WriteFile(dir / "Prunetal.CFG", "StartFromBlank\nCut *.txt 1\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  for (const char* name : {"one.txt", "two.txt"}) {
    SCOPED_TRACE(name);
    const std::string cut = ReadFile(dir / name).value_or("");
    // The notice line, its empty line, and the lines after the empty one.
    EXPECT_EQ(cut.substr(cut.find("\r\n")), "\r\n\r\n" + tail);
  }
  EXPECT_NE(run.out.find("\r\nPrunetail Cut 2 Files In This Session\r\n"), std::string::npos);
}

}  // namespace

namespace {

// Records as a login accounting file holds them: binary numbers, short
// names and long runs of NUL bytes.
std::string BinaryRecords(size_t bytes) {
  std::string records;
  for (uint32_t n = 1; records.size() < bytes; ++n) {
    std::string record(384, '\0');
    record[0] = 7;
    record[4] = static_cast<char>(n & 0xff);
    record[5] = static_cast<char>(n >> 8);
    record.replace(8, 5, "pts/0");
    record.replace(44, 4, "root");
    record[340] = '\x93';
    record[341] = '\x01';
    records += record;
  }
  return records;
}

// A pattern that matches compressed and binary files beside the logs
// passes them over, untouched and without a line (told under -v); a log
// with a writer's hole at its start (NUL bytes, then lines) is still text
// and is cut, as is a plain one.
TEST(Patterns, FilesThatAreNotTextArePassedOver) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  WriteFile(dir / "logs/app.log", kBig);
  WriteFile(dir / "logs/holed.log", std::string(5000, '\0') + kBig);
  const std::string records = BinaryRecords(8000);
  WriteFile(dir / "logs/wtmp", records);
  WriteFile(dir / "logs/old.txt", kBig);
  ASSERT_EQ(std::system(("gzip -k -n " + (dir / "logs/old.txt") + " && mv " +
                         (dir / "logs/old.txt.gz") + " " + (dir / "logs/blob.gz"))
                            .c_str()),
            0);
  std::remove((dir / "logs/old.txt").c_str());
  const std::string gz = ReadFile(dir / "logs/blob.gz").value_or("");
  ASSERT_GT(gz.size(), 0u);
  // Over the limit of 1 KB, as everything else is.
  WriteFile(dir / "logs/blob.gz", gz + std::string(2000, '\0'));
  const std::string blob = ReadFile(dir / "logs/blob.gz").value_or("");
  WriteFile(dir / "Prunetal.CFG", "Cut logs/* 1\n");
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    WriteFile(dir / "logs/app.log", kBig);
    WriteFile(dir / "logs/holed.log", std::string(5000, '\0') + kBig);
    const testutil::Outcome run =
        testutil::RunBinary(PRUNETAIL_BINARY, dir.path(),
                            verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\r\nPrunetail Cut 2 Files In This Session\r\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(ReadFile(dir / "logs/blob.gz") == blob);
    EXPECT_TRUE(ReadFile(dir / "logs/wtmp") == records);
    EXPECT_EQ(ReadFile(dir / "logs/app.log").value_or("").substr(0, 3), "On ");
    const std::string holed = ReadFile(dir / "logs/holed.log").value_or("");
    EXPECT_EQ(holed.substr(0, 3), "On ");
    EXPECT_EQ(holed.find('\0'), std::string::npos);
    const std::string told = verbose ? "prunetail: logs/blob.gz: it is gzip compressed\n" : "";
    EXPECT_EQ(run.err.find("prunetail: logs/blob.gz: ") != std::string::npos, verbose) << run.err;
    if (verbose) {
      EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("prunetail: logs/wtmp: its first 4096 bytes hold NUL bytes among "
                             "bytes that text does not hold\n"),
                std::string::npos)
          << run.err;
    }
  }
  std::remove((dir / "logs/blob.gz").c_str());
  if (access("/usr/bin/gzip", X_OK) == 0) {
    WriteFile(dir / "logs/blob.gz", gz);
    EXPECT_EQ(std::system(("gzip -t " + (dir / "logs/blob.gz")).c_str()), 0);
  }
}

}  // namespace
