#pragma once
// The cut in place, for a file that other programs keep open and append
// to: whole blocks taken off its front where it lies, the notice written
// over what is left of the old lines before the kept part.

#include "cutter/attempt.h"

namespace cutter {

/// The cut in place, after the front half: the file opened for it, room
/// for the notice, lock and re-check, the kept part located, a last look
/// at the writers, the collapse, the notice and its sync. Every end is
/// shown.
Step CutInPlace(const Job& job, Front& front);

/// The size the cut in place would give, changing nothing (the file is not
/// even opened for writing); counted as a cut.
Step ForeseeInPlace(const Job& job, Front& front);

}  // namespace cutter
