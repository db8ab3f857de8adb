#!/bin/sh
# Checks the systemd unit of sorvane-echo with systemd-analyze: it must
# verify without a word about it and keep its exposure score at 2.0 or below.
#   sh check_unit.sh UNIT_FILE
# Exit 77 (skip) when systemd-analyze is missing or cannot run here. The
# man page named in Documentation= is not looked up: it is installed with
# the package, not in the build tree.
# `verify` also loads every unit the machine's default target wants and
# warns about those too (another package's unit with User=nobody), still
# exiting 0; only lines that name this unit are about it.
set -u
unit=$1
name=$(basename "$unit")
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
verify_status=0
systemd-analyze verify --man=no "$unit" >"$work/out" 2>&1 || verify_status=$?
grep -F -- "$name" "$work/out" >"$work/own" || true
if [ "$verify_status" -ne 0 ] || [ -s "$work/own" ]; then
  echo "FAILED: systemd-analyze verify $unit (exit $verify_status):"
  if [ -s "$work/own" ]; then cat "$work/own"; else cat "$work/out"; fi
  exit 1
fi
if [ -s "$work/out" ]; then
  echo "not about $name (ignored):"
  sed 's/^/  /' "$work/out"
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/out" 2>&1; then
  echo "FAILED: exposure above 2.0:"
  tail -n 3 "$work/out"
  exit 1
fi
echo "passed: $(tail -n 1 "$work/out")"
