#!/bin/sh
# Installs what is missing, builds both platforms and runs every suite: the
# native library on Linux and the 32-bit Windows DLL under Wine.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset linux
cmake --workflow --preset windows
FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/fuzz.sh
