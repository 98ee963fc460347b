#pragma once
// The text-file rules written the plain way, one character at a time, for
// the tests and the fuzzers to check the real streams against.

#include <string>

namespace testutil {

/// What reading `raw` delivers: CR LF is LF, a lone CR stays, a Ctrl-Z that
/// is the last byte is not there.
inline std::string Delivered(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (raw[i] == 26 && i + 1 == raw.size()) continue;
    text += raw[i];
  }
  return text;
}

/// The stored form of text: every LF as CR LF.
inline std::string Stored(const std::string& text) {
  std::string stored;
  for (char c : text) {
    if (c == '\n') stored += '\r';
    stored += c;
  }
  return stored;
}

}  // namespace testutil
