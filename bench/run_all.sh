#!/bin/sh
# Runs every benchmark and writes the figures to bench/results/.
#   sh bench/run_all.sh [LINUX_BUILD] [WINDOWS_BUILD]
# defaults build/linux and build/windows (cmake --workflow --preset linux /
# windows); a Windows build that is missing is skipped. The impaired-network
# benchmark needs root and runs only with IMPAIRED=1.
# Takes about 6 minutes (one more with IMPAIRED=1).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
linux=${1:-$root/build/linux}
windows=${2:-$root/build/windows}
bin=$linux/bin
out=${RESULTS:-$here/results}
mkdir -p "$out"
cd "$root"

echo "== 1. run length, Linux"
"$bin/bench_runtime" --repeat 5 1x1 4x10 100x10 | tee "$out/runtime-linux.txt"

if [ -x "$windows/wine-run.sh" ] && [ -f "$windows/bin/bench_runtime.exe" ]; then
  echo "== 1. run length, Windows build under Wine (echo: native process on 0.0.0.0)"
  "$windows/wine-run.sh" --server-start </dev/null >/dev/null 2>&1 || true
  sh "$here/with_echo.sh" "$bin/bench_echo_server" "$windows/wine-run.sh" \
     "$windows/bin/bench_runtime.exe" --port "{port}" --repeat 3 1x1 4x10 100x10 \
     </dev/null | tr -d '\r' | tee "$out/runtime-wine.txt"
  "$windows/wine-run.sh" --server-stop </dev/null >/dev/null 2>&1 || true
fi

echo "== 2. RTT on loopback"
sh "$here/rtt_loopback.sh" "$bin" | tee "$out/rtt-loopback.txt"

echo "== 4. CPU per wall second"
sh "$here/with_echo.sh" "$bin/bench_echo_server" "$bin/bench_cpu" 100x10 5 | tee "$out/cpu.txt"

echo "== 5. scale"
sh "$here/with_echo.sh" "$bin/bench_echo_server" "$bin/bench_scale" 1 10 100 1000 10000 \
    | tee "$out/scale.tsv"
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot -e "in='$out/scale.tsv'; out='$out/scale.png'" "$here/plot_scale.gp"
fi

echo "== 6. microbenchmarks"
"$bin/bench_micro" --benchmark_min_time=0.2 | tee "$out/micro.txt"

if [ "${IMPAIRED:-0}" = 1 ]; then
  echo "== 3. impaired links (root, network namespaces)"
  sh "$here/impaired.sh" "$bin" 10 | tee "$out/impaired.txt"
fi
