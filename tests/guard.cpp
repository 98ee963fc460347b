/*
 * Chains the modules' own resets into one call, which Guarded's TearDown makes after the test
 * body, even a failed one.
 */
#include "tests/guard.h"

#include "activitylog/activitylog.h"
#include "config/config.h"
#include "cutter/cutter.h"
#include "os/calls.h"
#include "textio/textstream.h"
#include "writers/lease.h"

namespace testutil {

void ResetEverything() {
  os::ResetSys();
  textio::CloseAllStreams();
  writers::ResetLeases();
  activitylog::ResetActivityLog();
  config::ResetConfig();
  cutter::ResetCutter();
}

}  // namespace testutil
