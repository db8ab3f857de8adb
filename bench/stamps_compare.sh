#!/bin/sh
# Round trips on the same wires from ping, sockperf and sorvane (with the
# library's stamps, with the system's arrival stamps alone, and with the
# system's arrival and departure stamps), idle and with the prober's cores
# kept busy by a CPU stress. Needs root, the wires of bench/netns_links.sh
# and the Debian packages iputils-ping, sockperf and stress-ng (irtt is not
# packaged in Debian 12, so it is not among them).
#   sh bench/stamps_compare.sh BUILD_BIN [PROBES]
# BUILD_BIN holds bench_stamps and bench_echo_server (build/linux/bin).
# Every tool sends PROBES probes (default 100) per wire and load; the
# prober runs on cores 0-3 and every responder on core 6, the wires on core 5.
# Loads: idle; all4
# (stress-ng, STRESS_PER_CORE CPU stressors, default 4, on each of cores
# 0-3); one (the prober on core 0 alone, with as many stressors there).
# One stressor a core leaves a waking thread its core at once and hardly
# moves any stamp; four a core delay a wake-up by a share of the scheduler's
# slice, as a busy desktop does. One line per wire and load: the
# mean round trip in ms of each tool (sockperf's is twice its one-way
# latency); the load average before and after, as comment lines.
set -eu
bin=$1
probes=${2:-100}
rounds=$((probes / 5))
per_core=${STRESS_PER_CORE:-4}
here=$(dirname "$0")
C=sv-c
work=$(mktemp -d)
spinners=""
responders=""
stop_all() {
  for p in $spinners $responders; do kill "$p" 2>/dev/null || true; done
  spinners="" responders=""
}
trap 'stop_all; sh "$here/netns_links.sh" down; rm -rf "$work"' EXIT INT TERM
# The wires (hubs and wirefilters) on a core of their own, away from the
# stress and the responders, so that a load moves the tools and not the wires.
taskset -c 5 sh "$here/netns_links.sh" up

# wire name, the host's namespace, the address probed
WIRES="loopback:sv-c:127.0.0.2 2ms:sv-h1:10.78.0.11 10ms:sv-h2:10.78.0.12 20ms:sv-h5:10.78.0.15"
ECHO_PORT=7007
SOCKPERF_PORT=11111

start_responders() { # namespace address
  ip netns exec "$1" taskset -c 6 "$bin/bench_echo_server" "$2" $ECHO_PORT 3600 \
      >"$work/echo.out" 2>&1 &
  responders="$responders $!"
  ip netns exec "$1" taskset -c 6 sockperf sr -i "$2" -p $SOCKPERF_PORT \
      >"$work/sockperf-server.out" 2>&1 &
  responders="$responders $!"
  sleep 1
}

mean_ping() { # address cores
  ip netns exec $C taskset -c "$2" ping -q -c "$probes" -i 0.01 "$1" |
      sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

mean_sockperf() { # address cores
  ip netns exec $C taskset -c "$2" sockperf pp -i "$1" -p $SOCKPERF_PORT \
      --mps=100 -t $((probes / 100 + 1)) 2>&1 |
      sed -n 's|.*avg-latency=\([0-9.]*\).*|\1|p' | awk '{ printf "%.3f", 2 * $1 / 1000 }'
}

# The mean, or the stamps used in brackets where they are not those asked
# for (user: the library's at both ends; kernel-receive: the system's on
# receive only; kernel: the system's at both ends).
mean_sorvane() { # stamps address cores
  ip netns exec $C taskset -c "$3" "$bin/bench_stamps" "$1" "$2" $ECHO_PORT $rounds |
      awk -v want="$1" 'NR == 2 {
        used = $2 == "user" && $3 == "user" ? "user" : \
               $2 == "kernel" && $3 == "user" ? "kernel-receive" : \
               $2 == "kernel" && $3 == "kernel" ? "kernel" : $2 "/" $3
        if (used != want) print "(" used ")"; else printf "%.3f", $5 }'
}

start_load() { # stressors cores
  stress-ng --cpu "$1" --taskset "$2" --quiet >/dev/null 2>&1 &
  spinners="$spinners $!"
}

echo "# stressors a loaded core: $per_core"
echo "# load average before: $(cat /proc/loadavg)"
printf "wire\tload\tping_ms\tsockperf_ms\tsorvane_user_ms\tsorvane_kernel_receive_ms\tsorvane_kernel_ms\n"
for wire in $WIRES; do
  name=${wire%%:*} rest=${wire#*:}
  ns=${rest%%:*} address=${rest#*:}
  start_responders "$ns" "$address"
  for load in idle all4 one; do
    cores=0-3
    case $load in
      all4) start_load $((4 * per_core)) 0-3 ;;
      one) cores=0; start_load "$per_core" 0 ;;
    esac
    sleep 1
    p=$(mean_ping "$address" $cores)
    s=$(mean_sockperf "$address" $cores)
    u=$(mean_sorvane user "$address" $cores)
    r=$(mean_sorvane kernel-receive "$address" $cores)
    k=$(mean_sorvane kernel "$address" $cores)
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$name" "$load" "$p" "$s" "$u" "$r" "$k"
    for p in $spinners; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    spinners=""
  done
  for p in $responders; do kill "$p" 2>/dev/null || true; done
  responders=""
  sleep 0.3
done
echo "# load average after: $(cat /proc/loadavg)"
