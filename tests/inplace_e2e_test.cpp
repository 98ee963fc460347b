// Runs of the program on logs that other programs, or the run itself, keep
// open and append to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lines of a writer "Z" that has ended, `bytes` or a little more.
std::string OldLines(size_t bytes) {
  std::string text;
  for (int n = 1; text.size() < bytes; ++n) text += "Z " + std::to_string(n) + " xxxxxxxxxx\r\n";
  return text;
}

TEST(InPlaceRun, ALogAProgramKeepsOpenIsCutInPlace) {
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  WriteFile(dir / "app.log", OldLines(size_t{800} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
  const ino_t inode = InodeOf(dir / "app.log");
  testutil::Appender writer(dir / "app.log", "A");
  writer.AwaitFirstLine();
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  const long last = writer.Stop();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\r\nCutting \"app.log\" Maximum Size - 102400 Current Size - "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\r\nNew File Size - "), std::string::npos);
  EXPECT_NE(run.out.find("\r\nPrunetail Cut One File In This Session\r\n"), std::string::npos);
  EXPECT_EQ(InodeOf(dir / "app.log"), inode);
  const std::string now = ReadFile(dir / "app.log").value_or("");
  ASSERT_EQ(now.substr(0, 3), "On ");
  const size_t body = now.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body + 4), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.at("A"), last);
}

// A thread that holds the log without O_APPEND where only its own table
// shows it: the first thread of its process gone, or its table unshared.
// Beside a process that appends, the log is refused, not cut in place.
TEST(InPlaceRun, AThreadsOwnDescriptorIsSeen) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  for (const testutil::ThreadState state :
       {testutil::ThreadState::LeaderExited, testutil::ThreadState::OwnTable}) {
    SCOPED_TRACE(static_cast<int>(state));
    testutil::TempDir dir;
    const std::string old = OldLines(size_t{300} * 1024);
    WriteFile(dir / "app.log", old);
    WriteFile(dir / "Prunetal.CFG", "Cut app.log 100\n");
    testutil::Holder appender(dir / "app.log", O_WRONLY | O_APPEND);
    testutil::ThreadHolder thread(dir / "app.log", O_WRONLY, state);
    ASSERT_TRUE(appender.ready() && thread.ready());
    const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path(), {"-v"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\r\nError Can't Cut \"app.log\",It Is Open For Writing!\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("process " + std::to_string(thread.pid()) + " ("), std::string::npos)
        << run.err;
    EXPECT_TRUE(testutil::Holds(ReadFile(dir / "app.log"), old));
  }
}

// The run holds its activity log open for appending: listed as a file to
// cut, it is cut in place while the run goes on writing to it.
TEST(InPlaceRun, TheRunsOwnActivityLogListedAsAFileIsCutInPlace) {
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  WriteFile(dir / "act.log", OldLines(size_t{60} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Log act.log 40\nCut act.log 20\n");
  const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Cutting \"act.log\" Maximum Size - 20480 Current Size - "),
            std::string::npos)
      << run.out;
  const std::string log = ReadFile(dir / "act.log").value_or("");
  EXPECT_EQ(log.substr(0, 3), "On ");
  // The lines the run wrote after the cut follow the kept part.
  EXPECT_NE(log.find("Prunetail Cut One File In This Session"), std::string::npos);
}

// A runaway log that filled its file system: lines appended until no byte
// more fits.
std::string FillWithLog(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string written;
  for (int n = 1; fd >= 0; ++n) {
    const std::string line = "R " + std::to_string(n) + " the same old complaint, again\r\n";
    const ssize_t done = write(fd, line.data(), line.size());
    if (done > 0) written.append(line, 0, static_cast<size_t>(done));
    if (done < static_cast<ssize_t>(line.size())) break;
  }
  if (fd >= 0) close(fd);
  return written;
}

