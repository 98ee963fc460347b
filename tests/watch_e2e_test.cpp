// The watch (prunetail --watch), end to end: a log a writer fills at a
// steady rate held near its limit, sampled as a reader would; files and
// Cut lines that appear while it watches; the signals; the service
// manager's notifications; and what it says, once, about what it cannot do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"
#include "tests/writers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// Whether this build runs under a sanitizer, which makes every cut several
// times dearer in processor time.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The service manager's side of sd_notify: a datagram socket in a
// directory of its own, whose path the watch gets in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    name_ = home_ / "notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(),
                std::min(name_.size(), sizeof address.sun_path - 1));
    // Unbound, it hears nothing, and every wait for READY=1 fails.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& name() const { return name_; }
  // The next datagram within `bound`, or none.
  std::optional<std::string> Next(std::chrono::milliseconds bound) {
    timeval tv{static_cast<time_t>(bound.count() / 1000),
               static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }
  // Datagrams until one holds `what`; false when none did within `bound`.
  bool AwaitHolding(const std::string& what, std::chrono::milliseconds bound,
                    std::string* seen = nullptr) {
    const Clock::time_point end = Clock::now() + bound;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const std::optional<std::string> message = Next(std::max(left, std::chrono::milliseconds(1)));
      if (!message) continue;
      if (seen != nullptr) *seen += *message + "\n";
      if (message->find(what) != std::string::npos) return true;
    }
    return false;
  }

 private:
  testutil::TempDir home_;
  std::string name_;
  int fd_ = -1;
};

// A watch running in `dir`, its console and standard error in files of
// their own elsewhere.
class Watcher {
 public:
  Watcher(const std::string& dir, const NotifySocket& notify,
          const std::vector<std::string>& prefix = {},
          const std::vector<std::string>& options = {}) {
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
    // LeakSanitizer cannot work under ptrace, and ends a traced watch.
    if (!prefix.empty()) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options =
          (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    std::vector<std::string> words = prefix;
    words.emplace_back(PRUNETAIL_BINARY);
    words.emplace_back("--watch");
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ~Watcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(OutPath()).value_or(""); }
  std::string Err() const { return ReadFile(ErrPath()).value_or(""); }

  struct Ended {
    int status = -1;      // -1: it did not exit by itself within the bound
    double seconds = 0;   // from the signal to its end
    double cpu = 0;       // its processor time, user and system
    double lifetime = 0;  // from its start to its end
  };
  // The process it started started in turn (the watch under strace).
  pid_t Child() const {
    const std::string list =
        ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children")
            .value_or("");
    return static_cast<pid_t>(std::atol(list.c_str()));
  }
  // Sends `signal` (to `to`, else to it) and waits at most `bound` for the end.
  Ended Stop(int signal = SIGTERM, std::chrono::milliseconds bound = std::chrono::seconds(5),
             pid_t to = -1) {
    Ended ended;
    const Clock::time_point sent = Clock::now();
    kill(to > 0 ? to : pid_, signal);
    int raw = 0;
    rusage usage{};
    for (;;) {
      const pid_t done = wait4(pid_, &raw, WNOHANG, &usage);
      if (done == pid_) break;
      if (Clock::now() - sent > bound) return ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    ended.seconds = Seconds(Clock::now() - sent);
    ended.lifetime = Seconds(Clock::now() - started_);
    ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ended.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return ended;
  }

 private:
  std::string OutPath() const { return capture_ / "out"; }
  std::string ErrPath() const { return capture_ / "err"; }
  testutil::TempDir capture_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// Numbered lines of 100 bytes, "0000000042 xxx...\r\n".
constexpr int kLineBytes = 100;
std::string Line(long n) {
  char head[16];
  std::snprintf(head, sizeof head, "%010ld ", n);
  return head + std::string(kLineBytes - 13, 'x') + "\r\n";
}

// A child process that appends numbered lines to `path` at `bytesPerSecond`,
// each in one write: through one descriptor with O_APPEND, or (reopening)
// by an open with O_APPEND, the write and a close, as a shell's >> does.
class RateWriter {
 public:
  RateWriter(const std::string& path, int64_t bytesPerSecond, bool reopening, long after = 0) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      Run(path, bytesPerSecond, reopening, after, report[1]);
    }
    close(report[1]);
    report_ = report[0];
  }
  ~RateWriter() { Stop(); }
  RateWriter(const RateWriter&) = delete;
  RateWriter& operator=(const RateWriter&) = delete;
  // Ends it; the number of the last line it wrote.
  long Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (read(report_, &written_, sizeof written_) != sizeof written_) written_ = -1;
      waitpid(pid_, nullptr, 0);
      close(report_);
      pid_ = -1;
    }
    return written_;
  }

 private:
  static inline volatile sig_atomic_t stop_ = 0;
  [[noreturn]] static void Run(const std::string& path, int64_t rate, bool reopening, long after,
                               int report) {
    signal(SIGTERM, [](int) { stop_ = 1; });
    const int fd = reopening ? -1 : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    const Clock::time_point start = Clock::now();
    long n = 0;
    while (stop_ == 0) {
      const long due = static_cast<long>(Seconds(Clock::now() - start) * rate / kLineBytes);
      while (n < due && stop_ == 0) {
        const std::string line = Line(after + n + 1);
        int to = fd;
        if (reopening) {
          to = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        }
        if (write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        if (reopening) close(to);
        ++n;
      }
      usleep(2000);
    }
    const long last = after + n;
    if (write(report, &last, sizeof last) != sizeof last) _exit(1);
    _exit(0);
  }
  pid_t pid_ = -1;
  int report_ = -1;
  long written_ = -1;
};

