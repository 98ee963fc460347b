#pragma once
// The program's own words, shared by the banner, the cut notice and the
// activity log.

namespace config {

/// Ten characters, the last one a blank: the texts that use it rely on that.
inline constexpr const char* kProgramName = "Prunetail ";
inline constexpr const char* kVersionNumber = PRUNETAIL_VERSION;  // "1.0"
inline constexpr const char* kVersion = "V" PRUNETAIL_VERSION;
inline constexpr const char* kCredit = "Copyright (C) 2026 The Prunetail Authors";

/// The command's own name: what --version shows, and the first word of
/// every line it writes on standard error.
inline constexpr const char* kCommandName = "prunetail";

/// The configuration file, opened from the current directory and named in
/// the message that reports it missing.
inline constexpr const char* kConfigFileName = "Prunetal.CFG";

}  // namespace config
