#!/bin/sh
# Installs the Debian package on this machine, checks that it enabled
# neither systemd unit, enables both with systemctl, imports its Python
# module as root (which writes byte code beside it), removes the package
# (which must stop the units and mask them), purges it (which must remove
# the enable links), and checks that the files are as they were before the
# install: every path the package ships and every directory that holds one,
# the units' links under /etc/systemd/system and deb-systemd-helper's
# records are listed before and after, and the package's own directories
# must be gone.
#
# systemd need not run here (it may not be PID 1 in a container): enabling
# is a matter of links, which systemctl makes without it; what the scripts
# ask of a running systemd (stop, daemon-reload) goes to stand-ins for
# deb-systemd-invoke and systemctl put first on PATH, which record their
# arguments, with /run/systemd/system made for the removal where it is
# missing, so that the scripts take systemd to be running.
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
made_run_dir=
cleanup() {
  if [ -n "$made_run_dir" ]; then rmdir /run/systemd/system; fi
  rm -rf "$work"
}
trap cleanup EXIT
units="sorvane-echo.service sorvane-probe.service"
systemctl=$(command -v systemctl || true)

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
  for dir in /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked; do
    if [ -d "$dir" ]; then find "$dir"; fi
  done
}
listing | sort -u >"$work/before"

# The package's own directories that were not there before the install.
own_new() {
  grep '/sorvane[^/]*$' "$work/shipped" | while read -r own; do
    if [ -d "$own" ] && ! grep -qx "$own" "$work/before"; then echo "$own"; fi
  done
}
# The units' enable links and masks.
links() {
  find /etc/systemd/system -name 'sorvane-*.service' 2>/dev/null | sort
}
# A failed check still leaves the machine as it was: the package purged and
# whatever it left behind in its own directories removed.
fail() {
  echo "FAILED: $*"
  dpkg -P sorvane >/dev/null 2>&1 || true
  own_new | while read -r own; do rm -rf "$own"; done
  links | while read -r link; do
    if ! grep -qx "$link" "$work/before"; then rm -f "$link"; fi
  done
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

# The stand-ins for what the scripts ask of a running systemd.
mkdir "$work/bin"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
: >"$work/calls"

if ! PATH="$work/bin:$PATH" dpkg -i "$deb" >"$work/dpkg.out" 2>&1; then
  skip_if_busy
  cat "$work/dpkg.out"
  fail "dpkg -i $deb"
fi
# Installed, not enabled.
if [ -n "$(links)" ]; then
  links
  fail "the package enabled or masked a unit by itself"
fi
for unit in $units; do
  if [ ! -f "/usr/lib/systemd/system/$unit" ] && [ ! -f "/lib/systemd/system/$unit" ]; then
    fail "$unit is not installed"
  fi
done
if [ -n "$systemctl" ]; then
  if ! "$systemctl" enable $units >"$work/enable.out" 2>&1; then
    cat "$work/enable.out"
    fail "systemctl enable $units"
  fi
  for unit in $units; do
    if [ ! -L "/etc/systemd/system/multi-user.target.wants/$unit" ]; then
      cat "$work/enable.out"
      fail "systemctl enable made no link for $unit"
    fi
  done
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
# From here on the scripts take systemd to be running (systemctl enable,
# above, would have asked it over D-Bus).
if [ ! -d /run/systemd/system ]; then
  mkdir -p /run/systemd/system
  made_run_dir=yes
fi
if ! PATH="$work/bin:$PATH" dpkg -r sorvane >"$work/dpkg.out" 2>&1; then
  cat "$work/dpkg.out"
  fail "dpkg -r sorvane"
fi
if ! grep -qx "deb-systemd-invoke stop $units" "$work/calls"; then
  cat "$work/calls"
  fail "removing the package did not stop the units"
fi
# Removed, not purged: the units are masked, so that links left until
# purge start nothing.
for unit in $units; do
  if [ "$(readlink "/etc/systemd/system/$unit")" != /dev/null ]; then
    links
    fail "removing the package did not mask $unit"
  fi
done
if [ -e /usr/share/sorvane ]; then
  find /usr/share/sorvane
  fail "dpkg -r left /usr/share/sorvane behind"
fi
if ! PATH="$work/bin:$PATH" dpkg -P sorvane >"$work/dpkg.out" 2>&1; then
  cat "$work/dpkg.out"
  fail "dpkg -P sorvane"
fi
if [ -n "$(links)" ]; then
  links
  fail "purging the package left enable links or masks behind"
fi
listing | sort -u >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  fail "the files differ from those before the install (- before, + after)"
fi
echo "passed: installed (no unit enabled), units enabled, imported as root, removed (units stopped and masked) and purged (links gone); $(wc -l <"$work/before") paths as before"
