#!/usr/bin/env python3
"""IPv6 and IPv4 over impaired wires, in network namespaces this script makes.

A client namespace and three host namespaces, each host joined to the
client's bridge through a wirefilter wire (vde2; this kernel has no netem):

  wire 1  5 ms each way                    10 ms round trip
  wire 2  2 ms each way, 20 % loss one way  4 ms, a fifth of the probes lost
  wire 3  1 ms each way, 50 % copies one way 2 ms, half the probes echoed twice

Every host carries a unique-local IPv6 address (fd00:79::/64) and an IPv4
one on the same veth, with a sorvane-echo listening on both. sorvane-probe
in the client measures all six targets in one list: each family's figures
must match the wire it crossed, within the slack the IPv4 tests allow a
loaded machine, and the two families of one wire must read alike.

    ipv6_wires.py --probe PATH --echo PATH

Exit 0 pass, 1 fail, 77 skip (not root, or no vde2/wirefilter).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from wire_lab import WireLab  # noqa: E402

SKIP = 77
ROUNDS = 20  # 100 probes per target
PROBES = ROUNDS * 5
SLACK_MS = 40.0  # as the IPv4 tests allow for a loaded machine
# wire: wirefilter arguments, round trip in ms
WIRES = {1: ("-d 5", 10.0), 2: ("-d 2 -l LR20", 4.0), 3: ("-d 1 -D LR50", 2.0)}


def wires_up(lab):
    """The client, the three hosts and their wires of the module docstring."""
    lab.client = lab.namespace("c")
    lab.hosts = {n: lab.namespace("h%d" % n) for n in WIRES}
    lab.bridge("br0")
    lab.veth(lab.client, "c0", "br0", ["fd00:79::1/64", "10.79.0.1/24"])
    for n, (arguments, _) in WIRES.items():
        lab.bridge("br%d" % n)
        lab.veth(lab.hosts[n], "h%d" % n, "br%d" % n, ["fd00:79::1%d/64" % n, "10.79.0.1%d/24" % n])
        lab.wire(n, "br%d" % n, "br0", arguments)


def wait_answering(wires, targets):
    """Neighbour discovery and ARP through every wire before measuring."""
    limit = time.monotonic() + 20
    for address in targets:
        ping = ["ping", "-6" if ":" in address else "-4", "-c", "1", "-W", "1", address]
        while subprocess.run(["ip", "netns", "exec", wires.client] + ping,
                             capture_output=True).returncode != 0:
            if time.monotonic() > limit:
                raise RuntimeError("no path to %s" % address)


def check(targets):
    """What breaks the wires' figures in the prober's targets, by address."""
    problems = []
    for n, (_, round_trip) in WIRES.items():
        means = {}
        for address in ("fd00:79::1%d" % n, "10.79.0.1%d" % n):
            t = targets.get(address)
            where = "wire %d, %s: " % (n, address)
            if t is None or t["status"] != 0:
                problems.append(where + "not answered: %r" % t)
                continue
            means[address] = t["mean_ms"]
            if not round_trip - 0.5 <= t["mean_ms"] <= round_trip + SLACK_MS:
                problems.append(where + "mean %.3f ms for a %.0f ms wire" % (t["mean_ms"], round_trip))
            unique, duplicates = t["unique_replies"], t["duplicates"]
            if n == 2 and not (PROBES * 0.05 <= PROBES - unique <= PROBES * 0.40 and duplicates == 0):
                problems.append(where + "%d of %d lost, %d copies on a 20 %% loss wire"
                                % (PROBES - unique, PROBES, duplicates))
            if n == 3 and not (unique == PROBES and PROBES * 0.25 <= duplicates <= PROBES * 0.75):
                problems.append(where + "%d unique, %d copies on a 50 %% copy wire"
                                % (unique, duplicates))
            if n == 1 and not (unique == PROBES and duplicates == 0):
                problems.append(where + "%d unique, %d copies on a clean wire" % (unique, duplicates))
        if len(means) == 2:
            spread = abs(means["fd00:79::1%d" % n] - means["10.79.0.1%d" % n])
            if spread > SLACK_MS:
                problems.append("wire %d: the families' means %s differ by %.3f ms" % (n, means, spread))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--echo", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skip: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "vde_switch", "wirefilter", "ping"):
        if shutil.which(tool) is None:
            print("skip: needs " + tool)
            return SKIP
    with tempfile.TemporaryDirectory() as work:
        wires = WireLab(work, "svw")
        try:
            wires_up(wires)
            for n, ns in wires.hosts.items():
                wires.start(ns, [args.echo, "--listen", "[fd00:79::1%d]:7007" % n,
                                 "--listen", "10.79.0.1%d:7007" % n], "echo%d" % n)
            addresses = [a for n in WIRES for a in ("fd00:79::1%d" % n, "10.79.0.1%d" % n)]
            wait_answering(wires, addresses)
            listed = ["[%s]:7007" % a if ":" in a else "%s:7007" % a for a in addresses]
            done = subprocess.run(["ip", "netns", "exec", wires.client, args.probe, "--format",
                                   "json", "--no-progress", "--rounds", str(ROUNDS)] + listed,
                                  capture_output=True, text=True, timeout=120)
            if not done.stdout.strip():
                print("FAIL: sorvane-probe gave no output (exit %d): %s" % (done.returncode, done.stderr))
                return 1
            result = json.loads(done.stdout)
            targets = {t["address"]: t for t in result["targets"]}
            problems = check(targets)
            if result["runs"] != 2:
                problems.append("runs %r: one a family expected" % result["runs"])
        finally:
            wires.close()
    for address, t in sorted(targets.items()):
        print("%-14s mean %7.3f ms  unique %3d  copies %3d  rank %d"
              % (address, t["mean_ms"] or 0, t["unique_replies"] or 0, t["duplicates"] or 0, t["rank"]))
    if problems:
        print("FAIL:\n  " + "\n  ".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
