#pragma once
// The one guard of the tests: every process-wide variable of the program,
// and the system-call table, back to where a run starts.

#include <gtest/gtest.h>

namespace testutil {

/// Puts back what each module owns, by its own reset: the system-call table
/// (first, so that no planted failure hits the rest), the streams left
/// open, the lease, the activity log, the configuration's settings and
/// list, the cutter's count and temporary name.
void ResetEverything();

/// A test that ends with ResetEverything, in its TearDown: before the
/// fixture's members go, so that their clean-up makes real calls.
class Guarded : public ::testing::Test {
 protected:
  void TearDown() override { ResetEverything(); }
};

}  // namespace testutil