// Whether `text` is a cut file of numbered lines ending at `last`: the
// notice, a blank line, then whole lines in order with none missing.
::testing::AssertionResult KeptInOrder(const std::string& text, long last) {
  if (text.rfind("On ", 0) != 0) return ::testing::AssertionFailure() << "no notice first";
  const size_t noticeEnd = text.find("\r\n");
  const size_t blankEnd = text.find("\r\n", noticeEnd + 2);
  if (noticeEnd == std::string::npos || blankEnd == std::string::npos ||
      text.find_first_not_of(' ', noticeEnd + 2) != blankEnd) {
    return ::testing::AssertionFailure() << "no blank line after the notice";
  }
  const size_t body = blankEnd + 2;
  if ((text.size() - body) % kLineBytes != 0) {
    return ::testing::AssertionFailure() << "the kept part is not whole lines";
  }
  const long lines = static_cast<long>((text.size() - body) / kLineBytes);
  const long first = last - lines + 1;
  for (long i = 0; i < lines; ++i) {
    if (text.compare(body + static_cast<size_t>(i) * kLineBytes, kLineBytes, Line(first + i)) !=
        0) {
      return ::testing::AssertionFailure()
             << "line " << i << " of the kept part is not line " << first + i << " of " << last;
    }
  }
  return ::testing::AssertionSuccess() << lines << " lines kept";
}

// Waits until `test` holds, at most `bound`; whether it did.
template <class Test>
bool Within(std::chrono::milliseconds bound, Test test) {
  const Clock::time_point end = Clock::now() + bound;
  while (!test()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The size at `q` (0..1) of the samples, sorted.
int64_t Quantile(std::vector<int64_t> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
}

// `bytes` at `path` in one step, as a file renamed in: no writer of its
// own holds it while it grows.
void PutFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".part", bytes);
  ASSERT_EQ(rename((path + ".part").c_str(), path.c_str()), 0);
}

