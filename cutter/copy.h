#pragma once
// The cut by copy: the notice and the kept part written to a temporary file
// beside the watched file, which then takes its name in one step. For a
// file that nobody writes while it is cut.

#include "cutter/attempt.h"

namespace cutter {

/// The copy, after the front half: lock and re-check, the temporary file,
/// the kept part located and copied, the sync without the lease, the lines
/// written meanwhile caught up, the rename, lines of a late writer carried
/// over. Every end is shown.
Step CutByCopy(const Job& job, Front& front);

/// What the copy would meet, changing nothing: a temporary directory that
/// cannot be written, the kept part's size counted by copying it into a
/// sink; counted as a cut.
Step ForeseeCopy(const Job& job, Front& front);

/// A temporary file that a crash left beside the watched file goes the
/// next time a run finds that file within its limit, under the directory's
/// lock (so never the copy of a run busy there now) and never when it is
/// the watched file.
void RemoveLeftoverTemp(const Job& job, Front& front);

}  // namespace cutter
