/*
 * Forks child processes that keep a file open, map it, or append numbered lines to it, and checks
 * the lines such appenders leave behind. Each constructor forks, and the child reports back
 * through a pipe. The holders wait for one byte, 'y' or 'n', before the constructor returns, while
 * an appender runs on until Stop signals it and collects its last number. Destructors end and reap
 * the children. The last functions probe whether this process can find a file's writers or hold
 * back its opens.
 */
#include "tests/writers.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "writers/census.h"
#include "writers/openhold.h"

namespace testutil {
namespace {

// Set in the signal handler and read by the writing loop. Each forked writer has its own copy, so
// stopping one leaves the others running.
volatile sig_atomic_t gStopWriting = 0;
void OnStop(int) { gStopWriting = 1; }

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// False at the end of the pipe as well as on an error, so a child that dies before it reports
// counts as not ready.
bool ReadByte(int fd, char& c) {
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

}  // namespace

Holder::Holder(const std::string& path, int flags, Mapping mapping) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), flags);
    bool ok = fd >= 0;
    if (ok && mapping != Mapping::None) {
      struct stat st;
      // A writable shared mapping needs a descriptor open for reading and writing: O_RDWR with
      // Shared gets both rights, while O_RDONLY must ask for PROT_READ alone or mmap fails.
      const int prot = (flags & O_ACCMODE) == O_RDONLY || mapping == Mapping::SharedReadOnly
                           ? PROT_READ
                           : PROT_READ | PROT_WRITE;
      // An empty file ends in 'n', since mmap refuses a length of 0.
      ok = fstat(fd, &st) == 0 &&
           mmap(nullptr, static_cast<size_t>(st.st_size), prot, MAP_SHARED, fd, 0) != MAP_FAILED;
      close(fd);
    }
    const char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    char ignored;
    ReadByte(release[0], ignored);  // until the parent closes its end
    _exit(0);
  }
  // Must come before the read: while the parent keeps its own write end open, a dead child would
  // never show as the end of the pipe.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char c = 'n';
  ready_ = pid_ > 0 && ReadByte(ready[0], c) && c == 'y';
  close(ready[0]);
}

// Other children inherit the release pipe too, so its end would not tell
// this child alone: it is killed.
Holder::~Holder() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) {
    // The guard on pid_ matters: kill with -1 would signal every process this one may signal.
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
}

namespace {

struct ThreadJob {
  const char* path;
  int flags;
  ThreadState state;
  int ready;  // the pipe's end to say 'y' or 'n' on
};

void* HoldInThread(void* arg) {
  const auto* job = static_cast<const ThreadJob*>(arg);
  // With a descriptor table of its own, what the thread opens next does not appear in the first
  // thread's table. The pipe's end is copied into the new table and still works.
  bool ok = job->state != ThreadState::OwnTable || unshare(CLONE_FILES) == 0;
  ok = ok && open(job->path, job->flags) >= 0;
  if (ok && job->state == ThreadState::LeaderExited) {
    // Until the first thread has gone, as /proc shows it.
    const std::string status = "/proc/" + std::to_string(getpid()) + "/stat";
    for (int tries = 0; tries < 5000; ++tries) {
      char text[512] = {};
      const int fd = open(status.c_str(), O_RDONLY);
      const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
      if (fd >= 0) close(fd);
      // The command name stands in parentheses and may itself hold a ')', so the state is sought
      // after the last one: "12 (a) b) Z 1" gives 'Z'.
      const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;
      if (end != nullptr && end[1] == ' ' && end[2] == 'Z') break;
      usleep(1000);
    }
  }
  const char c = ok ? 'y' : 'n';
  if (write(job->ready, &c, 1) != 1) _exit(1);
  for (;;) pause();
  return nullptr;
}

}  // namespace

ThreadHolder::ThreadHolder(const std::string& path, int flags, ThreadState state) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Static, so that the thread can still read it through its pointer once the first thread has
    // exited.
    static ThreadJob job;
    job = {path.c_str(), flags, state, ready[1]};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, HoldInThread, &job) != 0) _exit(1);
    // The first thread alone ends: the process lives on in the other.
    if (state == ThreadState::LeaderExited) syscall(SYS_exit, 0);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 'n';
  ready_ = pid_ > 0 && ReadByte(ready[0], c) && c == 'y';
  close(ready[0]);
}

ThreadHolder::~ThreadHolder() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
}