// `bytes` appended to `path` (created) through O_APPEND, as a daemon does.
void Append(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kReady = "READY=1";
constexpr std::chrono::seconds kReadyBound{10};

// A directory by its path, spelt as testutil::TempDir is.
struct Dir {
  std::string where;
  const std::string& path() const { return where; }
  std::string operator/(const std::string& name) const { return where + "/" + name; }
};

// A writer at 2 MB/s beside a watch with a limit of 8 MiB, sampled every
// 20 ms for `seconds`: the size's p99 and maximum against the limit, the
// kept lines, the end by SIGTERM and the processor time it took.
void HoldsAtTwoMegabytesASecond(bool reopening, int seconds) {
  testutil::TempDir top;
  // In memory where it can be had: what is measured is the watch, not a
  // disk that other programs keep busy.
  const testutil::LoopExt4 ext4(top.path(), "64M", true);
  const Dir dir{ext4.mounted() ? ext4.path() : top.path()};
  WriteFile(dir / "Prunetal.CFG",
            std::string(reopening ? "InPlace\n" : "") + "Log act.log 64\nCut app.log 8M\n");
  // Lines up to the limit already, so that the cuts begin at once.
  constexpr long kPrefilled = 8 * kMiB / kLineBytes;
  std::string prefill;
  for (long n = 1; n <= kPrefilled; ++n) prefill += Line(n);
  WriteFile(dir / "app.log", prefill);
  NotifySocket notify;
  Watcher watcher(dir.path(), notify);
  ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
  RateWriter writer(dir / "app.log", 2'000'000, reopening, kPrefilled);
  std::vector<int64_t> samples;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(20)) {
    std::this_thread::sleep_until(next);
    samples.push_back(SizeOf(dir / "app.log"));
  }
  const long last = writer.Stop();
  const Watcher::Ended ended = watcher.Stop();
  const std::string out = watcher.Out();
  ASSERT_EQ(ended.status, 0) << out << watcher.Err();
  EXPECT_LT(ended.seconds, 2.0);
  constexpr int64_t kLimit = 8 * kMiB;
  const int64_t p99 = Quantile(samples, 0.99);
  const int64_t max = Quantile(samples, 1.0);
  EXPECT_LE(p99, kLimit * 5 / 4) << out;
  EXPECT_LE(max, kLimit * 3 / 2) << out;
  // 2 MB/s takes a third of the limit, the part each cut takes off, in 1.4 s.
  EXPECT_GE(Count(out, "Cutting \"app.log\""), seconds / 2) << out;
  // Both writers append: no cut is refused, none finds a hole.
  EXPECT_EQ(Count(out, "Error"), 0) << out << watcher.Err();
  EXPECT_TRUE(KeptInOrder(ReadFile(dir / "app.log").value_or(""), last));
  EXPECT_FALSE(testutil::Exists(dir / "$$$-!!!.%%%"));
  // The closing count, after the activity log's own finish.
  EXPECT_NE(out.find(" Files In This Session\r\n"), std::string::npos) << out;
  EXPECT_NE(ReadFile(dir / "act.log").value_or("").find("Finished Prunetail"), std::string::npos);
  std::printf(
      "%s: %zu samples, p99 %.3f x the limit, max %.3f x; %.2f s of processor "
      "time in %.1f s%s\n",
      reopening ? "reopening" : "appending", samples.size(), static_cast<double>(p99) / kLimit,
      static_cast<double>(max) / kLimit, ended.cpu, ended.lifetime,
      ext4.mounted() ? ", on ext4 in memory" : "");
  const double budget = kSanitized ? 0.25 : 0.05;
  EXPECT_LE(ended.cpu, budget * ended.lifetime)
      << ended.cpu << " s of processor time in " << ended.lifetime << " s";
}

// A short form in CI; PRUNETAIL_WATCH_SECONDS sets another length.
int TestSeconds() {
  const char* asked = std::getenv("PRUNETAIL_WATCH_SECONDS");
  return asked != nullptr ? std::max(3, std::atoi(asked)) : 12;
}

TEST(Watch, HoldsALogAnAppendingWriterFillsAtTwoMegabytesASecond) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  HoldsAtTwoMegabytesASecond(false, TestSeconds());
}

TEST(Watch, HoldsALogAWriterReopensForEachLineUnderInPlace) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  HoldsAtTwoMegabytesASecond(true, TestSeconds());
}

