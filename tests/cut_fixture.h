#pragma once
// What the cutter's tests share: a fresh directory that each test runs in,
// the console captured, the cut made as the driver makes it, and the
// guard's reset at the end.

#include <cstdint>
#include <string>

#include "cutter/cutter.h"
#include "tests/guard.h"
#include "tests/testutil.h"

namespace testutil {

/// The temporary file's name, beside the file cut.
inline const std::string kTemp = "$$$-!!!.%%%";

/// The console line that announces the cut of `name`.
std::string CuttingLine(const std::string& name, int64_t limit, int64_t old);

class CutTest : public Guarded {
 protected:
  CutTest() = default;
  /// With the test directory on a file system that does `where`.
  explicit CutTest(Where where) : dir(where) {}
  /// Cuts `name` in the test directory as the driver does, with `options`.
  cutter::CutResult Cut(const std::string& name, int32_t limitKB = 1);

  cutter::CutOptions options;
  TempDir dir;
  ScopedChdir inDir{dir.path()};
  ConsoleCapture console;
};

}  // namespace testutil