// Told to stop by SIGUSR1: a pipe's end would not tell one writer alone, as
// every later child inherits it.
Appender::Appender(const std::string& path, const std::string& tag, int width,
                   AppenderOptions options) {
  int result[2], started[2];
  if (pipe2(result, O_CLOEXEC) != 0 || pipe2(started, O_CLOEXEC) != 0) return;
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked across the fork, so that a Stop arriving before the child has its handler stays
  // pending instead of killing it before it can report.
  sigprocmask(SIG_BLOCK, &usr1, &previous);
  pid_ = fork();
  if (pid_ == 0) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGUSR1, &action, nullptr);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    close(result[0]);
    close(started[0]);
    // Groups go first: after setuid gives up root, the process could no longer change them. The
    // uid serves as the group id too.
    if (options.uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.uid)) != 0 ||
         setuid(static_cast<uid_t>(options.uid)) != 0)) {
      _exit(126);
    }
    const int fd = options.reopenEachLine ? -1 : open(path.c_str(), O_WRONLY | O_APPEND);
    const timespec pause{0, options.pauseMicros * 1000};
    char line[256];
    long n = 0;
    while ((options.reopenEachLine || fd >= 0) && gStopWriting == 0) {
      const int len = std::snprintf(line, sizeof line, "%s %ld ", tag.c_str(), n + 1);
      // With tag "a", width 40 and number 1, the prefix "a 1 " takes 4 bytes, 34 'x' fill up to
      // 38, and CR LF makes 40. A width too small for the prefix gives a longer line, not a cut
      // number.
      int end = len;
      while (end < width - 2 && end < static_cast<int>(sizeof line) - 2) line[end++] = 'x';
      line[end++] = '\r';
      line[end++] = '\n';
      ssize_t w = -1;
      if (options.reopenEachLine) {
        const int each = open(path.c_str(), O_WRONLY);
        if (each < 0 || lseek(each, 0, SEEK_END) < 0) break;
        w = write(each, line, static_cast<size_t>(end));
        close(each);
      } else {
        w = write(fd, line, static_cast<size_t>(end));
      }
      // Nothing was written, so n stays and the same number is tried again, unless the loop's
      // condition now sees the stop.
      if (w < 0 && errno == EINTR) continue;
      if (w != end) break;
      if (++n == 1) {
        const char c = 's';
        if (write(started[1], &c, 1) != 1) break;
        close(started[1]);
      }
      // The stop signal interrupts this sleep, so Stop need not wait out a long pause.
      if (options.pauseMicros > 0) nanosleep(&pause, nullptr);
    }
    if (write(result[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(1);
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(result[1]);
  close(started[1]);
  result_ = result[0];
  started_ = started[0];
}

void Appender::AwaitFirstLine() {
  char c;
  if (started_ >= 0) ReadByte(started_, c);
}

long Appender::Stop() {
  // A value of -1 means not stopped yet; later calls, the destructor's among them, return the
  // stored number.
  if (last_ >= 0) return last_;
  last_ = 0;
  if (pid_ > 0) kill(pid_, SIGUSR1);
  long n = 0;
  if (result_ >= 0 && read(result_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last_ = n;
  if (pid_ > 0) Reap(pid_);
  pid_ = -1;
  return last_;
}

Appender::~Appender() {
  Stop();
  for (int fd : {result_, started_}) {
    if (fd >= 0) close(fd);
  }
}

AppendedLines CheckAppendedLines(const std::string& body, bool allowPartialEnd) {
  AppendedLines found;
  // Checked first, because sscanf below would take a NUL for the end of the line.
  if (body.find('\0') != std::string::npos) {
    found.error = "a NUL byte at " + std::to_string(body.find('\0'));
    return found;
  }
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string::npos) {
      if (!allowPartialEnd) found.error = "an unfinished last line at " + std::to_string(at);
      return found;
    }
    const std::string line = body.substr(at, end - at);
    char tag[64];
    long number = 0;
    int used = 0;
    // %n does not count towards the result, hence 2. For "a 7 xxx", used is 4, the first 'x', and
    // only 'x' may follow.
    if (std::sscanf(line.c_str(), "%63s %ld %n", tag, &number, &used) != 2 ||
        line.find_first_not_of('x', static_cast<size_t>(used)) != std::string::npos) {
      found.error = "not a writer's line at " + std::to_string(at) + ": " + line.substr(0, 80);
      return found;
    }
    auto last = found.last.find(tag);
    if (last == found.last.end()) {
      found.first[tag] = number;
    } else if (number != last->second + 1) {
      // Numbers are compared within one tag, so lines of several writers may interleave. A tag may
      // start at any number, but 7 after 5 is an error.
      found.error = std::string(tag) + " " + std::to_string(number) + " after " +
                    std::to_string(last->second);
      return found;
    }
    found.last[tag] = number;
    ++found.lines;
    at = end + 2;
  }
  return found;
}

}  // namespace testutil

namespace testutil {

bool SeesEveryProcess() { return writers::CountWriters(fs::FileId{}).complete; }

std::string WhyWritersUnknown(const std::string& dir) {
  if (!SeesEveryProcess()) {
    return "this process cannot look at every process: a file's writers are unknown";
  }
  // In a chroot whose root is not a mount point, the mounts outside it.
  if (!MountListed(dir)) {
    return "/proc/self/mountinfo does not list the mount " + dir +
           " is on (a chroot whose root is not a mount point): its files' writers are unknown";
  }
  return "";
}

// Finds out by trying: it places a real hold and releases it before returning.
bool OpensCanBeHeld() {
  // Any file will do: the program's own executable.
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  writers::OpenHold hold;
  const bool held = fd >= 0 && hold.Hold(fd) == writers::HoldResult::Held;
  hold.Release();
  if (fd >= 0) close(fd);
  return held;
}

}  // namespace testutil
