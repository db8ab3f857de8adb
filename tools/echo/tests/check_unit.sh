#!/bin/sh
# Checks the systemd unit of sorvane-echo with systemd-analyze: it must
# verify without a word and keep its exposure score at 2.0 or below.
#   sh check_unit.sh UNIT_FILE
# Exit 77 (skip) when systemd-analyze is missing or cannot run here. The
# man page named in Documentation= is not looked up: it is installed with
# the package, not in the build tree.
set -u
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
if ! systemd-analyze verify --man=no "$work/probe.service" >"$work/out" 2>&1; then
  echo "SKIPPED: systemd-analyze cannot run here: $(head -n 1 "$work/out")"
  exit 77
fi
if ! systemd-analyze verify --man=no "$unit" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
  echo "FAILED: systemd-analyze verify $unit:"
  cat "$work/out"
  exit 1
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/out" 2>&1; then
  echo "FAILED: exposure above 2.0:"
  tail -n 3 "$work/out"
  exit 1
fi
echo "passed: $(tail -n 1 "$work/out")"
