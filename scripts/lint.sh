#!/bin/sh
# Static checks over the tracked sources: clang-format (the repo's
# .clang-format), clang-tidy (.clang-tidy, through the compile commands of a
# configured build), shellcheck over the shell scripts and pyflakes over the
# Python files. Exits non-zero at the first check that finds something.
#   scripts/lint.sh [BUILD_DIR]   (default build/lint, made by the lint preset)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/lint}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== clang-format"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== shellcheck"
git ls-files '*.sh' '*.sh.in' | xargs shellcheck -S warning

echo "== pyflakes"
git ls-files '*.py' | xargs pyflakes3

echo "== clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure a build first (cmake --preset lint)" >&2
  exit 2
fi
# The library and the tools; the Windows files are checked by the mingw
# builds' warnings, and clang-tidy reads the native build's commands. Tests,
# benchmarks and fuzz drivers are left to the compilers' warnings.
git ls-files 'src/*.cpp' 'tools/*.cpp' |
  grep -v -e '_win32\.cpp$' -e '_wine\.cpp$' -e '/tests/' |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>"$build/clang-tidy.stderr" || {
  # stderr is mostly clang's count of the warnings it suppressed in headers
  # that are not ours; shown only when a check failed.
  grep -v 'warnings generated\.$' "$build/clang-tidy.stderr" >&2 || true
  exit 1
}
echo "== lint: clean"
