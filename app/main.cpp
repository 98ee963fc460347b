// prunetail: holds the log files listed in ./Prunetal.CFG within their size
// limits. Command-line arguments change nothing.

#include <csignal>

#include "app/driver.h"

int main() {
  // A console nobody reads any more must not end a run in the middle of a
  // cut; the messages are simply lost then.
  std::signal(SIGPIPE, SIG_IGN);
  return app::RunWithActivityLog();
}
