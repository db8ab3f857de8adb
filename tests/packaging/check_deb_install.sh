#!/bin/sh
# Installs the Debian package on this machine, imports its Python module as
# root (which writes byte code beside it), removes the package, purges it,
# and checks that the files are as they were before the install: every path
# the package ships and every directory that holds one is listed before and
# after, and the package's own directories must be gone.
#   sh check_deb_install.sh DEB_DIR PYTHON     (the one .deb in DEB_DIR)
# Exit 77 (skip) where it cannot run without changing the machine for good:
# not root, no dpkg, sorvane already installed, or dpkg busy. Runs one at a
# time per machine (flock), since every build tree has this test.
set -u
python=$2
set -- "$1"/*.deb
if [ "$#" != 1 ] || [ ! -f "$1" ]; then
  echo "FAILED: not one .deb in the directory: $*"
  exit 1
fi
deb=$1
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: installing a package needs root"
  exit 77
fi
for tool in dpkg dpkg-deb flock; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "SKIPPED: $tool is missing"
    exit 77
  fi
done
exec 9>/run/lock/sorvane-package-test.lock
if ! flock -w 300 9; then
  echo "SKIPPED: another package test held the lock for 5 minutes"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Abbrev}' sorvane 2>/dev/null | grep -q '^[ihrcutfw]'; then
  echo "SKIPPED: a sorvane package is already installed here; it is left alone"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The paths the package ships, and the directories above them.
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "/", $6); sub(/\/$/, "", $6); print $6 }' |
  grep -v '^/$' | sort -u >"$work/shipped"
while read -r path; do
  dir=$(dirname "$path")
  while [ "$dir" != / ]; do echo "$dir"; dir=$(dirname "$dir"); done
done <"$work/shipped" | sort -u >"$work/holders"
# What is in those directories, one level down, and in the package's own
# directories (named after it), all the way down.
listing() {
  while read -r dir; do
    if [ -d "$dir" ]; then find "$dir" -mindepth 1 -maxdepth 1; fi
  done <"$work/holders"
  grep '/sorvane[^/]*$' "$work/shipped" | while read -r own; do
    if [ -d "$own" ]; then find "$own"; fi
  done
  ls /var/lib/dpkg/info/sorvane.* 2>/dev/null || true
}
listing | sort -u >"$work/before"

# The package's own directories that were not there before the install.
own_new() {
  grep '/sorvane[^/]*$' "$work/shipped" | while read -r own; do
    if [ -d "$own" ] && ! grep -qx "$own" "$work/before"; then echo "$own"; fi
  done
}
# A failed check still leaves the machine as it was: the package purged and
# whatever it left behind in its own directories removed.
fail() {
  echo "FAILED: $*"
  dpkg -P sorvane >/dev/null 2>&1 || true
  own_new | while read -r own; do rm -rf "$own"; done
  exit 1
}
skip_if_busy() {
  if grep -q 'lock' "$work/dpkg.out"; then
    cat "$work/dpkg.out"
    echo "SKIPPED: dpkg is busy"
    dpkg -P sorvane >/dev/null 2>&1 || true
    exit 77
  fi
}

if ! dpkg -i "$deb" >"$work/dpkg.out" 2>&1; then
  skip_if_busy
  cat "$work/dpkg.out"
  fail "dpkg -i $deb"
fi
# As the Python binding's README says: the module from its directory; with
# byte code written, as it is unless the environment says otherwise.
if ! env -u PYTHONDONTWRITEBYTECODE -u PYTHONPYCACHEPREFIX PYTHONPATH=/usr/share/sorvane/python \
    "$python" -c 'import sorvane' >"$work/py.out" 2>&1; then
  cat "$work/py.out"
  fail "root could not import the installed module"
fi
if [ ! -d /usr/share/sorvane/python/__pycache__ ]; then
  fail "the import wrote no byte code, so this test shows nothing"
fi
if ! dpkg -r sorvane >"$work/dpkg.out" 2>&1; then
  cat "$work/dpkg.out"
  fail "dpkg -r sorvane"
fi
if [ -e /usr/share/sorvane ]; then
  find /usr/share/sorvane
  fail "dpkg -r left /usr/share/sorvane behind"
fi
if ! dpkg -P sorvane >"$work/dpkg.out" 2>&1; then
  cat "$work/dpkg.out"
  fail "dpkg -P sorvane"
fi
listing | sort -u >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  fail "the files differ from those before the install (- before, + after)"
fi
echo "passed: installed, imported as root, removed and purged; $(wc -l <"$work/before") paths as before"
