#pragma once
// What the run learns of its files before the first cut: a glance at each
// (a stat of its name), which tells those within their limits, whose cuts
// would end there, from those a cut must open; and one look at every
// process for the writers of every file the run is about to cut: with many
// logs held open on a machine with many descriptors, each log's way is then
// chosen from one pass, not one pass each.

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

/// What a glance at a file shows.
enum class Glanced : uint8_t {
  /// A regular file within its limit, in the directory a pattern found it
  /// in, that this run may read and that has no temporary file of a crash
  /// beside it: its cut would end at once, showing nothing, changing
  /// nothing.
  WithinLimit,
  /// A regular file over its limit.
  OverLimit,
  /// Anything else: its cut shows what it is.
  Unsure,
};

/// What the glances of one run share: the run's rights to read, and the
/// directory of the file glanced at last, held open for the next one in it.
struct Glances {
  fs::ReadRights rights = fs::OwnReadRights();
  std::string dirName;  // the directory tried last, open in `dir` unless that failed
  bool tried = false;
  fs::Directory dir;
  fs::FileId dirId;
  bool haveDirId = false;
  std::string tempName;  // the temporary file found missing in `dir`
};

/// Glances at `file`, limit `limitKB` (0 or less: `defaultSizeKB`), by a
/// stat of its name alone: nothing is opened, no lease is taken and
/// nothing is printed. `id` gets the file's id where it is a regular file.
Glanced GlanceAt(Glances& glances, const fs::FilePath& file, int64_t limitKB, int64_t defaultSizeKB,
                 fs::FileId& id);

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
