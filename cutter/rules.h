#pragma once
// The cutter's rules for the platform calls it makes, kept here rather than
// in the calls, which take them as parameters: where the lock of a
// directory lives and how long a run waits for it, and which file systems a
// cut in place is tried on.

#include <sys/types.h>

#include <string>

namespace cutter {

/// The longest wait for a directory's lock while another run holds it, in
/// milliseconds.
inline constexpr long kLockWaitMs = 60000;

/// Where the lock files of a process with effective user `euid` live:
/// "/run/prunetail" for root, "<runtimeDir>/prunetail" for anyone else when
/// `runtimeDir` (the value of XDG_RUNTIME_DIR, null when unset) is an
/// absolute path; "" when there is no such place.
std::string RunLockHome(uid_t euid, const char* runtimeDir);

/// RunLockHome for this process.
std::string RunLockHome();

/// The file systems (statfs f_type) a cut in place is tried on: those whose
/// collapse is atomic with respect to appends, and whose /proc entries name
/// a file by the device and inode its stat gives. ext4 and xfs.
inline constexpr long kCollapsingFileSystems[] = {0xEF53, 0x58465342};

}  // namespace cutter
