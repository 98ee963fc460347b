// A root run with only some of root's rights, as a service unit or a
// container gives them, against a log that another user's program keeps
// open and appends to: whatever the run may do, the log is cut in place or
// left alone, never replaced under its writer.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

constexpr uid_t kUser = 64001;  // a spare id no account uses
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// How long the writer goes on, and how often the program runs meanwhile.
// (The reliability runs go on for a minute.)
constexpr auto kWriting = std::chrono::seconds(8);
constexpr auto kEvery = std::chrono::seconds(2);

struct Rights {
  const char* name;
  const char* bounding;  // setpriv's --bounding-set
  bool mayCutInPlace;    // with these rights the writers can all be seen
};

void PrintTo(const Rights& rights, std::ostream* out) { *out << rights.name; }

// The service unit's set, Docker's default set, and the unit's set less
// CAP_LEASE.
const Rights kRights[] = {
    {"TheUnitsSet", "-all,+chown,+fowner,+dac_override,+lease,+sys_ptrace", true},
    {"DockersDefaultSet",
     "-all,+chown,+dac_override,+fsetid,+fowner,+mknod,+net_raw,+setgid,+setuid,+setfcap,"
     "+setpcap,+net_bind_service,+sys_chroot,+kill,+audit_write",
     false},
    {"TheUnitsSetWithoutLease", "-all,+chown,+fowner,+dac_override,+sys_ptrace", true},
};

// Lines of a writer "Z" that has ended, `bytes` or a little more.
std::string OldLines(size_t bytes) {
  std::string text;
  for (int n = 1; text.size() < bytes; ++n) text += "Z " + std::to_string(n) + " xxxxxxxxxx\r\n";
  return text;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// Whether process `pid` writes to the file `inode` while it still has a
// name: a descriptor of that file, and none of a file without names.
::testing::AssertionResult WritesTheNamedFile(pid_t pid, ino_t inode) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return ::testing::AssertionFailure() << "cannot list " << fds;
  bool found = false;
  std::string deleted;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const struct stat st = StatOf(fds + "/" + entry->d_name);
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) deleted = entry->d_name;
    if (st.st_ino == inode && st.st_nlink > 0) found = true;
  }
  closedir(dir);
  if (!deleted.empty()) {
    return ::testing::AssertionFailure() << "descriptor " << deleted << " is a deleted file";
  }
  if (!found) return ::testing::AssertionFailure() << "no descriptor of the log";
  return ::testing::AssertionSuccess();
}

class WithRights : public ::testing::TestWithParam<Rights> {};

TEST_P(WithRights, AnotherUsersAppendedLogLosesNoLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  const Rights& rights = GetParam();
  testutil::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string log = dir / "app.log";
  WriteFile(log, OldLines(size_t{200} * 1024));
  ASSERT_EQ(chown(log.c_str(), kUser, kUser), 0);
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 64\n");
  const ino_t inode = StatOf(log).st_ino;
  // About 400 KB a second: every run finds the log over its limit.
  testutil::Appender writer(log, "A", 40, {.uid = kUser, .pauseMicros = 100});
  writer.AwaitFirstLine();
  const std::vector<std::string> args = {"--bounding-set=" + std::string(rights.bounding),
                                         "--inh-caps=-all", "--", PRUNETAIL_BINARY, "-v"};
  int runs = 0, inPlace = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + kWriting;
  while (std::chrono::steady_clock::now() < until) {
    const testutil::Outcome run = testutil::RunBinary(kSetpriv, dir.path(), args);
    ++runs;
    SCOPED_TRACE(run.out + run.err);
    const bool cut =
        run.out.find("\r\nPrunetail Cut One File In This Session\r\n") != std::string::npos;
    const bool refusal = run.out.find("Error Can't Cut \"app.log\",It Is Open For Writing!\r\n") !=
                         std::string::npos;
    EXPECT_TRUE(cut != refusal);
    inPlace += cut ? 1 : 0;
    refused += refusal ? 1 : 0;
    EXPECT_EQ(StatOf(log).st_ino, inode);
    EXPECT_TRUE(WritesTheNamedFile(writer.pid(), inode));
    std::this_thread::sleep_for(kEvery);
  }
  const long last = writer.Stop();
  ASSERT_GT(last, 0);
  const std::string now = ReadFile(log).value_or("");
  // The notice of the last cut, if any, and its empty line; then nothing
  // but the writers' lines, the appender's running on to its last.
  size_t body = 0;
  if (now.substr(0, 3) == "On ") body = now.find("\r\n\r\n") + 4;
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.count("A") == 1 ? lines.last.at("A") : 0, last);
  if (inPlace == 0) {
    EXPECT_EQ(lines.first.count("A") == 1 ? lines.first.at("A") : 0, 1);
  }
  if (rights.mayCutInPlace) {
    EXPECT_EQ(inPlace, runs);
  } else {
    EXPECT_EQ(refused, runs);
  }
  std::printf("%s: %d runs, %d cut in place, %d refused, %ld lines written\n", rights.name, runs,
              inPlace, refused, last);
}

INSTANTIATE_TEST_SUITE_P(RootRuns, WithRights, ::testing::ValuesIn(kRights),
                         [](const ::testing::TestParamInfo<Rights>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
