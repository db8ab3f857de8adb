#!/bin/sh
# RTT, loss and ranking over five impaired links (see netns_links.sh), the
# library against ping through the same links. Needs root.
#   sh bench/impaired.sh [BIN_DIR] [RUNS] [ROUNDS]   (defaults build/linux/bin 10 20)
# After each library run, ping sends as many probes to every host as the
# library did. Echo: sorvane-echo from BIN_DIR when it is there, else
# bench_echo_server (or always with ECHO=bench). Then bench_rtt (kernel
# receive stamps, one probe in flight or one every 1 ms) to each host
# through the same link, against a bench_echo_server on port 8.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/linux/bin}
runs=${2:-10}
rounds=${3:-20}
hosts="10.78.0.11 10.78.0.12 10.78.0.13 10.78.0.14 10.78.0.15"
work=$(mktemp -d)
trap 'sh "$here/netns_links.sh" down; rm -rf "$work"' EXIT INT TERM

sh "$here/netns_links.sh" up
n=1
for h in $hosts; do
  if [ "${ECHO:-}" != bench ] && [ -x "$bin/sorvane-echo" ]; then
    ip netns exec sv-h$n "$bin/sorvane-echo" --listen "$h:7" --rate-limit 0 \
        </dev/null >"$work/echo$n.log" 2>&1 &
  else
    ip netns exec sv-h$n "$bin/bench_echo_server" "$h" 7 3600 </dev/null >"$work/echo$n.log" 2>&1 &
  fi
  ip netns exec sv-h$n "$bin/bench_echo_server" "$h" 8 3600 </dev/null >"$work/rtt-echo$n.log" 2>&1 &
  n=$((n + 1))
done
sleep 0.5

probes=$((rounds * 5))
targets=""
for h in $hosts; do targets="$targets $h:7"; done
: >"$work/library.txt"
: >"$work/ping.txt"
r=1
while [ $r -le "$runs" ]; do
  ip netns exec sv-c "$bin/bench_impaired" "$rounds" 1 $targets | sed "s/^run 1 /run $r /" \
      >>"$work/library.txt"
  pings=""
  for h in $hosts; do
    ( ip netns exec sv-c ping -q -n -c $probes -i 0.01 -W 1 "$h" 2>&1 |
        awk -v run=$r -v host=$h '
          /packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i + 0 }
          /^rtt/ { split($4, v, "/"); avg = v[2] }
          END { printf "run %d host %s avg_ms %s loss %s\n", run, host, avg, loss }'
    ) >>"$work/ping.txt" &
    pings="$pings $!"
  done
  # Only the pings: the echoes run on until the links go down.
  for p in $pings; do wait "$p"; done
  r=$((r + 1))
done
python3 "$here/impaired_summary.py" "$work/library.txt" "$work/ping.txt" "$rounds"
echo "== bench_rtt through the same links, $rounds rounds"
for h in $hosts; do
  echo "-- $h"
  ip netns exec sv-c "$bin/bench_rtt" "$h" 8 "$rounds" 1 || echo "bench_rtt failed for $h"
done
