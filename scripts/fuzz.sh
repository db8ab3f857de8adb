#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60) after replaying the committed corpus. New inputs go to a
# scratch corpus in the build directory, not into the repository, and so do
# the inputs of a failure (build/fuzz/artifacts/). Writes the
# executions and time of each target to build/fuzz/fuzz-report.txt.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
report=build/fuzz/fuzz-report.txt
: >"$report"
for binary in build/fuzz/bin/fuzz_*; do
  case "$binary" in *_replay) continue ;; esac
  name=$(basename "$binary")
  target=${name#fuzz_}
  scratch=build/fuzz/corpus/$target
  mkdir -p "$scratch" build/fuzz/artifacts
  log=build/fuzz/$name.log
  echo "== $name: $seconds s" >&2
  if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=build/fuzz/artifacts/ "$scratch" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$name: FAILED (see $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$name: $runs executions in $seconds s, no failure" | tee -a "$report" >&2
done
