/*
 * Works out the lock folder's path purely as text, without touching the disk; the overload without
 * arguments passes in the process's own values.
 */
#include "cutter/rules.h"

#include <unistd.h>

#include <cstdlib>

namespace cutter {
namespace {

constexpr const char* kHomeName = "prunetail";

}  // namespace

std::string RunLockHome(uid_t euid, const char* runtimeDir) {
  if (euid == 0) return std::string("/run/") + kHomeName;
  if (runtimeDir == nullptr || runtimeDir[0] != '/') return "";
  std::string home(runtimeDir);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop leaves a lone "/" as it is, so that gives "/prunetail", not "//prunetail".
  if (home != "/") home += '/';
  return home + kHomeName;
}

std::string RunLockHome() { return RunLockHome(geteuid(), std::getenv("XDG_RUNTIME_DIR")); }

}  // namespace cutter
