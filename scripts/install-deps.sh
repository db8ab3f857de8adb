#!/bin/sh
# Installs the Debian 12 packages sorvane needs to build, test and demo both
# platforms. Does nothing when they are all present; otherwise needs root
# (uses sudo when run as another user).
set -eu

PACKAGES="cmake ninja-build g++ gcc make pkg-config python3 \
  googletest libgtest-dev libbenchmark-dev \
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 \
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 \
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev prometheus prometheus-blackbox-exporter \
  clang libclang-rt-14-dev llvm lld valgrind clang-format clang-tidy shellcheck pyflakes3 \
  inetutils-inetd iproute2 iputils-ping vde2 vde-wirefilter sockperf stress-ng gnuplot-nox \
  man-db lintian dpkg-dev file nodejs mono-devel systemd util-linux librsvg2-bin \
  python3-build python3-venv python3-wheel nuget"
# Debian's nodejs comes without npm; a Node.js build that ships its own npm
# conflicts with Debian's package, so it is asked for only when missing.
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  case "$status" in ii*) ;; *) missing="$missing $p" ;; esac
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $PACKAGES
