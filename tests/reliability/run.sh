#!/usr/bin/env bash
# The reliability runs: the fuzzers, the crash test and the concurrent
# writers. `run.sh` runs the short forms CI runs; `run.sh full` the long
# ones whose figures docs/RELIABILITY.md reports.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" = full ]; then
  fuzz_seconds=600 kills=200 size_mb=200 runs=600 late_runs=300 rights_seconds=60 fast_runs=40 shell_runs=40 watch_seconds=30
else
  fuzz_seconds=30 kills=20 size_mb=20 runs=150 late_runs=100 rights_seconds= fast_runs=40 shell_runs=40 watch_seconds=
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
binary=build/release/prunetail
python3 tests/reliability/crash_kill.py "$binary" --kills "$kills" --size-mb "$size_mb" --dir "${TMPDIR:-/tmp}"
sh tests/own_pid_namespace.sh python3 tests/reliability/writers.py "$binary" --runs "$runs" --dir "${TMPDIR:-/tmp}"
# A writer without O_APPEND beside an appender while the program runs again
# and again: the end-to-end test of the race, with more runs.
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
PRUNETAIL_LATE_WRITER_RUNS=$late_runs sh tests/own_pid_namespace.sh build/default/e2e_test \
  --gtest_filter='InPlaceRun/LateWriter.*' |
  grep -E '^[0-9]+ runs:|^lines:|^\[  (PASSED|FAILED)'
# An appender at full speed while the program runs again and again, 0.2 s
# apart: the sizes the cuts in place report (the tests make 12 runs).
PRUNETAIL_FAST_WRITER_RUNS=$fast_runs sh tests/own_pid_namespace.sh build/default/e2e_test \
  --gtest_filter='InPlaceRun.BesideAFullSpeedWriterEachCutLandsNearTheLimit' |
  grep -E 'runs beside a full-speed writer|^\[  (PASSED|FAILED)'

# Another user's appender beside runs with three sets of rights, every 2 s,
# for a minute (the tests run it for 8 s).
if [ -n "$rights_seconds" ]; then
  PRUNETAIL_RIGHTS_SECONDS=$rights_seconds sh tests/own_pid_namespace.sh build/default/e2e_test \
    --gtest_filter='RootRuns/WithRights.*' | grep -E ': [0-9]+ runs,|^\[  (PASSED|FAILED)'
fi

# The watch beside a writer at 2 MB/s, each kind, for 30 s (the tests, which
# CI runs, for 12 s).
if [ -n "$watch_seconds" ]; then
  PRUNETAIL_WATCH_SECONDS=$watch_seconds sh tests/own_pid_namespace.sh build/default/watch_test \
    --gtest_filter='Watch.Holds*' | grep -E '^(appending|reopening): |^\[  (PASSED|FAILED)'
fi

# A shell's `>>` line by line beside runs without InPlace, and a writer that
# seeks beside InPlace runs without CAP_LEASE and CAP_SYS_ADMIN.
PRUNETAIL_APPENDER_RUNS=$shell_runs sh tests/own_pid_namespace.sh build/default/e2e_test \
  --gtest_filter='InPlaceRights.*' | grep -E '^[0-9]+ runs:|^\[  (PASSED|FAILED)'

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
for target in config textio; do
  # Fresh copies of the seeds, so a run adds nothing to the repository.
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  build/fuzz/${target}_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$target-" "$work/$target" 2>"$work/$target.log" ||
    { tail -n 40 "$work/$target.log"; exit 1; }
  echo "fuzz $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs in ${fuzz_seconds} s, no failure"
done
