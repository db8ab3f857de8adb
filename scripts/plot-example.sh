#!/bin/sh
# The example picture of the prober's README: six echo endpoints on loopback,
# five answered by one sorvane-echo with different (artificial) impairments,
# one with nothing listening, drawn with sorvane-probe --plot.
#
#   scripts/plot-example.sh [OUTPUT.svg]   (default tools/probe/doc/example-plot.svg)
#
# Needs build/linux (cmake --workflow --preset linux). PLOT_PORT overrides the
# port 7017. Prints the table with --all-figures beside the picture.
set -eu
cd "$(dirname "$0")/.."
OUT=${1:-tools/probe/doc/example-plot.svg}
PORT=${PLOT_PORT:-7017}
BIN=build/linux/bin
for program in sorvane-echo sorvane-probe; do
    if [ ! -x "$BIN/$program" ]; then
        echo "plot-example.sh: $BIN/$program is missing; build with cmake --workflow --preset linux" >&2
        exit 1
    fi
done

LOG=$(mktemp)
"$BIN/sorvane-echo" --seed 17 \
    --listen "127.0.0.61:$PORT,delay=2" \
    --listen "127.0.0.62:$PORT,delay=8,jitter=3" \
    --listen "127.0.0.63:$PORT,delay=3,loss=25,duplicate=30" \
    --listen "127.0.0.64:$PORT,delay=15,jitter=12" \
    --listen "127.0.0.65:$PORT,delay=5,loss=10" >"$LOG" 2>&1 &
ECHO_PID=$!
trap 'kill -INT $ECHO_PID 2>/dev/null || true; wait $ECHO_PID 2>/dev/null || true; rm -f "$LOG"' EXIT
tries=0
until [ "$(grep -c 'listening on' "$LOG" 2>/dev/null)" -ge 5 ]; do
    tries=$((tries + 1))
    if [ $tries -gt 50 ]; then
        echo "sorvane-echo did not start:" >&2
        cat "$LOG" >&2
        exit 1
    fi
    sleep 0.1
done

#     127.0.0.66: nothing listening
"$BIN/sorvane-probe" --rounds 20 --no-progress --all-figures --strips --plot "$OUT" \
    127.0.0.61:"$PORT" 127.0.0.62:"$PORT" 127.0.0.63:"$PORT" 127.0.0.64:"$PORT" \
    127.0.0.65:"$PORT" 127.0.0.66:"$PORT"
echo "plot-example.sh: wrote $OUT"
