#!/bin/sh
# check_unit.sh judges only its own unit: with a unit of the machine's that
# draws a warning from `systemd-analyze verify` (User=nobody, wanted by
# multi-user.target), sorvane's unit still passes, and the same unit with a
# fault of its own still fails.
#   sh check_unit_foreign.sh CHECK_UNIT_SH UNIT_FILE
# The foreign unit lives in a directory made here, put ahead of the
# machine's unit directories through SYSTEMD_UNIT_PATH (a trailing colon
# keeps the defaults). Exit 77 where check_unit.sh itself skips.
set -u
check=$1
unit=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units/multi-user.target.wants" "$work/faulty"
printf '[Unit]\nDescription=a unit of another package\n[Service]\nUser=nobody\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
  >"$work/units/sorvane-test-foreign.service"
ln -s ../sorvane-test-foreign.service "$work/units/multi-user.target.wants/"
SYSTEMD_UNIT_PATH="$work/units:"
export SYSTEMD_UNIT_PATH

sh "$check" "$unit" >"$work/clean" 2>&1
status=$?
if [ "$status" -eq 77 ]; then cat "$work/clean"; exit 77; fi
# The fixture must draw its warning, or this proves nothing.
if ! grep -q 'sorvane-test-foreign.service.*nobody' "$work/clean"; then
  echo "FAILED: the foreign unit drew no warning; output was:"
  cat "$work/clean"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "FAILED: sorvane's unit was judged by a foreign unit's warning:"
  cat "$work/clean"
  exit 1
fi

# A fault in sorvane's own unit is still seen among the foreign noise.
sed 's/^DynamicUser=yes$/User=nobody/' "$unit" >"$work/faulty/$(basename "$unit")"
if sh "$check" "$work/faulty/$(basename "$unit")" >"$work/faulty.out" 2>&1; then
  echo "FAILED: a User=nobody line in sorvane's own unit passed:"
  cat "$work/faulty.out"
  exit 1
fi
if ! grep -q "$(basename "$unit").*nobody" "$work/faulty.out"; then
  echo "FAILED: the faulty unit failed for another reason:"
  cat "$work/faulty.out"
  exit 1
fi
echo "passed: own unit judged alone; its own fault still caught"
