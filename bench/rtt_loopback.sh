#!/bin/sh
# RTT on loopback: the library, our kernel-stamped reference prober and
# sockperf ping-pong, all to 127.0.0.2 in one go.
#   sh bench/rtt_loopback.sh [--smoke] [BIN_DIR]     (default build/linux/bin)
# --smoke: two rounds, one repetition, no sockperf; only checks that it runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
bin=${1:-$here/../build/linux/bin}
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bin/bench_echo_server" 127.0.0.2 0 600 >"$work/port" &
pids="$pids $!"
i=0
while [ ! -s "$work/port" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "echo did not start" >&2; exit 1; }

if [ $smoke = 1 ]; then
  "$bin/bench_rtt" 127.0.0.2 "$port" 2 1
  exit 0
fi

echo "== library and reference prober (echo 127.0.0.2:$port)"
"$bin/bench_rtt" 127.0.0.2 "$port" "${ROUNDS:-40}" "${REPEAT:-5}"

if command -v sockperf >/dev/null 2>&1; then
  sp_port=${SOCKPERF_PORT:-17345}
  sockperf server -i 127.0.0.2 -p "$sp_port" >"$work/sockperf-server.log" 2>&1 &
  pids="$pids $!"
  sleep 0.5
  echo "== sockperf ping-pong 127.0.0.2:$sp_port, 1000 messages/s, RTT"
  sockperf ping-pong -i 127.0.0.2 -p "$sp_port" -t "${SOCKPERF_SECONDS:-5}" --mps=1000 \
      --full-rtt 2>&1 | grep -E "avg-rtt|avg-lat|percentile (50|99)\.000|MEDIAN" || true
fi
