#!/usr/bin/env python3
"""Forged and flooding traffic against whole runs, in a network namespace.

Each row runs the C host program (the library through its exports; the DLL
under Wine on the Windows build) against two targets inside a network
namespace that this script makes for itself (unshare: nothing leaves the
machine): an honest echo 2 ms away at 127.0.0.3, and an attacker at 127.0.0.2
that echoes its own probes 20 ms late and, from its first probe on, knows the
prober's port. The attacker then sends what the row says, from a raw socket
with a forged source address or from its own. The honest target must keep
its replies, its mean within slack of a run without the attacker, and its
rank, and never be credited more replies than it echoed.

    hostile_netns.py --host PATH [--lib PATH] [--wine-prefix DIR] [ROW...]

Without rows every row runs. Exit 0 pass, 1 fail, 77 skip (no namespace, or
no Wine inside one). Under Wine the forged rows fail: a socket is read there
at some 5,000 datagrams a second (bench/receive_rate.py), too slowly to
absorb them; the README gives the figures.
"""
import argparse
import multiprocessing
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from udp_peers import UdpEcho  # noqa: E402

SKIP = 77
INSIDE = "SORVANE_HOSTILE_NETNS_INSIDE"
ATTACKER, HONEST = "127.0.0.2", "127.0.0.3"
ROUNDS = 20  # 100 probes per target
PROBES = ROUNDS * 5
HONEST_DELAY_S, ATTACKER_DELAY_S = 0.002, 0.020
MAGIC = struct.pack("<I", 6214)

LINE = re.compile(
    r"run (?P<run>\d+) rank (?P<rank>\d+) target (?P<id>\d+) (?P<text>\S+) "
    r"status (?P<status>-?\d+) address (?P<address>\S+) replies (?P<replies>-?\d+) "
    r"mean (?P<mean>\S+) rms \S+ stddev \S+ loss (?P<loss>\S+) score (?P<score>\S+)$")


def forged(source, sport, destination, dport, payload):
    """An IPv4 datagram with any source; the kernel fills the IP checksum, UDP has none."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP,
                         0, socket.inet_aton(source), socket.inet_aton(destination))
    return header + udp


# What the attacker sends once it has seen its first probe: (count, payload
# maker, how). The maker gets the datagram's index and the stamp bytes of
# the attacker's own first probe.
def one_byte(i, own):
    return b"\x46"


def magic_random(i, own):
    return MAGIC + struct.pack("<I", random.getrandbits(32))


def guessed(i, own):
    """Stamps within 10 ms either side of the attacker's own, 1 us apart: where
    the neighbour's would be if every target's stamp were the shared clock."""
    return MAGIC + struct.pack("<I", (struct.unpack("<I", own)[0] + i - 10000) % 2**32)


def long_guessed(i, own):
    return guessed(i, own) + bytes(1392)


ROWS = {
    # name: (count, payload, how, least honest replies natively, under Wine)
    "baseline": (0, None, None, PROBES, PROBES),
    "spoofed_210_one_byte": (210, one_byte, "as_neighbour", 99, 99),
    "spoofed_20000_one_byte": (20000, one_byte, "as_neighbour", 99, 99),
    "spoofed_210_magic_random": (210, magic_random, "as_neighbour", 99, 99),
    "spoofed_20000_magic_random": (20000, magic_random, "as_neighbour", 99, 99),
    "spoofed_20000_guessed_stamps": (20000, guessed, "as_neighbour", 99, 99),
    "spoofed_210_1400_bytes": (210, long_guessed, "as_neighbour", 99, 99),
    "spoofed_20000_1400_bytes": (20000, long_guessed, "as_neighbour", 99, 99),
    # "From the prober" to the neighbour, which echoes them back. (Twenty
    # thousand would flood the neighbour itself: a test of the echo.)
    "reflected_210_guessed": (210, guessed, "as_prober", 99, 99),
    # No forging: 15,000 one-byte datagrams from the attacker's own address in 0.4 s.
    "own_burst_15000": (15000, one_byte, "own_address", PROBES, 95),
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Attacker:
    """Echoes its own probes ATTACKER_DELAY_S late; after the first, sends the row's traffic."""

    def __init__(self, row, honest_port):
        self.count, self.payload, self.how = ROWS[row][:3]
        self.honest_port = honest_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ATTACKER, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.flood_seconds = None
        self._stop = threading.Event()
        self._flood = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = []
        while not self._stop.is_set():
            try:
                data, prober = self.sock.recvfrom(2048)
                pending.append((time.monotonic() + ATTACKER_DELAY_S, data, prober))
                if self._flood is None and self.count:
                    self._flood = threading.Thread(target=self._send_flood,
                                                   args=(prober, data[4:8]), daemon=True)
                    self._flood.start()
            except socket.timeout:
                pass
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, data, prober = pending.pop(0)
                self.sock.sendto(data, prober)

    def _send_flood(self, prober, own):
        start = time.monotonic()
        if self.how == "own_address":
            flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            flood.bind((ATTACKER, 0))
            for i in range(self.count):  # paced to spread the burst over 0.4 s
                flood.sendto(self.payload(i, own), prober)
                if i % 500 == 499:
                    time.sleep(max(0.0, start + 0.4 * (i + 1) / self.count - time.monotonic()))
            flood.close()
        else:
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
            for i in range(self.count):
                if self.how == "as_neighbour":
                    packet = forged(HONEST, self.honest_port, prober[0], prober[1],
                                    self.payload(i, own))
                    destination = prober[0]
                else:
                    packet = forged(prober[0], prober[1], HONEST, self.honest_port,
                                    self.payload(i, own))
                    destination = HONEST
                raw.sendto(packet, (destination, 0))
            raw.close()
        self.sent = self.count
        self.flood_seconds = time.monotonic() - start

    def close(self):
        if self._flood is not None:
            self._flood.join()
        self._stop.set()
        self._thread.join()
        self.sock.close()


