#!/bin/sh
# Installs everything sorvane needs on Debian 12. Run as root.
set -eu
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends \
  cmake ninja-build g++ gcc make pkg-config python3 \
  googletest libgtest-dev libbenchmark-dev \
  g++-mingw-w64-i686 gcc-mingw-w64-i686 wine wine32:i386 \
  libcli11-dev nlohmann-json3-dev \
  clang libclang-rt-14-dev valgrind \
  inetutils-inetd iproute2 iputils-ping vde2 sockperf \
  binutils-mingw-w64-i686
