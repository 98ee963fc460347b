#pragma once
// The file cutter: holds one text file within a size limit by keeping only
// its newest whole lines behind a one-line cut notice and an empty line,
// written to a temporary file beside it that then replaces it in one step.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace cutter {

/// The temporary file's name, in the directory of the file being cut.
inline constexpr std::string_view kTempFileName = "$$$-!!!.%%%";

// Process-wide; ResetCutter() puts back these values.
inline std::string TempName;  // the temporary path MakeTempName built last
inline int32_t CutCount = 0;  // files cut in this run

/// Points of a cut at which the run's record may add a line. Each is
/// optional (null: nothing happens) and changes nothing in the cut itself.
struct CutHooks {
  /// The temporary file could not be created; after its console message.
  void (*TempFileFailed)(const std::string& tempPath) = nullptr;
  /// The kept part has been found; before the Cutting console message.
  void (*Cutting)(const std::string& path, int64_t limitBytes, int64_t oldSize) = nullptr;
  /// The copy is complete and closed; before the New File Size message.
  void (*NewSize)(int64_t newSize) = nullptr;
  /// A cut failed after the file was found over its limit; `message` is the
  /// console line's words without the line end, printed just before.
  void (*Failure)(const std::string& message) = nullptr;
};

/// Installs the hooks every later CutFile calls.
void SetHooks(const CutHooks& hooks);

/// Sets TempName to the drive and directory of `path` (everything up to
/// and including its last "/" or "\", or only a leading "X:" when there is
/// no separator) followed by kTempFileName.
void MakeTempName(std::string_view path);

/// Cuts the file at `path` when it is larger than `limitKB` (0 or less:
/// DefaultSize) times 1024 bytes, by way of `tempPath`.
///
///   situation                            console                      counted
///   cannot be opened, or not a regular   Error Can't Open "path"      no
///     file (a link, FIFO, device, ...)
///   within its limit / limit <= 0        nothing                      no
///   path is the temporary file           Error Can't Cut ... TEMP     no
///   another process has it open for      Error Can't Cut ... Open     no
///     writing (now, or during the cut)     For Writing!
///   temporary file cannot be created     Error Can't Open "tempPath"  no
///   its owner cannot be kept             Error Can't Cut ... Owner!   no
///   read fails                           Error Can't Read "path"      no
///   write, fsync or close fails          Error Can't Write "tempPath" no
///   replacing the file fails             Error Can't Replace "path"   no
///   cut                                  Cutting ..., New File Size   yes
///
/// On every path but the last, the file stays byte for byte as it was and
/// no temporary file is left behind. Every step happens in the file's
/// directory, held open and locked against other runs; a file replaced or
/// truncated by someone else meanwhile is started over.
void CutFile(const std::string& path, const std::string& tempPath, int32_t limitKB);

/// The kept size: `oldSize` replaced by (value div 3) * 2 until it is at
/// most `limitBytes`; `oldSize` must be over `limitBytes`, which is > 0.
int64_t KeepSizeFor(int64_t oldSize, int64_t limitBytes);

/// "%d %b %Y" of a local date: "05 Mar 2026".
std::string DateText(const std::tm& local);

/// Puts TempName, CutCount and the hooks back to their start values.
void ResetCutter();

}  // namespace cutter
