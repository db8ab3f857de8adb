#!/bin/sh
# Runs every benchmark, writes the figures to bench/results/ and rewrites the
# figure tables of BENCHMARKS.md from them (bench/report.py).
#   sh bench/run_all.sh [LINUX_BUILD] [WINDOWS_BUILD]
# defaults build/linux and build/windows (cmake --workflow --preset linux /
# windows); a Windows build that is missing is skipped. The impaired-network
# benchmark needs root and runs only with IMPAIRED=1.
# Takes about 6 minutes (two more with IMPAIRED=1). The load average at the
# start and end of each benchmark goes to results/load.txt, the machine to
# results/machine.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
linux=${1:-$root/build/linux}
windows=${2:-$root/build/windows}
bin=$linux/bin
out=${RESULTS:-$here/results}
mkdir -p "$out"
cd "$root"

# A run without IMPAIRED=1 keeps the load lines of the impaired figures it
# leaves in place.
if [ "${IMPAIRED:-0}" != 1 ] && [ -f "$out/load.txt" ]; then
  grep '^impaired ' "$out/load.txt" >"$out/load.tmp" || true
else
  : >"$out/load.tmp"
fi
mv "$out/load.tmp" "$out/load.txt"
load() { echo "$1 $2 $(uptime)" >>"$out/load.txt"; }
# The CMAKE_BUILD_TYPE a build tree was configured with.
build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true; }

{
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpus $(nproc)"
  echo "model $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel $(uname -sr)"
  if [ -r /etc/debian_version ]; then echo "debian $(cat /etc/debian_version)"; fi
  if command -v wine >/dev/null 2>&1; then echo "wine $(wine --version 2>/dev/null)"; fi
  echo "build-linux $(build_type "$linux")"
  if [ -f "$windows/CMakeCache.txt" ]; then echo "build-windows $(build_type "$windows")"; fi
} >"$out/machine.txt"

echo "== 1. run length, Linux"
load runtime-linux start
"$bin/bench_runtime" --repeat 5 1x1 4x10 100x10 | tee "$out/runtime-linux.txt"
load runtime-linux end

if [ -x "$windows/wine-run.sh" ] && [ -f "$windows/bin/bench_runtime.exe" ]; then
  echo "== 1. run length, Windows build under Wine (echo: native process on 0.0.0.0)"
  "$windows/wine-run.sh" --server-start </dev/null >/dev/null 2>&1 || true
  load runtime-wine start
  sh "$here/with_echo.sh" "$bin/bench_echo_server" "$windows/wine-run.sh" \
     "$windows/bin/bench_runtime.exe" --port "{port}" --repeat 3 1x1 4x10 100x10 \
     </dev/null | tr -d '\r' | tee "$out/runtime-wine.txt"
  load runtime-wine end
  "$windows/wine-run.sh" --server-stop </dev/null >/dev/null 2>&1 || true
fi

echo "== 1. pauses"
"$bin/bench_sleep" 500 | tee "$out/sleep-linux.txt"
if [ -x "$windows/wine-run.sh" ] && [ -f "$windows/bin/bench_sleep.exe" ]; then
  "$windows/wine-run.sh" --server-start </dev/null >/dev/null 2>&1 || true
  "$windows/wine-run.sh" "$windows/bin/bench_sleep.exe" 500 </dev/null | tr -d '\r' \
     | tee "$out/sleep-wine.txt"
  "$windows/wine-run.sh" --server-stop </dev/null >/dev/null 2>&1 || true
fi

echo "== 2. RTT on loopback"
load rtt-loopback start
sh "$here/rtt_loopback.sh" "$bin" | tee "$out/rtt-loopback.txt"
load rtt-loopback end

echo "== 4. CPU per wall second"
load cpu start
sh "$here/with_echo.sh" "$bin/bench_echo_server" "$bin/bench_cpu" 100x10 5 | tee "$out/cpu.txt"
load cpu end

echo "== 5. scale"
load scale start
sh "$here/with_echo.sh" "$bin/bench_echo_server" "$bin/bench_scale" 1 10 100 1000 10000 \
    | tee "$out/scale.tsv"
load scale end
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot -e "in='$out/scale.tsv'; out='$out/scale.png'" "$here/plot_scale.gp"
fi

echo "== 13. the measurement entry against its raw runs"
load entry start
: >"$out/entry.txt"
for size in "1 10000" "10 1000" "10 10000"; do
  # shellcheck disable=SC2086 # ROUNDS COUNT, split on purpose
  sh "$here/with_echo.sh" "$bin/bench_echo_server" "$bin/bench_entry" $size 1 | tee -a "$out/entry.txt"
done
load entry end

echo "== 6. microbenchmarks"
load micro start
"$bin/bench_micro" --benchmark_min_time=0.2 | tee "$out/micro.txt"
load micro end

if [ "${IMPAIRED:-0}" = 1 ]; then
  echo "== 3. impaired links (root, network namespaces)"
  load impaired start
  sh "$here/impaired.sh" "$bin" 10 | tee "$out/impaired.txt"
  load impaired end
fi

echo "== BENCHMARKS.md from $out"
python3 "$here/report.py" "$out" "$root/BENCHMARKS.md"
