#!/bin/sh
# Runs a benchmark against a wildcard echo in its own process:
#   sh bench/with_echo.sh ECHO_SERVER PROGRAM ARGS...
# starts ECHO_SERVER on 0.0.0.0 with a free port and runs PROGRAM PORT ARGS...;
# when an argument is {port}, the port goes there instead of first. Stops the
# echo again.
set -eu
echo_server=$1; shift
work=$(mktemp -d)
"$echo_server" 0.0.0.0 0 3600 >"$work/port" &
echo_pid=$!
trap 'kill $echo_pid 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
i=0
while [ ! -s "$work/port" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "echo did not start" >&2; exit 1; }
program=$1; shift
placed=0
for arg in "$@"; do [ "$arg" = "{port}" ] && placed=1; done
if [ $placed = 0 ]; then
  "$program" "$port" "$@"
else
  n=$#
  while [ $n -gt 0 ]; do
    arg=$1; shift
    if [ "$arg" = "{port}" ]; then set -- "$@" "$port"; else set -- "$@" "$arg"; fi
    n=$((n - 1))
  done
  "$program" "$@"
fi
