#pragma once
// The watch (prunetail --watch): a run that stays, and holds every listed
// file within its limit as it grows.

#include "app/driver.h"

namespace app {

/// Reads Prunetal.CFG as a run does (a configuration that cannot be loaded:
/// its failure message and 255, never waiting for Return), prints the
/// banner, cuts every file over its limit, tells a service manager it is
/// ready, then cuts each listed file as soon as it grows past its limit by
/// watch::MarginFor, woken by the kernel (inotify on the files and their
/// directories, a file that appears being found; where no watch can be had,
/// it says so and looks every watch::kTimerPeriod instead). The activity
/// log gets each cut, and is held within its own limit too. A file whose
/// cut fails is said once, then tried again after watch::BackOff. SIGHUP,
/// or a change of a configuration file, rereads the configuration; one
/// that cannot be used leaves the one before in use, and says why on
/// standard error. SIGTERM or SIGINT ends it once the cut in progress is
/// done (a second one gives a copy in progress up): the activity log's
/// count and finish, its own cut, the closing count, and status 0.
int RunWatch(const RunMode& mode);

}  // namespace app
