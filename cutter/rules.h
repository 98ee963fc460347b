#pragma once
// The cutter's rules for the platform calls it makes, kept here rather than
// in the calls, which take them as parameters: where the lock of a
// directory lives and how long a run waits for it, and which file systems a
// cut in place is tried on.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

/// How much of a file's start is read to tell whether it is text: one
/// block, the only part before the cut point a cut ever reads.
inline constexpr size_t kTextCheckBytes = 4096;

/// Why a file whose first bytes are `start` (up to kTextCheckBytes) is no
/// text log, in plain words; empty when it may be cut as one:
///
///   at offset 0                                   the file is
///   the magic of gzip, bzip2, xz, zstd, lz4, zip  not text (compressed)
///   NUL bytes and control bytes that text lacks   not text (binary)
///   NUL bytes among text only (a writer's hole)   text
///   no NUL byte                                   text
///
/// Text lacks the control bytes 0x01-0x08, 0x0E-0x1F and 0x7F, but for ESC
/// (colours) and Ctrl-Z (an old end of file); tab, line and form feed,
/// vertical tab, CR and every byte from 0x80 on (UTF-8) are text.
std::string WhyNotText(std::string_view start);

}  // namespace cutter
