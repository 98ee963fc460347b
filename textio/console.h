#pragma once
// The console: standard output as a text stream (every LF goes out as
// CR LF) and one character read from standard input.

#include <cstdarg>
#include <string>

namespace textio {

/// The text printf would make of `format` and `args`.
std::string FormatText(const char* format, va_list args);

/// Formats like printf and writes the text to standard output at once, so
/// that everything printed is out before the program waits or ends.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Reads one character from standard input and returns it, or -1 at the
/// end of input or on an error; returns at once at the end of input.
int ReadConsoleChar();

/// Sends the console to another descriptor (tests capture it in a file).
void SetConsoleDescriptor(int fd);

/// Back to standard output.
void ResetConsole();

}  // namespace textio
