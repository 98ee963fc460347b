// Runs the built program in fresh directories and checks its exact console
// bytes, the files it leaves and its exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kBanner;

using testutil::Outcome;

// With /dev/null as the default input, a read meets end of file at once, so the prompt for Return
// cannot hang a test.
Outcome RunIn(const std::string& dir, const std::vector<std::string>& args = {},
              const std::string& input = "/dev/null") {
  return testutil::RunBinary(PRUNETAIL_BINARY, dir, args, input);
}

// Both sizes are in bytes, so a configured limit of 1 is passed as 1024. The path is spelled as in
// the configuration, backslashes included.
std::string Cutting(const std::string& path, long long limit, long long old) {
  return "Cutting \"" + path + "\" Maximum Size - " + std::to_string(limit) + " Current Size - " +
         std::to_string(old) + "\r\n";
}

TEST(EndToEnd, WithoutConfigurationItWaitsForReturnAndEnds255) {
  testutil::TempDir dir;
  const Outcome run = RunIn(dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kBanner +
                         "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder As "
                         "\"EXE\" \r\n\r\nPress 'Return' Key!\r\n");
  // Standard error names the directory searched and the way to another.
  EXPECT_EQ(run.err, "prunetail: no Prunetal.CFG in " +
                         std::filesystem::canonical(dir.path()).string() +
                         " (use -C DIR, for example -C /etc/prunetail)\n");
  // A run without configuration must not create anything in the directory.
  EXPECT_TRUE(ListDir(dir.path()).empty());

  // A Return typed at the prompt ends the wait the same way.
  testutil::TempDir input;
  // Kept in a second directory, so the one under test still has no files when the program runs
  // again.
  WriteFile(input / "return", "\n");
  EXPECT_EQ(RunIn(dir.path(), {}, input / "return").status, 255);
}

TEST(EndToEnd, CutsA300KBLogToThePredictedBytesAndThenLeavesItAlone) {
  testutil::TempDir dir;
  const std::string raw = testutil::NumberedLines(3000, 100);  // 300000 bytes
  WriteFile(dir / "app.log", raw);
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\r\n");

  // Taken before the program starts, so the date in the notice can be checked against a time no
  // later than the cut.
  const std::time_t since = std::time(nullptr);
  const Outcome first = RunIn(dir.path());
  // 300000 -> 200000 -> 133332 -> 88888 bytes kept from the end, less the
  // rest of the line the cut point falls in.
  const size_t cutPoint = 300000 - 88888;
  // The cut point is 211112, inside the 100-byte line that starts at 211100. Its line feed is at
  // 211199, so the kept text starts at 211200 and is 88800 bytes long, 888 whole lines.
  const std::string kept = raw.substr(raw.find('\n', cutPoint) + 1);
  const auto cut = ReadFile(dir / "app.log");
  const std::string expected = "On " + testutil::NoticeDate(cut, since) +
                               " This File Was Cut To Size By Prunetail V1.0, Copyright (C) 2026 "
                               "The Prunetail Authors\r\n\r\n" +
                               kept;
  // Compares the optional itself, so a missing file fails the check without being dereferenced.
  EXPECT_EQ(cut, expected);
  // The limit of 100 is shown as 102400 bytes, and the new size counts the notice as well as the
  // kept lines.
  EXPECT_EQ(first.out, kBanner + Cutting("app.log", 102400, 300000) + "New File Size - " +
                           std::to_string(expected.size()) +
                           "\r\n\r\nPrunetail Cut One File In This Session\r\n");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The exact listing shows that the temporary file is gone after a successful cut.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "app.log"}));

  // Notice and kept lines together stay below 102400 bytes, so this run finds nothing to do and
  // must not add a second notice.
  const Outcome second = RunIn(dir.path());
  EXPECT_EQ(second.out, kBanner + "\r\nPrunetail Did'nt Cut Any Files In This Session\r\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(ReadFile(dir / "app.log"), expected);
}

TEST(EndToEnd, ArgumentsThatAreNoOptionsChangeNothing) {
  testutil::TempDir plain, withArgs;
  // Both directories get the same files, with one log to cut and one missing, so the comparison
  // covers the error path too.
  for (const auto* dir : {&plain, &withArgs}) {
    WriteFile(*dir / "a.log", testutil::NumberedLines(300, 10));
    WriteFile(*dir / "Prunetal.CFG", "Cut a.log 1\nCut gone.log 1\n");
  }
  const Outcome a = RunIn(plain.path());
  // Naming Other.CFG must not replace Prunetal.CFG: that file does not exist here, yet the output
  // has to match the plain run.
  const Outcome b = RunIn(withArgs.path(), {"Other.CFG", "help", "--", "-x"});
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(ReadFile(plain / "a.log"), ReadFile(withArgs / "a.log"));
}

TEST(EndToEnd, EveryFileMissingStillEnds0) {
  testutil::TempDir dir;
  // The second name also lies in a directory that does not exist, and the error must still show
  // its backslash.
  WriteFile(dir / "Prunetal.CFG", "Cut one.log 10\nCut logs\\two.log 10\n");
  const Outcome run = RunIn(dir.path());
  EXPECT_EQ(run.out, kBanner +
                         "Error Can't Open \"one.log\"\r\nError Can't Open \"logs\\two.log\"\r\n"
                         "\r\nPrunetail Did'nt Cut Any Files In This Session\r\n");
  // A missing log is reported but is no failure of the run, unlike a missing configuration, which
  // ends with 255.
  EXPECT_EQ(run.status, 0);
}

TEST(EndToEnd, ActivityLogAloneIsCutByItsOwnLimit) {
  testutil::TempDir dir;
  WriteFile(dir / "act.log", testutil::NumberedLines(300, 10));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 1\n");
  const Outcome run = RunIn(dir.path());
  // The run's own lines (179 bytes) come on top before the log's cut.
  EXPECT_EQ(run.out.substr(0, kBanner.size() + Cutting("act.log", 1024, 3179).size()),
            kBanner + Cutting("act.log", 1024, 3179));
  const std::string tail = "\r\nPrunetail Cut One File In This Session\r\n";
  // Only the start and the end of the output are compared; the new size printed between them is
  // left open.
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_EQ(run.status, 0);
}

TEST(EndToEnd, BackslashPathsWorkAndAreShownAsWritten) {
  testutil::TempDir dir;
  mkdir((dir / "logs").c_str(), 0755);
  WriteFile(dir / "logs/app.log", testutil::NumberedLines(300, 10, "\n"));  // bare LF
  // The Cut line has no size of its own, so DefaultSize applies and the announced limit is 1 *
  // 1024 bytes.
  WriteFile(dir / "Prunetal.CFG", "DefaultSize 1\nCut logs\\app.log\n");
  const Outcome run = RunIn(dir.path());
  EXPECT_EQ(run.out.substr(kBanner.size(), Cutting("logs\\app.log", 1024, 3000).size()),
            Cutting("logs\\app.log", 1024, 3000));
  const std::string cut = ReadFile(dir / "logs/app.log").value_or("");
  // The blank line that closes the notice is in CR LF form even though the log used bare LF.
  EXPECT_NE(cut.find("\r\n\r\n"), std::string::npos);
  // A line feed directly after an x would be an unconverted ending; a converted one reads "x\r\n"
  // and does not match.
  EXPECT_EQ(cut.find("x\n"), std::string::npos);  // every kept line now ends in CR LF
  // The temporary file is made beside the log, so it is this subdirectory that must hold nothing
  // else.
  EXPECT_EQ(ListDir(dir / "logs"), std::vector<std::string>{"app.log"});
}

}  // namespace