// A file that a pattern matches, made while it watches (written, or renamed
// in), is held within 2 s; so is one of a Cut line added before SIGHUP, and
// one of a line added to an included file, without a signal.
TEST(Watch, FilesAndCutLinesThatAppearAreHeldWithinTwoSeconds) {
  testutil::TempDir dir;
  const std::string big = testutil::NumberedLines(10000, 100);  // about 1 MB
  ASSERT_EQ(mkdir((dir / "logs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "snips").c_str(), 0755), 0);
  WriteFile(dir / "Prunetal.CFG", "Cut logs/*.log 64\nInclude snips\n");
  NotifySocket notify;
  Watcher watcher(dir.path(), notify);
  ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
  const auto heldWithin2s = [&](const std::string& path, int64_t limit) {
    return Within(std::chrono::seconds(2), [&] {
      const int64_t size = SizeOf(path);
      return size > 0 && size <= limit;
    });
  };
  Append(dir / "logs/new.log", big);
  EXPECT_TRUE(heldWithin2s(dir / "logs/new.log", 64 * kKiB)) << SizeOf(dir / "logs/new.log");
  WriteFile(dir / "moved.tmp", big);
  ASSERT_EQ(rename((dir / "moved.tmp").c_str(), (dir / "logs/moved.log").c_str()), 0);
  EXPECT_TRUE(heldWithin2s(dir / "logs/moved.log", 64 * kKiB));

  WriteFile(dir / "b.log", big);
  WriteFile(dir / "Prunetal.CFG", "Cut logs/*.log 64\nInclude snips\nCut b.log 32\n");
  kill(watcher.pid(), SIGHUP);
  EXPECT_TRUE(heldWithin2s(dir / "b.log", 32 * kKiB)) << SizeOf(dir / "b.log");

  // The rereads that the signal and the change of Prunetal.CFG asked for are
  // done by now; only the included file's change can find the next line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteFile(dir / "c.log", big);
  WriteFile(dir / "snips/c.CFG", "Cut c.log 16\n");
  EXPECT_TRUE(heldWithin2s(dir / "c.log", 16 * kKiB)) << SizeOf(dir / "c.log");

  const Watcher::Ended ended = watcher.Stop(SIGINT);
  EXPECT_EQ(ended.status, 0) << watcher.Err();
  EXPECT_NE(watcher.Out().find("\r\nPrunetail Cut 4 Files In This Session\r\n"), std::string::npos)
      << watcher.Out();
}

// The console record of a watch is a run's, byte for byte (CR LF): the
// banner, each cut's lines, the closing count; whether the files were over
// their limits when it began or grew past them while it watched. With
// --journal, its one plain line a cut is a run's too.
TEST(Watch, ItsConsoleRecordIsARunsByteForByte) {
  const std::string lines = testutil::NumberedLines(2000, 100);
  const std::string cfg = "Cut a.log 64\nCut b.log 32\n";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--journal"}}) {
    SCOPED_TRACE(options.empty() ? "the console record" : "the journal's lines");
    testutil::TempDir ran;
    WriteFile(ran / "Prunetal.CFG", cfg);
    WriteFile(ran / "a.log", lines);
    WriteFile(ran / "b.log", lines);
    const testutil::Outcome run = testutil::RunBinary(PRUNETAIL_BINARY, ran.path(), options);
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(Count(run.out, "b.log"), 1) << run.out;
    for (const bool grown : {false, true}) {
      SCOPED_TRACE(grown ? "grown while watched" : "over when it began");
      testutil::TempDir dir;
      WriteFile(dir / "Prunetal.CFG", cfg);
      WriteFile(dir / "a.log", grown ? "" : lines);
      WriteFile(dir / "b.log", grown ? "" : lines);
      NotifySocket notify;
      Watcher watcher(dir.path(), notify, {}, options);
      ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
      if (grown) {
        for (const char* name : {"a.log", "b.log"}) {
          PutFile(dir / name, lines);
          EXPECT_TRUE(Within(std::chrono::seconds(2), [&] {
            return SizeOf(dir / name) < static_cast<int64_t>(lines.size());
          }));
        }
      }
      EXPECT_EQ(watcher.Stop().status, 0);
      EXPECT_EQ(watcher.Out(), run.out);
    }
  }
}

// SIGHUP alone rereads the configuration: its doubtful line is told again.
// One that cannot be used then (others may write it) is said on standard
// error, and the one before stays in use.
TEST(Watch, SighupRereadsAndAnUnusableConfigurationLeavesTheOldOne) {
  testutil::TempDir dir;
  WriteFile(dir / "Prunetal.CFG", "Dfault 1\nCut a.log 32\n");
  NotifySocket notify;
  Watcher watcher(dir.path(), notify);
  ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
  const std::string doubt = "'Dfault' is no keyword";
  ASSERT_EQ(Count(watcher.Err(), doubt), 1) << watcher.Err();
  kill(watcher.pid(), SIGHUP);
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] { return Count(watcher.Err(), doubt) == 2; }))
      << watcher.Err();

  ASSERT_EQ(chmod((dir / "Prunetal.CFG").c_str(), 0666), 0);
  kill(watcher.pid(), SIGHUP);
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] {
    return watcher.Err().find("the configuration read before stays in use") != std::string::npos;
  })) << watcher.Err();
  PutFile(dir / "a.log", testutil::NumberedLines(2000, 100));
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] { return SizeOf(dir / "a.log") <= 32 * kKiB; }));
  EXPECT_EQ(watcher.Stop().status, 0);
}

