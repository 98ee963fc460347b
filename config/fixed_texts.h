#pragma once
// The program's own words, shared by the banner, the cut notice and the
// activity log.

#include <cstdint>
#include <string>

namespace config {

/// Ten characters, the last one a blank: the texts that use it rely on that.
inline constexpr const char* kProgramName = "Prunetail ";
inline constexpr const char* kVersionNumber = PRUNETAIL_VERSION;  // "1.0"
inline constexpr const char* kVersion = "V" PRUNETAIL_VERSION;
inline constexpr const char* kCredit = "Copyright (C) 2026 The Prunetail Authors";

/// The closing count of a run that cut `count` files, as the console and the
/// activity log both give it after the program's name.
inline std::string SessionCountText(int32_t count) {
  if (count >= 2) return "Cut " + std::to_string(count) + " Files In This Session";
  if (count == 1) return "Cut One File In This Session";
  return "Did'nt Cut Any Files In This Session";
}

/// The command's own name: what --version shows, and the first word of
/// every line it writes on standard error.
inline constexpr const char* kCommandName = "prunetail";

/// The configuration file, opened from the current directory and named in
/// the message that reports it missing.
inline constexpr const char* kConfigFileName = "Prunetal.CFG";

}  // namespace config
