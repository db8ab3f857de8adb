#!/bin/sh
# Five impaired links for the benchmarks, in network namespaces (needs root
# and the Debian packages iproute2, vde2, vde-wirefilter).
#   sh bench/netns_links.sh up      sh bench/netns_links.sh down
# Topology (nothing outside the namespaces created here is touched):
#   sv-c   (client) v0 10.78.0.1/24 ──veth── sv-sw: br0
#   sv-hN  (host N) vN 10.78.0.1N/24 ──veth── sv-sw: brN ── tapAN ⇄ vde hub ⇄
#          wirefilter N ⇄ tapBN ── br0
# Each wirefilter delays both directions by the same amount, so the round trip
# is twice the one-way delay; loss is set on one direction only, so it counts
# once per round trip. Every wirefilter runs with -N (no FIFO): each datagram
# gets its own delay and may overtake an earlier one, as on a real jittered
# path, instead of queueing behind a datagram that drew a longer delay. LINKS below is the one table of impairments:
#   N  wirefilter arguments     round trip        loss
#   1  -d 1                     2 ms              0
#   2  -d 5                     10 ms             0
#   3  -d 5+2.5                 10 ms +- 5 ms     0     (uniform, each way)
#   4  -d LR1 -d RL2 -l LR10    3 ms              10 %    (wirefilter delays are whole ms)
#   5  -d 10                    20 ms             0
set -eu
C=sv-c SW=sv-sw
WORK=${NETNS_WORK:-${TMPDIR:-/tmp}/sorvane-netns}
LOGD=$WORK/logs
LINKS="1:-d_1 2:-d_5 3:-d_5+2.5 4:-d_LR1_-d_RL2_-l_LR10 5:-d_10"
cmd=${1:-}

namespaces() {
  echo $C $SW
  for link in $LINKS; do echo "sv-h${link%%:*}"; done
}

down() {
  # What still runs inside our namespaces (hubs, wirefilters, echoes), by pid.
  for ns in $(namespaces); do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.3
  for ns in $(namespaces); do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  done
  for ns in $(namespaces); do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}

up() {
  down
  mkdir -p "$LOGD"
  for ns in $(namespaces); do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n $SW link add br0 type bridge
  ip -n $SW link set br0 up
  ip -n $SW link add v0p type veth peer name v0 netns $C
  ip -n $SW link set v0p master br0 up
  ip -n $C addr add 10.78.0.1/24 dev v0
  ip -n $C link set v0 up
  for link in $LINKS; do
    n=${link%%:*}
    args=$(echo "${link#*:}" | tr _ ' ')
    h=sv-h$n
    ip -n $SW link add br$n type bridge
    ip -n $SW link set br$n up
    ip -n $SW link add v${n}p type veth peer name v$n netns $h
    ip -n $SW link set v${n}p master br$n up
    ip -n $h addr add 10.78.0.1$n/24 dev v$n
    ip -n $h link set v$n up
    ip -n $SW tuntap add dev tapA$n mode tap
    ip -n $SW tuntap add dev tapB$n mode tap
    ip -n $SW link set tapA$n master br$n
    ip -n $SW link set tapB$n master br0
    ip -n $SW link set tapA$n up
    ip -n $SW link set tapB$n up
    mkdir -p "$WORK/hub$n"
    ip netns exec $SW vde_switch --daemon --hub --tap tapA$n --sock "$WORK/hub$n" \
        --pidfile "$LOGD/hub$n.pid" </dev/null >"$LOGD/hub$n.log" 2>&1
  done
  sleep 0.5
  for link in $LINKS; do
    n=${link%%:*}
    args=$(echo "${link#*:}" | tr _ ' ')
    # wirefilter ends when its standard input closes: keep one open.
    ip netns exec $SW setsid -f sh -c "sleep infinity | wirefilter -N -v $WORK/hub$n:tap://tapB$n $args" \
        </dev/null >"$LOGD/wirefilter$n.log" 2>&1
  done
  sleep 1
  # ARP through every wire before measuring.
  for link in $LINKS; do
    ip netns exec $C ping -c 3 -i 0.2 -W 1 "10.78.0.1${link%%:*}" >/dev/null 2>&1 || true
  done
}

case "$cmd" in
  up) up ;;
  down) down ;;
  *) echo "usage: $0 up | down" >&2; exit 2 ;;
esac