// A file that cannot be cut (a writer without O_APPEND holds it) is said
// once however often it is written, not at every write; the watch idles
// meanwhile.
TEST(Watch, AFileThatCannotBeCutIsSaidOnce) {
  SKIP_UNLESS_EVERY_PROCESS_SEEN();
  testutil::TempDir dir;
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 16\n");
  WriteFile(dir / "a.log", "");
  testutil::Holder holder(dir / "a.log", O_WRONLY);
  ASSERT_TRUE(holder.ready());
  NotifySocket notify;
  Watcher watcher(dir.path(), notify);
  ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
  const int fd = open((dir / "a.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 300; ++i) {
    const std::string lines = testutil::NumberedLines(10, 100);
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  const Watcher::Ended ended = watcher.Stop();
  EXPECT_EQ(ended.status, 0);
  const std::string out = watcher.Out();
  EXPECT_EQ(Count(out, "Error Can't Cut \"a.log\",It Is Open For Writing!"), 1) << out;
  EXPECT_EQ(Count(watcher.Err(), "prunetail: a.log: "), 1) << watcher.Err();
  EXPECT_LE(ended.cpu, (kSanitized ? 0.25 : 0.05) * ended.lifetime) << ended.cpu;
}

// SIGTERM in the middle of a watch over a log being cut by copy: the end
// within 2 s, status 0, the closing line, no temporary file; a second one
// right after it may give the copy up, and leaves no temporary file either.
TEST(Watch, SigtermEndsItWithinTwoSecondsLeavingNoTemporaryFile) {
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    testutil::TempDir dir;
    WriteFile(dir / "Prunetal.CFG", "Cut a.log 1M\n");
    NotifySocket notify;
    Watcher watcher(dir.path(), notify);
    ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
    const std::string lines = testutil::NumberedLines(400000, 100);  // 40 MB, copied
    PutFile(dir / "a.log", lines);
    ASSERT_TRUE(Within(std::chrono::seconds(5), [&] {
      return watcher.Out().find("Cutting \"a.log\"") != std::string::npos;
    }));
    if (signals == 2) kill(watcher.pid(), SIGINT);
    const Watcher::Ended ended = watcher.Stop(SIGTERM, std::chrono::seconds(2));
    EXPECT_EQ(ended.status, 0) << watcher.Err();
    EXPECT_LT(ended.seconds, 2.0);
    EXPECT_NE(watcher.Out().find(" In This Session\r\n"), std::string::npos) << watcher.Out();
    EXPECT_FALSE(testutil::Exists(dir / "$$$-!!!.%%%"));
    EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"Prunetal.CFG", "a.log"}));
    const int64_t size = SizeOf(dir / "a.log");
    EXPECT_TRUE(size == static_cast<int64_t>(lines.size()) || size <= 1024 * kKiB) << size;
  }
}

// Where the kernel has no inotify watch left, the watch says so and looks
// at the file every second instead.
TEST(Watch, WithoutInotifyWatchesItSaysSoAndLooksOnATimer) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  WriteFile(dir / "Prunetal.CFG", "Cut a.log 32\n");
  NotifySocket notify;
  Watcher watcher(dir.path(), notify,
                  {"strace", "-qq", "-o", "/dev/null", "-e", "trace=inotify_add_watch", "-e",
                   "inject=inotify_add_watch:error=ENOSPC"});
  ASSERT_TRUE(notify.AwaitHolding(kReady, kReadyBound)) << watcher.Err();
  EXPECT_NE(watcher.Err().find("prunetail: a.log: no inotify watch can be had (No space left on "
                               "device); it is looked at every second instead\n"),
            std::string::npos)
      << watcher.Err();
  PutFile(dir / "a.log", testutil::NumberedLines(2000, 100));
  // The next look a second on, and the cut under strace: slower than the
  // kernel's word, so the bound is looser than the 2 s of a watched file.
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return SizeOf(dir / "a.log") <= 32 * kKiB; }));
  const pid_t traced = watcher.Child();
  ASSERT_GT(traced, 0);
  const Watcher::Ended ended = watcher.Stop(SIGTERM, std::chrono::seconds(5), traced);
  EXPECT_EQ(ended.status, 0);
  // Said once, not at every look.
  EXPECT_EQ(Count(watcher.Err(), "prunetail: a.log: no inotify watch"), 1) << watcher.Err();
}

// Without a configuration it ends at once with its message, never waiting
// for Return, even with a standard input that stays open.
TEST(Watch, WithoutAConfigurationItEndsWithoutWaitingForReturn) {
  testutil::TempDir dir, capture;
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    const int out = open((capture / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    const int null = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(null, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(PRUNETAIL_BINARY, PRUNETAIL_BINARY, "--watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  int raw = 0;
  const bool ended =
      Within(std::chrono::seconds(2), [&] { return waitpid(pid, &raw, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  close(input[0]);
  close(input[1]);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 255);
  EXPECT_EQ(
      ReadFile(capture / "out").value_or(""),
      testutil::kBanner +
          "Could'nt Open \"Prunetal.CFG\",Please Check Its In The Same Folder As \"EXE\" \r\n");
}

}  // namespace
