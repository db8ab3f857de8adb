#!/bin/sh
# Installs what is missing, lints the sources (scripts/lint.sh), builds both
# platforms and runs every suite: the
# native library on Linux, the 32-bit Windows DLL under Wine, the 64-bit DLL's
# lean set (units, faults, the C host, the file checks) under 64-bit Wine, the
# NuGet package made from all three, the
# native suite again with ASan+UBSan and with TSan, then each fuzz target for
# a bounded time. Each step's output is kept in build/logs/; the reliability figures go
# to build/reliability/RELIABILITY.md. Tracked files are left as they are.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build/logs
step() {
  name=$1
  shift
  echo "== $name: $*"
  if ! "$@" >"build/logs/$name.log" 2>&1; then
    # The end of the log with ctest's summary, then what failed and why
    # (GoogleTest failures, Python assertions) last, where a reader of only
    # the final lines still sees it.
    tail -n 40 "build/logs/$name.log"
    echo "== what failed in $name:"
    grep -E -A4 ': Failure$|^(FAIL|ERROR): |Error: |AssertionError|^FAILED: ' \
      "build/logs/$name.log" | head -n 120 || true
    echo "== $name FAILED (whole output in build/logs/$name.log)"
    exit 1
  fi
  grep -E 'tests passed|executions in' "build/logs/$name.log" || true
}
step lint cmake --workflow --preset lint
step linux cmake --workflow --preset linux-full
step windows cmake --workflow --preset windows
step windows64 cmake --workflow --preset windows64
# The NuGet package carries the Linux library and both DLLs: packed and
# installed once all three builds are there (skipped in the first step).
step nuget ctest --test-dir build/linux -L nuget --output-on-failure
step asan cmake --workflow --preset asan
step tsan cmake --workflow --preset tsan
step fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-60}" scripts/fuzz.sh
scripts/reliability-report.sh