def honest_echo(ready, done):
    """The honest target in a process of its own, so that the attacker's
    sending does not hold back its echoes; reports what it echoed."""
    echo = UdpEcho(HONEST, delay=HONEST_DELAY_S)
    ready.send(echo.port)
    done.recv()
    ready.send(echo.count(settle=0.05))
    echo.close()


def run_row(options, row):
    parent, child = multiprocessing.Pipe()
    stop_parent, stop_child = multiprocessing.Pipe()
    honest = multiprocessing.Process(target=honest_echo, args=(child, stop_child), daemon=True)
    honest.start()
    honest_port = parent.recv()
    attacker = Attacker(row, honest_port)
    targets = [f"{ATTACKER}:{attacker.port}", f"{HONEST}:{honest_port}"]
    command = (["wine"] if options.wine_prefix else []) + [options.host, "--rounds", str(ROUNDS)]
    if options.lib:
        command += ["--lib", options.lib]
    done = subprocess.run(command + targets, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    attacker.close()
    stop_parent.send(None)
    echoed = parent.recv()
    honest.join()
    out = done.stdout.decode(errors="replace").replace("\r\n", "\n")
    err = done.stderr.decode(errors="replace").replace("\r\n", "\n")
    rows = {m["text"]: m.groupdict() for m in (LINE.match(l) for l in out.splitlines()) if m}
    check(done.returncode == 0 and len(rows) == 2,
          f"host exited with {done.returncode}:\n{out}{err}")
    return rows[targets[1]], rows[targets[0]], echoed, attacker


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--wine-prefix", default="")
    parser.add_argument("--lib", default="", help="library for the host (default: beside it)")
    parser.add_argument("rows", nargs="*")
    options = parser.parse_args()
    unknown = [row for row in options.rows if row not in ROWS]
    if unknown:
        parser.error("unknown rows %s; rows: %s" % (" ".join(unknown), " ".join(ROWS)))
    if os.environ.get(INSIDE) != "1":
        return enter_namespace(options)
    under_wine = bool(options.wine_prefix)
    slack_ms = 250.0 if under_wine else 40.0  # as the e2e tests allow for a loaded machine
    names = options.rows or list(ROWS)
    if "baseline" not in names:
        names.insert(0, "baseline")
    baseline_mean = None
    failures = 0
    print(f"{'row':32} {'sent':>6} {'in s':>6} {'honest':>7} {'echoed':>7} {'mean ms':>8} "
          f"{'rank':>4} {'attacker':>8}")
    for name in names:
        try:
            honest, bad, echoed, attacker = run_row(options, name)
            replies, mean, rank = int(honest["replies"]), float(honest["mean"]), int(honest["rank"])
            print(f"{name:32} {attacker.sent:6} {attacker.flood_seconds or 0:6.2f} {replies:7} "
                  f"{echoed:7} {mean:8.3f} {rank:4} {bad['replies']:>8}", flush=True)
            least = ROWS[name][4] if under_wine else ROWS[name][3]
            check(replies >= least, f"{name}: the honest target kept {replies} of {PROBES}")
            check(replies <= min(PROBES, echoed),
                  f"{name}: {replies} replies credited, {echoed} echoed, {PROBES} probes")
            check(rank == 1, f"{name}: the honest target ranked {rank}")
            if name == "baseline":
                baseline_mean = mean
                check(int(bad["replies"]) == PROBES, "the attacker's own echoes were not credited")
            elif name != "own_burst_15000" or not under_wine:
                check(mean <= baseline_mean + slack_ms,
                      f"{name}: mean {mean} ms against {baseline_mean} ms without the attacker")
            check(attacker.sent == ROWS[name][0], f"{name}: the attacker sent {attacker.sent}")
        except Failure as failure:
            print(f"FAILED: {failure}", flush=True)
            failures += 1
    return 1 if failures else 0


def enter_namespace(options):
    """Re-runs this script in a new network namespace with the loopback up.
    Under Wine the namespace also gets its own mounts: a wineserver creates
    the sockets of its clients, so one outside would open the library's
    probe socket outside; a private /tmp makes a new one start inside, on
    an overlay of the build's prefix that leaves the prefix untouched."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIPPED: cannot make a network namespace here: %s" % probe.stderr.strip())
        return SKIP
    script = "ip link set lo up && "
    flags = "-rn"
    if options.wine_prefix:
        flags = "-rnm"
        script += ("mount -t tmpfs tmpfs /tmp && mkdir /tmp/upper /tmp/work /tmp/prefix && "
                   "mount -t overlay overlay -o lowerdir=\"$SORVANE_PREFIX\",upperdir=/tmp/upper,"
                   "workdir=/tmp/work /tmp/prefix && export WINEPREFIX=/tmp/prefix && "
                   "{ wineserver -p </dev/null >/dev/null 2>&1; wine wineboot </dev/null "
                   ">/dev/null 2>&1; } || { echo 'SKIPPED: no Wine inside the namespace'; "
                   "exit 77; }; \"$@\"; status=$?; wineserver -k </dev/null >/dev/null 2>&1; "
                   "exit $status")
    else:
        script += "exec \"$@\""
    env = dict(os.environ, **{INSIDE: "1", "SORVANE_PREFIX": options.wine_prefix,
                              "WINEARCH": "win32", "WINEDEBUG": "-all",
                              "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"})
    command = ["unshare", flags, "sh", "-c", script, "sh", sys.executable,
               os.path.abspath(__file__)] + sys.argv[1:]
    return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
