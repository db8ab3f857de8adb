#!/bin/sh
# check_man.sh PAGE TOOL: renders the manual page PAGE as man-db does and
# fails on any troff or man warning, on a missing section, and on an option
# of TOOL's --help that the page does not mention.
set -u
page=$1
tool=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >"$out/page.utf8" 2>"$out/warnings"
rc=$?
if [ $rc -ne 0 ] || [ -s "$out/warnings" ]; then
  echo "man -l $page: exit $rc"
  cat "$out/warnings"
  exit 1
fi
# The plain text, to search.
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null >"$out/page.txt"

status=0
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
  if ! grep -qx "$section" "$out/page.txt"; then
    echo "$page: no section $section"
    status=1
  fi
done
"$tool" --help >"$out/help" 2>&1
for option in $(grep -o -- '--[a-z][a-z-]*' "$out/help" | sort -u); do
  if ! grep -q -- "$option" "$out/page.txt"; then
    echo "$page: $option (from $tool --help) is not documented"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$page: renders without warnings, documents every option"
exit $status
