// prunetail: holds the log files listed in ./Prunetal.CFG within their size
// limits. The options are in app/options.h; other arguments change nothing.

#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "app/driver.h"
#include "os/reserve.h"

int main(int argc, char** argv) {
  // Before anything is allocated: memory that runs out anywhere ends the run
  // with the memory message and status, never with an abort.
  os::SetLastWords(app::kOutOfMemoryUnloaded);
  if (!os::KeepMemoryReserve()) os::EndForWantOfMemory();
  // A console nobody reads any more must not end a run in the middle of a
  // cut; the messages are simply lost then.
  std::signal(SIGPIPE, SIG_IGN);
  // A copy that meets the file-size limit (ulimit -f) must fail as a write
  // does, so that its temporary file is removed, not end the run there.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return app::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // Where nothing on the way said it: the run ends here.
    os::EndForWantOfMemory();
  }
}
