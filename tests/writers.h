#pragma once
// Other processes that hold a log open, for the tests of how a cut treats
// them: one that only keeps a descriptor (or a mapping), and one that
// appends numbered lines as fast as it can.

#include <sys/types.h>

#include <map>
#include <string>

#include "tests/testutil.h"

namespace testutil {

/// How a Holder maps the file it opened.
enum class Mapping { None, Shared, SharedReadOnly };

/// A child process that opens `path` with `flags` and keeps it open until
/// this object goes. With Mapping::Shared, it maps the file shared (writable
/// when the flags allow) and closes the descriptor, keeping only the
/// mapping; with SharedReadOnly the same, readable only, whatever the flags.
class Holder {
 public:
  Holder(const std::string& path, int flags, Mapping mapping = Mapping::None);
  Holder(const std::string& path, int flags, bool mapShared)
      : Holder(path, flags, mapShared ? Mapping::Shared : Mapping::None) {}
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }
  /// Whether the child opened (and mapped) the file.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

/// How a ThreadHolder's thread holds the file.
enum class ThreadState {
  LeaderExited,  // the process's first thread has exited, a zombie, this one lives on
  OwnTable,      // the thread called unshare(CLONE_FILES) before it opened the file
};

/// A child process whose second thread opens `path` with `flags` and keeps
/// it open, in `state`, until this object goes.
class ThreadHolder {
 public:
  ThreadHolder(const std::string& path, int flags, ThreadState state);
  ~ThreadHolder();
  ThreadHolder(const ThreadHolder&) = delete;
  ThreadHolder& operator=(const ThreadHolder&) = delete;
  pid_t pid() const { return pid_; }
  /// Whether the thread opened the file and the state was reached.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

/// How an Appender writes: as which user (-1: this process's), and how
/// long it waits after each line (0: not at all).
struct AppenderOptions {
  int uid = -1;
  long pauseMicros = 0;
  /// Each line by an open without O_APPEND, a seek to the end, one write
  /// and a close, as a shell's `>>` in a language without O_APPEND would.
  bool reopenEachLine = false;
};

/// A child process that opens `path` with O_APPEND and writes lines
/// "<tag> <number> xxx...\r\n" (numbers from 1, `width` bytes a line), one
/// write each, without pause unless `options` asks for one, until Stop.
class Appender {
 public:
  Appender(const std::string& path, const std::string& tag, int width = 40,
           AppenderOptions options = {});
  /// The writer's process id.
  pid_t pid() const { return pid_; }
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  /// Ends the writer; the last number it wrote (0 when it wrote none or
  /// failed).
  long Stop();
  /// Blocks until the writer has written at least one line.
  void AwaitFirstLine();

 private:
  pid_t pid_ = -1;
  int result_ = -1;
  int started_ = -1;
  long last_ = -1;
};

/// The numbered lines of Appenders in `body`, checked: every line is one of
/// theirs and complete (an unfinished last line is allowed when
/// `allowPartialEnd`), no NUL byte, and each tag's numbers run on without a
/// gap or a repeat. `error` says what was wrong; empty when all was well.
struct AppendedLines {
  std::map<std::string, long> first, last;
  long lines = 0;
  std::string error;
};
AppendedLines CheckAppendedLines(const std::string& body, bool allowPartialEnd);

}  // namespace testutil

namespace testutil {

/// Whether this process can look at every process's descriptors (root, in
/// the first pid namespace): what finding a file's writers needs.
bool SeesEveryProcess();

/// Why the writers of a file in `dir` cannot be known here: this process
/// cannot look at every process, or /proc does not list the mount `dir` is
/// on; empty where they can.
std::string WhyWritersUnknown(const std::string& dir = TempBase());

/// Whether this process may hold back every open of a file (CAP_SYS_ADMIN
/// and fanotify's permission events), as a run of the program it starts
/// then may.
bool OpensCanBeHeld();

}  // namespace testutil

/// Skips the test, saying why, where the writers of a file cannot be known:
/// of one in the tests' directory, or in the directory given.
#define SKIP_UNLESS_EVERY_PROCESS_SEEN(...)                                             \
  if (const std::string why = testutil::WhyWritersUnknown(__VA_ARGS__); !why.empty()) { \
    GTEST_SKIP() << why;                                                                \
  }
