#!/usr/bin/env python3
"""IPv6 through the measurement entry, in a network namespace this script makes.

Inside a fresh namespace (unshare: nothing leaves the machine) the loopback
carries unique-local addresses fd00:77::/64. measure_list (sorvane_measure()
through the exports) probes echoes on them:

  figures  a 10 ms echo, a 0 ms echo that drops every 4th datagram, one that
           echoes everything twice, and a 5 ms IPv4 echo: the figures match
           the impairments and the list ranks across both families;
  hostile  an honest echo 2 ms away at fd00:77::3 and an attacker at
           fd00:77::2 that echoes its own probes 20 ms late and, from its
           first probe on, sends datagrams from a raw socket with the honest
           address forged as their source (or, in the last row, from its own
           address): the honest target keeps its replies, its mean and its
           rank, and is never credited more than it echoed.

    ipv6_netns.py --measure PATH [ROW...]

Exit 0 pass, 1 fail, 77 skip (no namespace or no IPv6 inside one).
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

SKIP = 77
INSIDE = "SORVANE_IPV6_NETNS_INSIDE"
ADDRESSES = ["fd00:77::2", "fd00:77::3", "fd00:77::11", "fd00:77::12", "fd00:77::13"]
ATTACKER, HONEST = "fd00:77::2", "fd00:77::3"
ROUNDS = 20  # 100 probes per target
PROBES = ROUNDS * 5
SLACK_MS = 40.0  # as the IPv4 tests allow for a loaded machine
MAGIC = struct.pack("<I", 6214)

LINE = re.compile(
    r"rank (?P<rank>\d+) id (?P<id>\d+) status (?P<status>-?\d+) family (?P<family>\d+) "
    r"run (?P<run>\d+) address (?P<address>\S+) replies (?P<replies>-?\d+) "
    r"unique (?P<unique>\d+) duplicates (?P<duplicates>\d+) lost (?P<lost>\d+) "
    r"mean (?P<mean>\S+) min (?P<min>\S+) loss (?P<loss>\S+)$")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Echo:
    """Echoes each datagram `delay` s late (queued), drops every `drop_every`-th,
    sends each twice with `twice`; counts what it received."""

    def __init__(self, host, delay=0.0, drop_every=0, twice=False):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.02)
        self.port = self.sock.getsockname()[1]
        self.delay, self.drop_every, self.twice = delay, drop_every, twice
        self.received = 0
        self.first_probe = None  # (prober address, stamp bytes) of the first datagram
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = []
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
                self.received += 1
                if self.first_probe is None:
                    self.first_probe = (sender, data[4:8])
                if not self.drop_every or self.received % self.drop_every:
                    pending.append((time.monotonic() + self.delay, data, sender))
            except socket.timeout:
                pass
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, data, sender = pending.pop(0)
                for _ in range(2 if self.twice else 1):
                    self.sock.sendto(data, sender)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


def run_measure(options, targets):
    command = [options.measure, str(ROUNDS)]
    for host, port in targets:
        command += [host, str(port)]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)
    rows = {int(m["id"]): m.groupdict() for m in map(LINE.match, done.stdout.splitlines()) if m}
    check(done.returncode == 0 and len(rows) == len(targets),
          f"measure_list exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return rows


def figures_row(options):
    slow = Echo("fd00:77::11", delay=0.010)
    lossy = Echo("fd00:77::12", drop_every=4)
    twice = Echo("fd00:77::13", twice=True)
    ipv4 = Echo("127.0.0.2", delay=0.005)
    echoes = [slow, lossy, twice, ipv4]
    hosts = ["fd00:77::11", "fd00:77::12", "fd00:77::13", "127.0.0.2"]
    try:
        rows = run_measure(options, list(zip(hosts, [e.port for e in echoes])))
    finally:
        for echo in echoes:
            echo.close()
    s, l, t, v4 = rows[1], rows[2], rows[3], rows[4]
    for row, host in zip((s, l, t, v4), hosts):
        check(row["status"] == "0" and row["address"] == host, f"{host}: {row}")
    check(v4["family"] == "4" and s["family"] == "6", "families")
    check(v4["run"] == "1" and s["run"] == l["run"] == t["run"] == "2",
          "the IPv4 run first, then one IPv6 run")
    check(int(s["replies"]) == PROBES and float(s["min"]) >= 10.0 and
          float(s["mean"]) <= 10.0 + SLACK_MS, f"10 ms echo: {s}")
    check(int(l["lost"]) == PROBES // 4 and float(l["loss"]) == 25.0 and
          int(l["replies"]) == PROBES - PROBES // 4, f"every 4th dropped: {l}")
    check(int(t["replies"]) == 2 * PROBES and int(t["duplicates"]) == PROBES and
          int(t["unique"]) == PROBES, f"each echoed twice: {t}")
    check(int(v4["rank"]) < int(s["rank"]), "the 5 ms IPv4 echo ranks before the 10 ms IPv6 one")
    print(f"figures: 10 ms mean {float(s['mean']):.3f}, loss {l['loss']} %, "
          f"{t['duplicates']} copies, ranks v4 {v4['rank']} v6 {s['rank']}", flush=True)


def udp6(source, sport, destination, dport, payload):
    """An IPv6 datagram with any source and the UDP checksum IPv6 requires."""
    length = 8 + len(payload)
    src, dst = socket.inet_pton(socket.AF_INET6, source), socket.inet_pton(socket.AF_INET6,
                                                                           destination)
    pseudo = src + dst + struct.pack("!I3xB", length, socket.IPPROTO_UDP)
    header = struct.pack("!HHHH", sport, dport, length, 0)
    data = pseudo + header + payload + (b"\0" if len(payload) % 2 else b"")
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    checksum = (~total & 0xFFFF) or 0xFFFF
    ip = struct.pack("!IHBB", 6 << 28, length, socket.IPPROTO_UDP, 64) + src + dst
    return ip + struct.pack("!HHHH", sport, dport, length, checksum) + payload


def one_byte(i, own):
    return b"\x46"


def magic_random(i, own):
    return MAGIC + struct.pack("<I", random.getrandbits(32))


def guessed(i, own):
    return MAGIC + struct.pack("<I", (struct.unpack("<I", own)[0] + i - 10000) % 2**32)


def long_guessed(i, own):
    return guessed(i, own) + bytes(1392)


HOSTILE = {
    # name: (count, payload, forged source)
    "baseline": (0, None, True),
    "spoofed_210_one_byte": (210, one_byte, True),
    "spoofed_20000_magic_random": (20000, magic_random, True),
    "spoofed_20000_guessed_stamps": (20000, guessed, True),
    "spoofed_210_1400_bytes": (210, long_guessed, True),
    "own_address_15000_guessed": (15000, guessed, False),
}


def flood(row, prober, own, honest_port):
    count, payload, forge = HOSTILE[row]
    if forge:
        raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
        for i in range(count):
            raw.sendto(udp6(HONEST, honest_port, prober[0], prober[1], payload(i, own)),
                       (prober[0], 0))
        raw.close()
    else:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.bind((ATTACKER, 0))
        for i in range(count):
            sock.sendto(payload(i, own), prober[:2])
            if i % 500 == 499:
                time.sleep(0.01)
        sock.close()


def honest_echo(ready, done):
    """The honest target in a process of its own, as in the IPv4 rows."""
    echo = Echo(HONEST, delay=0.002)
    ready.send(echo.port)
    done.recv()
    time.sleep(0.05)
    ready.send(echo.received)
    echo.close()


def hostile_row(options, row, baseline_mean):
    parent, child = multiprocessing.Pipe()
    stop_parent, stop_child = multiprocessing.Pipe()
    honest = multiprocessing.Process(target=honest_echo, args=(child, stop_child), daemon=True)
    honest.start()
    honest_port = parent.recv()
    attacker = Echo(ATTACKER, delay=0.020)
    flooder = threading.Thread(target=lambda: (
        [time.sleep(0.001) for _ in iter(lambda: attacker.first_probe is None, False)],
        flood(row, attacker.first_probe[0], attacker.first_probe[1], honest_port)), daemon=True)
    flooder.start()
    try:
        rows = run_measure(options, [(ATTACKER, attacker.port), (HONEST, honest_port)])
    finally:
        flooder.join(timeout=60)
        attacker.close()
        stop_parent.send(None)
        echoed = parent.recv()
        honest.join()
    bad, good = rows[1], rows[2]
    replies, mean, rank = int(good["replies"]), float(good["mean"]), int(good["rank"])
    print(f"{row:32} honest {replies:4} of {echoed:4} echoed, mean {mean:7.3f} ms, rank {rank}, "
          f"attacker {bad['replies']}", flush=True)
    check(replies >= (PROBES if row == "baseline" else PROBES - 1),
          f"{row}: the honest target kept {replies} of {PROBES}")
    check(replies <= min(PROBES, echoed), f"{row}: {replies} credited, {echoed} echoed")
    check(rank == 1, f"{row}: the honest target ranked {rank}")
    if row == "baseline":
        check(int(bad["replies"]) == PROBES, "the attacker's own echoes were not credited")
    else:
        check(mean <= baseline_mean + SLACK_MS, f"{row}: mean {mean} ms against {baseline_mean}")
    return mean


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", required=True)
    parser.add_argument("rows", nargs="*")
    options = parser.parse_args()
    if os.environ.get(INSIDE) != "1":
        return enter_namespace()
    names = options.rows or ["figures"] + list(HOSTILE)
    if any(name in HOSTILE for name in names) and "baseline" not in names:
        names.insert(names.index(next(n for n in names if n in HOSTILE)), "baseline")
    failures, baseline_mean = 0, None
    for name in names:
        try:
            if name == "figures":
                figures_row(options)
            else:
                mean = hostile_row(options, name, baseline_mean)
                baseline_mean = mean if name == "baseline" else baseline_mean
        except Failure as failure:
            print(f"FAILED: {failure}", flush=True)
            failures += 1
    return 1 if failures else 0


def enter_namespace():
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIPPED: cannot make a network namespace here: %s" % probe.stderr.strip())
        return SKIP
    script = "ip link set lo up && "
    script += " && ".join(f"ip -6 addr add {a}/128 dev lo nodad" for a in ADDRESSES)
    script += " || { echo 'SKIPPED: no IPv6 in the namespace'; exit 77; }; exec \"$@\""
    env = dict(os.environ, **{INSIDE: "1"})
    command = ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable,
               os.path.abspath(__file__)] + sys.argv[1:]
    return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
