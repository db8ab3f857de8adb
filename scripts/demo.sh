#!/bin/sh
# The demo: five echo endpoints on loopback, four answered by sorvane-echo
# with different (artificial) impairments and one with nothing listening,
# probed and ranked by sorvane-probe, which knows nothing of the impairments.
#
#   scripts/demo.sh [--all-counters] [ROUNDS]
#       (default 20 rounds; DEMO_PORT overrides the port 7007)
#
# Installs what is missing (Debian 12), builds build/linux when the two
# programs are absent or older than the sources, and stops the responders it
# started when it ends, also on Ctrl-C. Run as root, the responders drop to
# the user nobody once bound (--user nobody), as a responder should. At the
# end each responder's datagrams received and echoed, and the reasons it
# dropped any; --all-counters shows every counter, as sorvane-echo prints
# them at exit and every --stats-interval.
set -eu
cd "$(dirname "$0")/.."
ALL_COUNTERS=0
COUNTER_ARGS=""
if [ "${1:-}" = --all-counters ]; then
    ALL_COUNTERS=1
    COUNTER_ARGS="--all-counters"
    shift
fi
ROUNDS=${1:-20}
PORT=${DEMO_PORT:-7007}
BIN=build/linux/bin
ECHO=$BIN/sorvane-echo
PROBE=$BIN/sorvane-probe

scripts/install-deps.sh

stale() {
    [ -x "$ECHO" ] && [ -x "$PROBE" ] || return 0
    for program in "$ECHO" "$PROBE"; do
        if [ -n "$(find include src tools cmake CMakeLists.txt CMakePresets.json \
                   -newer "$program" -type f 2>/dev/null | head -n 1)" ]; then
            return 0
        fi
    done
    return 1
}
if stale; then
    echo "== building (cmake --preset linux)"
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target sorvane-echo sorvane-probe
fi

LOGS=$(mktemp -d)
PIDS=""
cleanup() {
    status=$?
    trap - EXIT INT TERM
    for pid in $PIDS; do
        kill -INT "$pid" 2>/dev/null || true
    done
    for pid in $PIDS; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$PIDS" ]; then
        echo
        echo "== what the responders saw"
        for log in "$LOGS"/*.log; do
            grep -h ': exit: total: ' "$log" | counters "$(basename "$log" .log)" || true
        done
    fi
    rm -rf "$LOGS"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# sorvane-echo's counters at exit ("received N ... dropped: REASON N ...")
# as one short line: received, echoed (and duplicated), then only the drop
# reasons that are not zero; every counter with --all-counters.
counters() {
    awk -v name="$1" -v all="$ALL_COUNTERS" '{
        sub(/^sorvane-echo: exit: total: /, "")
        if (all == 1) { print "  " name ": " $0; next }
        kept = ""; drops = ""; dropping = 0
        for (i = 1; i < NF; i++) {
            if ($i == "dropped:") { dropping = 1; continue }
            key = $i; value = $(++i)
            if (dropping) {
                if (value != 0) drops = drops (drops == "" ? "" : ", ") key " " value
            } else if (key == "received" || key == "echoed" || (key == "duplicated" && value != 0)) {
                kept = kept (kept == "" ? "" : ", ") key " " value
            }
        }
        print "  " name ": " kept "; " (drops == "" ? "nothing dropped" : "dropped: " drops)
    }'
}

# As root the responders give up the superuser once bound.
USER_ARGS=""
if [ "$(id -u)" = 0 ]; then
    USER_ARGS="--user nobody"
fi

# address, then the impairment settings of its --listen (empty: none)
start() {
    address=$1
    settings=$2
    # shellcheck disable=SC2086  # USER_ARGS is empty or two words, COUNTER_ARGS empty or one
    "$ECHO" --listen "$address:$PORT$settings" $USER_ARGS $COUNTER_ARGS >"$LOGS/$address.log" 2>&1 &
    PIDS="$PIDS $!"
}

if [ -n "$USER_ARGS" ]; then
    echo "== starting the responders (sorvane-echo $USER_ARGS: bound as root, then serving as nobody;"
    echo "   the impairments are artificial)"
else
    echo "== starting the responders (sorvane-echo; the impairments are artificial)"
fi
start 127.0.0.2 ",delay=10,jitter=5"  # 10 ms +- 5 ms
start 127.0.0.3 ",delay=3,loss=20"    # 3 ms, a fifth of the echoes dropped
start 127.0.0.4 ",delay=2"            # 2 ms
#     127.0.0.5                         nothing listening
start 127.0.0.6 ",delay=10"           # 10 ms

for log in "$LOGS"/127.0.0.2.log "$LOGS"/127.0.0.3.log "$LOGS"/127.0.0.4.log "$LOGS"/127.0.0.6.log; do
    tries=0
    until grep -q 'listening on' "$log" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 50 ]; then
            echo "sorvane-echo did not start:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
    # (What a responder answers, said at its start, is the same for all four.)
    sed -e '/^sorvane-echo: answering /d' -e 's/^sorvane-echo: /  /' "$log"
done
echo "  127.0.0.5:$PORT: nothing listening"

echo
echo "== sorvane-probe --rounds $ROUNDS 127.0.0.2 ... 127.0.0.6 (port $PORT)"
"$PROBE" --rounds "$ROUNDS" --format table \
    127.0.0.2:"$PORT" 127.0.0.3:"$PORT" 127.0.0.4:"$PORT" 127.0.0.5:"$PORT" 127.0.0.6:"$PORT"
