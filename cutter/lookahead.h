#pragma once
// One look at every process for the writers of every file the run is about
// to cut, made once before the first cut: with many logs held open on a
// machine with many descriptors, each log's way is then chosen from one
// pass, not one pass each.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "fs/files.h"
#include "writers/census.h"

namespace cutter {

/// A file the run will come to, and its limit (0: the default size).
struct Upcoming {
  fs::FilePath file;
  int64_t limitKB = 0;
};

/// Looks at every process once for the writers of those of `files` that a
/// cut will look for: over their limit now, and with writers no read lease
/// rules out (somebody has the file open for writing, or no lease can be
/// had). Only where there are two or more such files: for one, its own look
/// is the same pass. Nothing is printed and nothing is changed; what
/// cannot be opened or measured is left to its own turn.
void LookAheadAtWriters(const std::vector<Upcoming>& files, int64_t defaultSizeKB);

/// What that look found of the file `id`, once: where it was made for this
/// file less than a look's time (kLookBound) ago. A cut takes it as its
/// first look; the look right before it changes the file is its own.
std::optional<writers::WriterCensus> TakeLookedAhead(const fs::FileId& id);

/// Forgets that look.
void ForgetLookAhead();

}  // namespace cutter