// Where a log has filled its disk, the copy cannot be written; with InPlace
// the log is cut where it lies, needing no free space, and its blocks are
// freed.
TEST(InPlaceRun, AFullFileSystemIsCutInPlaceWhereTheCopyFails) {
  const testutil::LoopExt4 fs(8);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string log = fs.path() + "/runaway.log";
  WriteFile(fs.path() + "/Prunetal.CFG", "Cut runaway.log 1024\n");
  const std::string full = FillWithLog(log);
  ASSERT_GT(full.size(), size_t{2} << 20);
  ASSERT_LT(fs.FreeBytes(), 64 << 10);

  const testutil::Outcome copied = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-v"});
  EXPECT_NE(copied.out.find("Error Can't Write \"$$$-!!!.%%%\",Please Check Disk!\r\n"),
            std::string::npos)
      << copied.out;
  EXPECT_EQ(copied.status, 1);
  EXPECT_EQ(ReadFile(log), full);
  EXPECT_LT(fs.FreeBytes(), 64 << 10);  // still full

  WriteFile(fs.path() + "/Prunetal.CFG", "InPlace\nCut runaway.log 1024\n");
  const ino_t inode = InodeOf(log);
  // A dry run foresees the way and the size, and changes nothing.
  const testutil::Outcome foreseen = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-nv"});
  EXPECT_EQ(foreseen.status, 0);
  EXPECT_EQ(foreseen.err, "prunetail: runaway.log: cut in place\n");
  EXPECT_EQ(ReadFile(log), full);
  const testutil::Outcome cut = testutil::RunBinary(PRUNETAIL_BINARY, fs.path(), {"-v"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.err, "prunetail: runaway.log: cut in place\n");
  const std::string now = ReadFile(log).value_or("");
  const std::string newSize = "\r\nNew File Size - " + std::to_string(now.size()) + "\r\n";
  EXPECT_NE(cut.out.find(newSize), std::string::npos) << cut.out;
  EXPECT_NE(foreseen.out.find(newSize), std::string::npos) << foreseen.out;
  EXPECT_EQ(InodeOf(log), inode);
  EXPECT_LE(now.size(), size_t{1024} * 1024);
  ASSERT_EQ(now.substr(0, 3), "On ");
  const size_t body = now.find("\r\n\r\n") + 4;
  EXPECT_EQ(now.substr(body), full.substr(full.size() - (now.size() - body)));
  EXPECT_EQ(full[full.size() - (now.size() - body) - 1], '\n');
  EXPECT_GT(fs.FreeBytes(), static_cast<int64_t>(full.size() - now.size()) - (64 << 10));
}

// The run killed by the kernel at the notice's write, right after the
// collapse (strace injects the signal there): the log starts inside an old
// line, as long as the finished cut would be, and holds every line that
// cut keeps.
TEST(InPlaceRun, AKillBetweenTheCollapseAndTheNoticeLosesNoKeptLine) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
  const std::string old = OldLines(size_t{800} * 1024);
  const std::string config = "InPlace\nCut app.log 100\n";
  testutil::TempDir finished(testutil::Where::Collapsing);  // the same cut, not killed
  SKIP_UNLESS_COLLAPSING(finished);
  WriteFile(finished / "app.log", old);
  WriteFile(finished / "Prunetal.CFG", config);
  ASSERT_EQ(testutil::RunBinary(PRUNETAIL_BINARY, finished.path()).status, 0);
  const std::string cut = ReadFile(finished / "app.log").value_or("");
  const std::string kept = cut.substr(cut.find("\r\n\r\n") + 4);
  ASSERT_GT(kept.size(), size_t{60} * 1024);  // whole old lines, the newest ones
  EXPECT_EQ(kept, old.substr(old.size() - kept.size()));
  EXPECT_EQ(old[old.size() - kept.size() - 1], '\n');
  testutil::TempDir dir(testutil::Where::Collapsing);
  WriteFile(dir / "app.log", old);
  WriteFile(dir / "Prunetal.CFG", config);
  const testutil::Outcome killed =
      testutil::RunBinary("/usr/bin/strace", dir.path(),
                          {"-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                           "inject=pwrite64:signal=KILL", PRUNETAIL_BINARY});
  if (killed.out.find("Cutting") == std::string::npos) {
    GTEST_SKIP() << "strace could not run the program here: " << killed.err;
  }
  EXPECT_EQ(killed.out.find("New File Size"), std::string::npos) << killed.out;
  const std::string now = ReadFile(dir / "app.log").value_or("");
  EXPECT_EQ(now.size(), cut.size());
  EXPECT_EQ(now, old.substr(old.size() - now.size()));
  ASSERT_GT(now.size(), kept.size());
  EXPECT_EQ(now.substr(now.size() - kept.size()), kept);
  EXPECT_NE(now.substr(0, 3), "On ");
}

}  // namespace

namespace {

// The NUL bytes in `text`, and the longest run of them.
struct Nuls {
  size_t count = 0, longest = 0;
};
Nuls NulsIn(const std::string& text) {
  Nuls found;
  size_t run = 0;
  for (const char c : text) {
    run = c == '\0' ? run + 1 : 0;
    found.count += c == '\0' ? 1 : 0;
    found.longest = std::max(found.longest, run);
  }
  return found;
}

// The bytes of the file's holes (blocks never written), found from its
// extents without reading it: the log below grows fast where holes are
// made, too fast to read whole after every run.
int64_t HoleBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int64_t holes = 0;
  if (fstat(fd, &st) == 0) {
    for (off_t at = 0; at < st.st_size;) {
      const off_t hole = lseek(fd, at, SEEK_HOLE);
      if (hole < 0 || hole >= st.st_size) break;
      off_t data = lseek(fd, hole, SEEK_DATA);
      if (data < 0) data = st.st_size;
      holes += data - hole;
      at = data;
    }
  }
  close(fd);
  return holes;
}

std::string WithoutNuls(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// How the program runs in the race below: as it is (root, with the right to
// hold back the opens of the file during the collapse), as the service unit
// runs it (its bounding set, which keeps that right, no new privileges and
// its system-call filter), or without that right.
struct RaceRights {
  const char* name;
  bool opensHeld;
  const char* bounding;  // setpriv's --bounding-set, or none: root's own set
  bool asTheUnit = false;
};

// The program's command line in the race: setpriv with the bounding set,
// and as the unit also no new privileges and the unit's system-call filter
// (packaging/syscall_filter.py, where python3-seccomp is installed).
std::vector<std::string> RaceCommand(const RaceRights& rights, bool filtered) {
  if (rights.bounding == nullptr) return {PRUNETAIL_BINARY, "-v"};
  std::vector<std::string> command{
      "/usr/bin/setpriv", "--bounding-set=" + std::string(rights.bounding), "--inh-caps=-all"};
  if (rights.asTheUnit) command.emplace_back("--no-new-privs");
  command.emplace_back("--");
  if (filtered) command.insert(command.end(), {"/usr/bin/python3", SYSCALL_FILTER, UNIT_TEMPLATE});
  command.insert(command.end(), {PRUNETAIL_BINARY, "-v"});
  return command;
}
void PrintTo(const RaceRights& rights, std::ostream* out) { *out << rights.name; }

class LateWriter : public ::testing::TestWithParam<RaceRights> {};

// An appending writer and one that opens, seeks to the end, writes a line
// and closes, without O_APPEND, both as fast as they can, while the
// program runs again and again. With the opens held from the last look to
// the collapse, the second one either is seen in that look or opens after
// the collapse and finds the new end: no hole, and each cut keeps about the
// limit. Without that right its seek can find the end just before a
// collapse and its write land after it, past the new end, behind a hole:
// the run finds the hole and says so. (The reliability runs make 300 runs;
// PRUNETAIL_LATE_WRITER_RUNS.)
TEST_P(LateWriter, AWriterThatComesDuringTheCollapseIsHeldBackOrFoundAndToldOf) {
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  const RaceRights& rights = GetParam();
  if (rights.opensHeld && !testutil::OpensCanBeHeld()) {
    GTEST_SKIP()
        << "opens cannot be held here (needs CAP_SYS_ADMIN and fanotify permission events)";
  }
  if (rights.bounding != nullptr && (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)) {
    GTEST_SKIP() << "needs root and /usr/bin/setpriv to take rights away";
  }
  const char* asked = std::getenv("PRUNETAIL_LATE_WRITER_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 40;
  constexpr int64_t kLimit = int64_t{64} * 1024;
  WriteFile(dir / "app.log", OldLines(size_t{200} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 64\n");
  const std::string log = dir / "app.log";
  testutil::Appender appender(log, "A", 60, {.pauseMicros = 20});
  testutil::Appender reopener(log, "B", 60, {.pauseMicros = 20, .reopenEachLine = true});
  appender.AwaitFirstLine();
  reopener.AwaitFirstLine();
  const bool filtered =
      rights.asTheUnit &&
      testutil::RunBinary("/usr/bin/python3", dir.path(), {"-c", "import seccomp"}).status == 0;
  const std::vector<std::string> command = RaceCommand(rights, filtered);
  const std::vector<std::string> args(command.begin() + 1, command.end());
  int told = 0, untold = 0, cut = 0, refused = 0;
  long long largestCut = 0;  // the largest New File Size a run told
  for (int run = 0; run < runs; ++run) {
    const int64_t holesBefore = HoleBytes(log);
    const testutil::Outcome outcome = testutil::RunBinary(command[0], dir.path(), args);
    const int64_t holesAfter = HoleBytes(log);
    const bool said =
        outcome.out.find("Error Lines May Be Lost In \"app.log\",A Writer Came During The Cut!") !=
        std::string::npos;
    told += said ? 1 : 0;

    const size_t newSize = outcome.out.find("\r\nNew File Size - ");
    if (newSize != std::string::npos) {
      ++cut;
      largestCut = std::max(largestCut, std::atoll(outcome.out.c_str() + newSize + 18));
    }
    refused += outcome.out.find("It Is Open For Writing!") != std::string::npos ? 1 : 0;
    // A hole made during this run (the writers make none between runs).
    if (holesAfter > holesBefore && !said) ++untold;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long lastA = appender.Stop();
  const long lastB = reopener.Stop();
  const std::string now = ReadFile(log).value_or("");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  std::printf(
      "%d runs: %d cut in place, %d refused, %d told of a late writer, %d holes untold; largest "
      "cut %lld, size %lld (limit %lld), NUL bytes %zu, longest run %zu%s\n",
      runs, cut, refused, told, untold, largestCut, static_cast<long long>(st.st_size),
      static_cast<long long>(kLimit), NulsIn(now).count, NulsIn(now).longest,
      !rights.asTheUnit ? ""
      : filtered        ? "; under the unit's system-call filter"
                        : "; without the unit's system-call filter (no python3-seccomp)");
  EXPECT_GT(cut, runs / 2);
  if (rights.opensHeld) {
    // Nobody came in: no hole, and every cut kept about the limit (the
    // file is measured again at the collapse). The size at the end also
    // holds what the writers added after the last cut, which a loaded
    // machine makes large, so it is only told.
    EXPECT_EQ(NulsIn(now).count, 0u);
    EXPECT_EQ(told, 0);
    EXPECT_LE(largestCut, 4 * kLimit);
  } else {
    // Such a writer can still come after the look that follows the cut;
    // the figures above say how often that was seen. Every other run that
    // made a hole told of it, and no run replaced the file.
    EXPECT_LE(untold, runs / 10 + 1);
    EXPECT_TRUE(told > 0 || NulsIn(now).count == 0);
  }
  ASSERT_EQ(now.substr(0, 3), "On ");
  // What is left of the two writers' lines. The one without O_APPEND writes
  // where it last found the end, which an appended line may have taken
  // since, or a collapse moved: such lines are written over, whatever cuts
  // the file. They are counted here, not checked.
  std::map<std::string, long> last;
  long gaps = 0, broken = 0, whole = 0;
  const std::string body = WithoutNuls(now.substr(now.find("\r\n\r\n") + 4));
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find("\r\n", at);
    if (end == std::string::npos) end = body.size();
    char tag[8] = {};
    long number = 0;
    int used = 0;
    const std::string line = body.substr(at, end - at);
    if (std::sscanf(line.c_str(), "%7s %ld %n", tag, &number, &used) != 2 ||
        line.find_first_not_of('x', static_cast<size_t>(used)) != std::string::npos) {
      ++broken;
    } else {
      ++whole;
      const auto seen = last.find(tag);
      if (seen != last.end() && number > seen->second) gaps += number - seen->second - 1;
      last[tag] = number;
    }
    at = end + 2;
  }
  std::printf(
      "lines: %ld whole, %ld broken, %ld missing between whole ones; last A %ld of %ld, "
      "last B %ld of %ld\n",
      whole, broken, gaps, last["A"], lastA, last["B"], lastB);
  EXPECT_GT(whole, 0);
}

INSTANTIATE_TEST_SUITE_P(InPlaceRun, LateWriter,
                         ::testing::Values(RaceRights{"OpensHeld", true, nullptr},
                                           RaceRights{"TheUnitsSet", true,
                                                      "-all,+chown,+fowner,+dac_override,+lease,"
                                                      "+sys_ptrace,+sys_admin",
                                                      true},
                                           RaceRights{"OpensNotHeld", false, "-sys_admin"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The sizes the console gave after each cut, sorted.
std::vector<int64_t> Sorted(std::vector<int64_t> sizes) {
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Up to `bytes` of the start of the file at `path`.
std::string Head(const std::string& path, size_t bytes) {
  std::string head(bytes, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? pread(fd, head.data(), bytes, 0) : -1;
  if (fd >= 0) close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// A writer that appends as fast as it can while the program runs again and
// again, 0.2 s apart: each cut takes off what brings the log to its limit
// when the front goes, not what it was over its limit when first measured,
// so the sizes the runs report stay near the limit (a median at most 2 x,
// none over 8 x), and the kept lines run on without a gap. (The
// reliability runs make 40 runs; PRUNETAIL_FAST_WRITER_RUNS.)
TEST(InPlaceRun, BesideAFullSpeedWriterEachCutLandsNearTheLimit) {
  testutil::TempDir dir(testutil::Where::Collapsing);
  SKIP_UNLESS_COLLAPSING(dir);
  SKIP_UNLESS_EVERY_PROCESS_SEEN(dir.path());
  const char* asked = std::getenv("PRUNETAIL_FAST_WRITER_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 12;
  constexpr int64_t kLimit = int64_t{64} * 1024;
  const std::string log = dir / "app.log";
  WriteFile(log, OldLines(size_t{200} * 1024));
  WriteFile(dir / "Prunetal.CFG", "Cut app.log 64\n");
  testutil::Appender writer(log, "A");
  writer.AwaitFirstLine();
  std::vector<int64_t> sizes;
  std::map<std::string, long> firstKept;
  for (int run = 0; run < runs && !testing::Test::HasFailure(); ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const testutil::Outcome outcome = testutil::RunBinary(PRUNETAIL_BINARY, dir.path());
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    const size_t told = outcome.out.find("\r\nNew File Size - ");
    ASSERT_NE(told, std::string::npos) << outcome.out;
    sizes.push_back(std::atoll(outcome.out.c_str() + told + 18));
    // The kept part begins with whole lines that run on: those near the
    // cut point, where a line would be lost.
    const std::string head = Head(log, size_t{512} * 1024);
    const size_t body = head.find("\r\n\r\n");
    ASSERT_EQ(head.substr(0, 3), "On ");
    ASSERT_NE(body, std::string::npos);
    const testutil::AppendedLines lines = testutil::CheckAppendedLines(head.substr(body + 4), true);
    ASSERT_EQ(lines.error, "") << "after run " << run + 1;
    for (const auto& [tag, first] : lines.first) {
      EXPECT_GE(first, firstKept[tag]) << tag;
      firstKept[tag] = first;
    }
  }
  const long last = writer.Stop();
  const std::string now = ReadFile(log).value_or("");
  const size_t body = now.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const testutil::AppendedLines lines = testutil::CheckAppendedLines(now.substr(body + 4), false);
  EXPECT_EQ(lines.error, "");
  EXPECT_EQ(lines.last.at("A"), last);
  const std::vector<int64_t> sorted = Sorted(sizes);
  ASSERT_FALSE(sorted.empty());
  const int64_t median = sorted[sorted.size() / 2];
  std::printf(
      "%zu runs beside a full-speed writer: size after the cut median %lld, max %lld "
      "(limit %lld); %ld lines written, none lost\n",
      sorted.size(), static_cast<long long>(median), static_cast<long long>(sorted.back()),
      static_cast<long long>(kLimit), last);
  EXPECT_LE(median, 2 * kLimit);
  EXPECT_LE(sorted.back(), 8 * kLimit);
}

}  // namespace
