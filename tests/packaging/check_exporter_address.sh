#!/bin/sh
# The exporter's unit and the example Prometheus configuration name the same
# address: a configuration copied from the examples scrapes the exporter the
# package starts.
#   sh check_exporter_address.sh UNIT_FILE PROMETHEUS_YML
set -u
listen=$(sed -n 's/^Environment=SORVANE_PROBE_LISTEN=//p' "$1")
if [ -z "$listen" ]; then
  echo "FAILED: $1 sets no SORVANE_PROBE_LISTEN"
  exit 1
fi
named=$(grep -o '127\.0\.0\.1:[0-9]*' "$2" | sort -u)
if [ -z "$named" ] || [ "$named" != "$listen" ]; then
  echo "FAILED: the unit listens on $listen; $2 names: $named"
  exit 1
fi
echo "passed: both name $listen"
