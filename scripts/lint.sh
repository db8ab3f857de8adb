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
# The Windows files are checked by the mingw builds' warnings; clang-tidy
# reads the native build's commands.
git ls-files 'src/*.cpp' 'tools/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' |
  grep -v -e '_win32\.cpp$' -e '_wine\.cpp$' |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet
echo "== lint: clean"
