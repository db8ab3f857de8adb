#!/bin/sh
# Builds both platforms and runs every suite: the native library on Linux and
# the 32-bit Windows DLL under Wine.
set -eu
cd "$(dirname "$0")/.."
cmake --workflow --preset linux
cmake --workflow --preset windows
