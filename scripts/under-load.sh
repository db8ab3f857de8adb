#!/bin/sh
# Runs a command on two cores (0 and 1) while a neighbour keeps each of them
# busy part of the time, as on a shared two-core CI machine:
#   scripts/under-load.sh [-b BUSY_PERCENT] COMMAND...
# e.g. scripts/under-load.sh -b 70 ctest --preset windows -R e2e_tests
# BUSY_PERCENT (default 50) is the share of every 10 ms each core is kept busy.
set -eu
busy=50
if [ "${1:-}" = "-b" ]; then
  busy=${2:-}
  shift $(( $# < 2 ? $# : 2 ))
fi
case $busy in
  '' | *[!0-9]*) busy=101 ;;
esac
if [ $# -eq 0 ] || [ "$busy" -gt 100 ]; then
  echo "usage: $0 [-b BUSY_PERCENT] COMMAND..." >&2
  exit 2
fi
neighbour='
import sys, time
busy = int(sys.argv[1]) / 10000.0  # seconds busy of every 10 ms
while True:
    start = time.monotonic()
    while time.monotonic() - start < busy:
        pass
    time.sleep(0.010 - busy)
'
pids=""
for core in 0 1; do
  taskset -c "$core" python3 -c "$neighbour" "$busy" &
  pids="$pids $!"
done
trap 'kill $pids 2>/dev/null || true' EXIT INT TERM
status=0
taskset -c 0,1 "$@" || status=$?
exit "$status"
