// The cutter's rules for the platform calls it makes.

#include "cutter/rules.h"

#include <gtest/gtest.h>

namespace {

TEST(RunLockHome, RootUsesRunOthersTheirRuntimeDirectory) {
  struct Case {
    uid_t euid;
    const char* runtimeDir;
    const char* home;
  };
  const Case cases[] = {
      {0, nullptr, "/run/prunetail"},
      {0, "/run/user/0", "/run/prunetail"},
      {1000, "/run/user/1000", "/run/user/1000/prunetail"},
      {1000, "/run/user/1000//", "/run/user/1000/prunetail"},
      {1000, "/", "/prunetail"},
      {1000, nullptr, ""},
      {1000, "", ""},
      {1000, "run/user/1000", ""},  // relative: wherever the run happens to be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeDir == nullptr ? "(unset)" : c.runtimeDir);
    EXPECT_EQ(cutter::RunLockHome(c.euid, c.runtimeDir), c.home);
  }
}

}  // namespace
