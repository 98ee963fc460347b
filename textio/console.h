#pragma once
// The console: standard output as a text stream (every LF goes out as
// CR LF), standard error with its lines ending in a bare LF, and one
// character read from standard input.

#include <cstdarg>
#include <string>

namespace textio {

/// The text printf would make of `format` and `args`.
std::string FormatText(const char* format, va_list args);

/// Formats like printf and writes the text to standard output at once, so
/// that everything printed is out before the program waits or ends.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The same on standard error, for what is said about the run rather than
/// by it (reasons, usage errors, doubtful configuration lines); an LF goes
/// out as it is.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// From now on what Print writes is kept back, not shown, until
/// ReleaseConsole: for an attempt whose lines may only repeat what was
/// shown before.
void HoldConsole();

/// Ends HoldConsole: what was kept back is shown now when `show`, else
/// dropped.
void ReleaseConsole(bool show);

/// Writes to standard output as PrintError writes to standard error, an LF
/// as it is, muted or not.
void PrintPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Print writes nothing from now on (ResetConsole undoes it): for a run
/// whose record is kept elsewhere.
void MuteConsole();

/// Reads one character from standard input and returns it, or -1 at the
/// end of input or on an error; returns at once at the end of input.
int ReadConsoleChar();

/// Throws away whatever is still typed ahead on standard input when it is a
/// terminal, so that the rest of a line does not reach the shell after the
/// program ends. Off a terminal nothing happens.
void DiscardTypedAhead();

/// Sends the console to another descriptor (tests capture it in a file).
void SetConsoleDescriptor(int fd);

/// Sends PrintError to another descriptor.
void SetErrorDescriptor(int fd);

/// Back to standard output and standard error, and Print no longer muted.
void ResetConsole();

}  // namespace textio
