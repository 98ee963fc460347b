#pragma once
// The parts of a run that a watch shares with it (app/driver.cpp): the
// banner and the closing count, the words about a cut on standard error,
// and what every cut goes by.

#include <string>

#include "app/driver.h"
#include "config/config.h"
#include "cutter/cutter.h"

namespace app {

/// The two banner lines and the empty line.
void PrintBanner();

/// The empty line and the count of the files cut.
void PrintClosingCount();

/// A configuration line that looks like a mistake, on standard error.
void TellDoubt(const std::string& file, long line, const std::string& words);

/// What every cut goes by: the mode, the hooks, and the settings the
/// configuration gave (read once it is loaded).
cutter::CutOptions CutOptionsFor(const RunHooks& hooks, const RunMode& mode);

/// Whether a cut left a file that it found over its limit uncut, or one
/// that is there but could not be looked at (one that does not exist is
/// none).
bool LeftUncut(const cutter::CutResult& result);

/// The reason behind a cut's console line on standard error; for a cut,
/// the way it was made.
void TellReason(const cutter::CutResult& result, const std::string& path,
                const std::string& tempPath);

/// `options` with the settings an entry's own file gave it.
cutter::CutOptions WithSettings(cutter::CutOptions options, const config::CutSettings& settings);

/// For --journal: `hooks` with those in front that note what a cut's
/// journal line says, and that line, once the cut is made.
cutter::CutHooks JournalHooks(const cutter::CutHooks& hooks);
void TellCutToJournal(const std::string& path, const cutter::CutResult& result, bool dryRun);

/// Why the configuration `name` could not be loaded (`err`): its console
/// line and the reason on standard error.
void TellNoConfig(int err, const std::string& name);

}  // namespace app
