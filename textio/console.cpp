#include "textio/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "os/calls.h"
#include "textio/textstream.h"

namespace textio {
namespace {

Stream& ConsoleStream() {
  static Stream console = WrapOutputDescriptor(STDOUT_FILENO);
  return console;
}

Stream& ErrorStream() {
  static Stream error = WrapOutputDescriptor(STDERR_FILENO);
  return error;
}

bool gMuted = false;

// Standard output is a text stream like every file (LF goes out as CR LF);
// standard error goes to mail and journals, which show a CR as "^M", so
// its lines end in a bare LF.
enum class Ends : bool { CrLf, AsWritten };

void WriteAtOnce(TextStream& stream, Ends ends, const char* format, va_list args) {
  const std::string text = FormatText(format, args);
  // Nobody may be reading the console any more; the run goes on anyway.
  if (ends == Ends::CrLf) {
    Write(stream, text);
  } else {
    WriteStored(stream, text);
  }
  Flush(stream);
}

}  // namespace

std::string FormatText(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  // The analyzer loses track of `args` across va_copy (x86-64's va_list is an array).
  const int n = std::vsnprintf(nullptr, 0, format, args);  // NOLINT(clang-analyzer-valist.*)
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
  }
  va_end(again);
  return text;
}

namespace {

// What Print keeps back while the console is held.
bool gHeld = false;
std::string gKeptBack;

}  // namespace

void Print(const char* format, ...) {
  if (gMuted) return;
  va_list args;
  va_start(args, format);
  if (gHeld) {
    gKeptBack += FormatText(format, args);
  } else {
    WriteAtOnce(*ConsoleStream(), Ends::CrLf, format, args);
  }
  va_end(args);
}

void HoldConsole() { gHeld = true; }

void ReleaseConsole(bool show) {
  gHeld = false;
  std::string kept;
  kept.swap(gKeptBack);
  if (!show || kept.empty()) return;
  Write(*ConsoleStream(), kept);
  Flush(*ConsoleStream());
}

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteAtOnce(*ErrorStream(), Ends::AsWritten, format, args);
  va_end(args);
}

void PrintPlain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteAtOnce(*ConsoleStream(), Ends::AsWritten, format, args);
  va_end(args);
}

void MuteConsole() { gMuted = true; }

int ReadConsoleChar() {
  Flush(*ConsoleStream());
  unsigned char c = 0;
  for (;;) {
    const ssize_t n = os::SysTable().read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? c : -1;
  }
}

void DiscardTypedAhead() {
  // Off a terminal this fails with ENOTTY and changes nothing.
  os::SysTcflush(STDIN_FILENO, TCIFLUSH);
}

void SetConsoleDescriptor(int fd) { ConsoleStream() = WrapOutputDescriptor(fd); }

void SetErrorDescriptor(int fd) { ErrorStream() = WrapOutputDescriptor(fd); }

void ResetConsole() {
  gHeld = false;
  gKeptBack.clear();
  gMuted = false;
  SetConsoleDescriptor(STDOUT_FILENO);
  SetErrorDescriptor(STDERR_FILENO);
}

}  // namespace textio
