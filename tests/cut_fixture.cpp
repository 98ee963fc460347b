/*
 * Builds the expected announcement of a cut and makes one; MakeTempName must run first because
 * CutFile is then given cutter::TempName.
 */
#include "tests/cut_fixture.h"

namespace testutil {

std::string CuttingLine(const std::string& name, int64_t limit, int64_t old) {
  return "Cutting \"" + name + "\" Maximum Size - " + std::to_string(limit) + " Current Size - " +
         std::to_string(old) + "\r\n";
}

cutter::CutResult CutTest::Cut(const std::string& name, int32_t limitKB) {
  cutter::MakeTempName(name);
  return cutter::CutFile(name, cutter::TempName, limitKB, options);
}

}  // namespace testutil
