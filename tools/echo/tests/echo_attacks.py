#!/usr/bin/env python3
"""Attacks on sorvane-echo in a private network namespace, run by ctest (Linux).

Each row starts sorvane-echo with its defaults inside a network namespace
that this script makes for itself (unshare -rn: nothing leaves the machine),
sends what an attacker would (raw IPv4 packets with forged sources) and
checks what came back. Exit 0 pass, 1 fail, 77 skip (no namespace here).

    echo_attacks.py --echo PATH [--probe PATH] ROW
"""
import argparse
import heapq
import os
import random
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echo_interop import Echo, Failure, check, client, expect_silence  # noqa: E402

SKIP = 77
INSIDE = "SORVANE_ECHO_ATTACKS_INSIDE"


FORGED_TTL = 63  # the kernel sends with 64: tells forged datagrams from echoes on the tap
PROBE_MAGIC = 6214  # a sorvane probe: 8 bytes, this little-endian, then a stamp


def probe(stamp):
    return struct.pack("<II", PROBE_MAGIC, stamp & 0xFFFFFFFF)


def internet_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def forged(source, sport, destination, dport, payload):
    """A datagram with any source: IPv4 (the kernel fills the IP checksum, UDP has none) or,
    for an IPv6 destination, IPv6 (with the UDP checksum IPv6 requires)."""
    if ":" in destination:
        return forged6(source, sport, destination, dport, payload)
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, FORGED_TTL, socket.IPPROTO_UDP,
                         0, socket.inet_aton(source), socket.inet_aton(destination))
    return header + udp


def forged6(source, sport, destination, dport, payload):
    src = socket.inet_pton(socket.AF_INET6, source)
    dst = socket.inet_pton(socket.AF_INET6, destination)
    length = 8 + len(payload)
    udp = struct.pack("!HHHH", sport, dport, length, 0) + payload
    pseudo = src + dst + struct.pack("!I3xB", length, socket.IPPROTO_UDP)
    udp = udp[:6] + struct.pack("!H", internet_checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    header = struct.pack("!IHBB16s16s", 6 << 28, length, socket.IPPROTO_UDP, FORGED_TTL, src, dst)
    return header + udp


class Forger:
    def __init__(self):
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
        self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        # IPPROTO_RAW on IPv6 sends the header it is given, as on IPv4.
        self.raw6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.raw6.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)

    def send(self, source, destination, payload):
        self.send_packet(forged(source[0], source[1], destination[0], destination[1], payload),
                         destination)

    def send_packet(self, packet, destination):
        raw = self.raw6 if ":" in destination[0] else self.raw
        raw.sendto(packet, (destination[0], 0))


class Tap:
    """Records every UDP datagram on the loopback from `responders` addresses (and `port`, when
    given), forged ones aside."""

    def __init__(self, responders, port=None):
        self.responders = set(socket.inet_aton(a) for a in responders)
        self.port = None if port is None else struct.pack("!H", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
        self.sock.settimeout(0.1)
        self.seen = []  # (destination, port, payload length)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                packet = self.sock.recv(70000)
            except socket.timeout:
                continue
            if (packet[12:16] in self.responders and packet[8] != FORGED_TTL
                    and self.port in (None, packet[20:22])):
                port = struct.unpack("!H", packet[22:24])[0]
                self.seen.append((socket.inet_ntoa(packet[16:20]), port, len(packet) - 28))

    def stop(self):
        time.sleep(0.3)
        self.running = False
        self.thread.join()
        return self.seen


class Tap6:
    """Tap's IPv6 twin: every UDP datagram on the loopback from `responders` (and `port`),
    forged ones (hop limit 63) aside. An IPv6 raw socket reads from the UDP header on; the
    destination and hop limit come as control data."""

    def __init__(self, responders, port=None):
        self.responders = set(responders)
        self.port = port
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
        self.sock.settimeout(0.1)
        self.seen = []  # (destination, port, payload length)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                packet, control, _, source = self.sock.recvmsg(70000, 256)
            except socket.timeout:
                continue
            destination, hops = None, None
            for level, kind, data in control:
                if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
                    destination = socket.inet_ntop(socket.AF_INET6, data[:16])
                elif level == socket.IPPROTO_IPV6 and kind == socket.IPV6_HOPLIMIT:
                    hops = struct.unpack("i", data[:4])[0]
            sport, dport = struct.unpack("!HH", packet[:4])
            if (source[0] in self.responders and hops != FORGED_TTL
                    and self.port in (None, sport)):
                self.seen.append((destination, dport, len(packet) - 8))

    def stop(self):
        time.sleep(0.3)
        self.running = False
        self.thread.join()
        return self.seen


def ipv6_addresses(*commands):
    """Adds IPv6 addresses and routes to the namespace's loopback (ip -6 ARGS each)."""
    for command in commands:
        subprocess.run(["ip", "-6"] + command.split(), check=True)


def start(args):
    return Echo(args, OPTIONS)


# ---------------------------------------------------------------- rows

def row_forged_loop(o):
    """One forged 8-byte datagram "from" responder B to responder A: at most 10 echoes in all;
    50 forged 60,000-byte ones (--max-size 65507) at most 2 each; a naive echo peer too."""
    a = start(["--listen", "127.0.0.50:17001", "--max-size", "65507"])
    b = start(["--listen", "127.0.0.51:17002", "--max-size", "65507"])
    tap = Tap(["127.0.0.50", "127.0.0.51"])
    f = Forger()
    f.send(("127.0.0.51", 17002), ("127.0.0.50", 17001), b"loop?!!!")
    time.sleep(1.0)
    for i in range(50):
        f.send(("127.0.0.51", 17002), ("127.0.0.50", 17001), bytes([i]) * 60000)
    time.sleep(1.5)
    seen = tap.stop()
    ca, cb = a.stop(), b.stop()
    small = [s for s in seen if s[2] == 8]
    large = [s for s in seen if s[2] == 60000]
    check(len(small) <= 10, "one forged datagram gave %d echoes" % len(small))
    check(len(large) <= 100, "50 forged large datagrams gave %d echoes" % len(large))
    check(ca["echoed"] + cb["echoed"] == len(seen), (ca, cb, len(seen)))
    check(ca["echo-returned"] + cb["echo-returned"] >= 1, (ca, cb))

    # A peer that answers everything, unconditionally: the exchange still ends.
    naive = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    naive.bind(("127.0.0.52", 17003))
    naive.settimeout(0.2)
    a = start(["--listen", "127.0.0.50:17001"])
    tap = Tap(["127.0.0.50"])
    f.send(("127.0.0.52", 17003), ("127.0.0.50", 17001), b"ping-pong")
    answered, deadline = 0, time.monotonic() + 1.5
    while time.monotonic() < deadline:
        try:
            data, source = naive.recvfrom(100)
        except socket.timeout:
            continue
        naive.sendto(data, source)
        answered += 1
    seen = tap.stop()
    counters = a.stop()
    check(len(seen) <= 5, "a naive echo peer and sorvane-echo exchanged %d echoes" % len(seen))
    check(counters["echo-returned"] >= 1, counters)


def row_forged_loop_far_peers(o):
    """Two responders 5 ms away from each other (each holds its echoes 5 ms) set talking by one
    forged datagram: the loop dies after a few echoes; each remembers its own echo until it comes
    back, a round trip of 10 ms and more."""
    a = start(["--listen", "127.0.0.53:17004,delay=5"])
    b = start(["--listen", "127.0.0.54:17005,delay=5"])
    tap = Tap(["127.0.0.53", "127.0.0.54"])
    Forger().send(("127.0.0.54", 17005), ("127.0.0.53", 17004), b"far-loop")
    time.sleep(0.8)
    early = len(tap.seen)
    time.sleep(0.7)
    seen = tap.stop()
    ca, cb = a.stop(), b.stop()
    # A loop that goes on gives an echo every 5 ms: over 100 by the first look.
    check(early <= 10, "one forged datagram between far peers gave %d echoes in 0.8 s" % early)
    check(len(seen) == early, "the loop went on: %d echoes at 0.8 s, %d at 1.5 s" % (early, len(seen)))
    check(ca["echoed"] + cb["echoed"] == len(seen), (ca, cb, len(seen)))


class DelayedEcho:
    """An echo service `delay` seconds away that answers everything, on its own thread: with
    alter, a timestamping reflector that writes its clock over the first 8 bytes; with alter
    "stamp", one that keeps the first 4 bytes and writes its microsecond clock over the next 4
    (so a probe keeps its shape); with "increment" and "random", one that keeps the first 4
    and adds one to the next 4, or writes random ones there."""

    def __init__(self, address, port, delay, alter=False):
        self.sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET,
                                  socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind((address, port))
        self.sock.settimeout(0.002)
        self.delay, self.alter, self.running = delay, alter, True
        self.answered = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        pending = []  # (due, data, source), in arrival order: every delay is the same
        while self.running:
            try:
                data, source = self.sock.recvfrom(70000)
                if self.alter == "stamp":
                    data = data[:4] + struct.pack("<I", int(time.monotonic() * 1e6) & 0xFFFFFFFF) + data[8:]
                elif self.alter == "increment":
                    stamp = (struct.unpack("<I", data[4:8])[0] + 1) & 0xFFFFFFFF
                    data = data[:4] + struct.pack("<I", stamp) + data[8:]
                elif self.alter == "random":
                    data = data[:4] + os.urandom(4) + data[8:]
                elif self.alter:
                    data = struct.pack("!d", time.monotonic()) + data[8:]
                pending.append((time.monotonic() + self.delay, data, source))
            except socket.timeout:
                pass
            while pending and pending[0][0] <= time.monotonic():
                _, data, source = pending.pop(0)
                self.sock.sendto(data, source)
                self.answered += 1

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def echoes_to(seen, port):
    return sum(1 for s in seen if s[1] == port)


def row_forged_loop_delayed_echo(o):
    """Echo services 0.8 s and 1.2 s away that return the bytes unchanged, each set talking
    with sorvane-echo by one forged datagram, and 200 forged datagrams with a third 0.8 s away,
    200 forged probes with a fourth: at most 10 echoes each, then none (the 200 that are not
    probes meet the foreign limit too: 16 in all; the probes' stamps are 2 s behind the clock
    at their third return: 3 each)."""
    echo = start(["--listen", "127.0.0.56:17006"])
    peers = [DelayedEcho("127.0.0.57", 17007, 0.8), DelayedEcho("127.0.0.57", 17008, 1.2),
             DelayedEcho("127.0.0.58", 17009, 0.8), DelayedEcho("127.0.0.58", 17016, 0.8)]
    tap = Tap(["127.0.0.56"])
    f = Forger()
    f.send(("127.0.0.57", 17007), ("127.0.0.56", 17006), b"far-loop")
    f.send(("127.0.0.57", 17008), ("127.0.0.56", 17006), b"far-loop")
    for i in range(200):
        f.send(("127.0.0.58", 17009), ("127.0.0.56", 17006), b"many%04d" % i)
        f.send(("127.0.0.58", 17016), ("127.0.0.56", 17006), probe(i))
    # Ten echoes 0.8 s apart take 7.2 s, 1.2 s apart 10.8 s; a loop that goes on gives more.
    time.sleep(11.5)
    early = list(tap.seen)
    time.sleep(2.5)
    seen = tap.stop()
    for peer in peers:
        peer.stop()
    counters = echo.stop()
    print("echoes by 11.5 s: %s; by 14 s: %d in all" % (
        {port: echoes_to(early, port) for port in (17007, 17008, 17009, 17016)}, len(seen)))
    for port in (17007, 17008):
        check(echoes_to(early, port) <= 10, "a peer on port %d got %d echoes"
              % (port, echoes_to(early, port)))
    check(echoes_to(early, 17009) <= 16, "200 forged datagrams gave %d echoes"
          % echoes_to(early, 17009))
    check(200 <= echoes_to(early, 17016) <= 200 * 3, "200 forged probes gave %d echoes"
          % echoes_to(early, 17016))
    check(len(seen) == len(early), "the loops went on: %d echoes at 11.5 s, %d at 14 s"
          % (len(early), len(seen)))
    check(counters["echo-returned"] >= 2 and counters["stamp-drift"] >= 200
          and counters["foreign-limit"] >= 184, counters)


def row_forged_loop_altering_echo(o):
    """With the defaults, timestamping reflectors that alter what they return: 10 ms away, one
    forged datagram, and one forged probe that the reflector turns into something else; 1 s and
    2 s away, 200 forged datagrams each: at most 17 echoes each (16 by the foreign limit), none
    after. And a forged probe with a reflector that keeps its shape and writes a microsecond
    clock over its stamp, which the stamp check lets through (--exchange-limit 1, scaled down
    from 300): the loop ends once the exchange has lasted the limit."""
    echo = start(["--listen", "127.0.0.59:17010"])
    peers = [DelayedEcho("127.0.0.57", 17011, 0.01, True), DelayedEcho("127.0.0.57", 17012, 0.01, True),
             DelayedEcho("127.0.0.57", 17013, 1.0, True), DelayedEcho("127.0.0.57", 17014, 2.0, True)]
    tap = Tap(["127.0.0.59"])
    f = Forger()
    f.send(("127.0.0.57", 17011), ("127.0.0.59", 17010), b"stamp me please!")
    f.send(("127.0.0.57", 17012), ("127.0.0.59", 17010), probe(1))
    for port in (17013, 17014):
        for i in range(200):
            f.send(("127.0.0.57", port), ("127.0.0.59", 17010), b"stamp me %04d" % i)
    # The 2 s reflector's returns of the echoes sent at once are refused at 2 s.
    time.sleep(3.5)
    early = list(tap.seen)
    time.sleep(2.0)
    seen = tap.stop()
    for peer in peers:
        peer.stop()
    counters = echo.stop()
    print("echoes by 3.5 s: %s; by 5.5 s: %d in all" % (
        {port: echoes_to(early, port) for port in (17011, 17012, 17013, 17014)}, len(seen)))
    for port, most in ((17011, 16), (17012, 17), (17013, 16), (17014, 16)):
        check(echoes_to(early, port) <= most, "the reflector on port %d got %d echoes (%s)"
              % (port, echoes_to(early, port), counters))
    check(echoes_to(early, 17011) == 16, "the near loop never ran: %s" % counters)
    check(len(seen) == len(early), "the loops went on: %d echoes at 3.5 s, %d at 5.5 s"
          % (len(early), len(seen)))
    check(counters["foreign-limit"] >= 2 + 2 * 184, counters)

    # A probe-shaped loop: the exchange limit ends it.
    echo = start(["--listen", "127.0.0.59:17010", "--exchange-limit", "1"])
    near = DelayedEcho("127.0.0.57", 17015, 0.01, "stamp")
    tap = Tap(["127.0.0.59"])
    Forger().send(("127.0.0.57", 17015), ("127.0.0.59", 17010), probe(2))
    time.sleep(2.0)
    early = list(tap.seen)
    time.sleep(1.5)
    seen = tap.stop()
    near.stop()
    counters = echo.stop()
    # Within the limit of 1 s: one echo per round trip, and one to start.
    check(20 <= echoes_to(early, 17015) <= 1.0 / 0.01 + 2, "the probe-shaped loop gave %d echoes"
          % echoes_to(early, 17015))
    check(len(seen) == len(early), "the loop went on: %d echoes at 2 s, %d at 3.5 s"
          % (len(early), len(seen)))
    check(counters["exchange-limit"] >= 1 and counters["foreign-limit"] == 0, counters)


def row_forged_loop_stamp_drift(o):
    """With the defaults, reflectors that keep a forged probe's shape and add one to its stamp,
    10 ms and 50 ms away: the stamp falls behind the clock by a round trip per exchange, and
    the loop ends when it is 2 s behind (at most 2 s over the round trip echoes, and none
    after); one that writes random stamps: 2 echoes."""
    echo = start(["--listen", "127.0.0.64:17030"])
    peers = {17031: DelayedEcho("127.0.0.57", 17031, 0.01, "increment"),
             17032: DelayedEcho("127.0.0.57", 17032, 0.05, "increment"),
             17033: DelayedEcho("127.0.0.57", 17033, 0.01, "random")}
    tap = Tap(["127.0.0.64"])
    f = Forger()
    for port in peers:
        f.send(("127.0.0.57", port), ("127.0.0.64", 17030), probe(0x5EED0000 + port))
    # 2 s of drift take 2 s and a round trip, or longer when the reflector lags.
    time.sleep(3.5)
    early = list(tap.seen)
    time.sleep(1.5)
    seen = tap.stop()
    for peer in peers.values():
        peer.stop()
    counters = echo.stop()
    got = {port: echoes_to(early, port) for port in peers}
    print("echoes by 3.5 s: %s; by 5 s: %d in all" % (got, len(seen)))
    # A reflector's round trip is at least its delay, so at most 2 s over it, and one to start.
    for port, delay, least in ((17031, 0.01, 20), (17032, 0.05, 5)):
        check(least <= got[port] <= 2.0 / delay + 2, "the reflector on port %d got %d echoes (%s)"
              % (port, got[port], counters))
    check(got[17033] == 2, "the random reflector got %d echoes (%s)" % (got[17033], counters))
    check(len(seen) == len(early), "the loops went on: %d echoes at 3.5 s, %d at 5 s"
          % (len(early), len(seen)))
    check(counters["stamp-drift"] == 3 and counters["exchange-limit"] == 0, counters)


def row_forged_loop_altering_far(o):
    """With the defaults, timestamping reflectors 1 s and 2 s away, each set talking with
    sorvane-echo by one forged datagram: 16 echoes each (the foreign limit), the last within
    32 s, none in the 8 s after."""
    echo = start(["--listen", "127.0.0.63:17020"])
    peers = [DelayedEcho("127.0.0.57", 17021, 1.0, True), DelayedEcho("127.0.0.57", 17022, 2.0, True)]
    tap = Tap(["127.0.0.63"])
    f = Forger()
    for port in (17021, 17022):
        f.send(("127.0.0.57", port), ("127.0.0.63", 17020), b"stamp me please!")
    # 16 echoes 2 s apart take 30 s (plus the reflector's own lag).
    time.sleep(33.0)
    early = list(tap.seen)
    time.sleep(8.0)
    seen = tap.stop()
    for peer in peers:
        peer.stop()
    counters = echo.stop()
    print("echoes by 33 s: %s; by 41 s: %d in all" % (
        {port: echoes_to(early, port) for port in (17021, 17022)}, len(seen)))
    for port in (17021, 17022):
        check(echoes_to(early, port) == 16, "the reflector on port %d got %d echoes (%s)"
              % (port, echoes_to(early, port), counters))
    check(len(seen) == len(early), "the loops went on: %d echoes at 33 s, %d at 41 s"
          % (len(early), len(seen)))
    check(counters["foreign-limit"] == 2, counters)


def row_low_and_own_ports(o):
    """Forged sources on ports 53, 123, 1023 and on the responder's own ports: no echo."""
    echo = start(["--listen", "127.0.0.60:17060", "--listen", "127.0.0.61:7007"])
    tap = Tap(["127.0.0.60", "127.0.0.61"])
    f = Forger()
    low, own = (53, 123, 1023), (17060, 7007)
    for port in low + own:
        f.send(("127.0.0.62", port), ("127.0.0.60", 17060), b"service?")
        f.send(("127.0.0.62", port), ("127.0.0.61", 7007), b"service?")
    f.send(("127.0.0.62", 40000), ("127.0.0.60", 17060), b"ordinary")
    time.sleep(0.3)
    seen = tap.stop()
    counters = echo.stop()
    check(seen == [("127.0.0.62", 40000, 8)], "echoes: %s" % seen)
    check(counters["low-port"] == 2 * len(low) and counters["own-port"] == 2 * len(own), counters)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def flood(sources, destination, rate, seconds, payload=None):
    """Sends forged datagrams from `sources` in turn at `rate` per second, each payload
    stamped with a counter (identical bytes again and again would be taken for a loop). Without
    a payload, forged sorvane probes: what passes the foreign limit and meets the budget."""
    f = Forger()
    stamped = (lambda i: probe(i)) if payload is None else (
        lambda i: struct.pack("!I", i) + payload[4:])
    packets = [forged(sources[i % len(sources)][0], sources[i % len(sources)][1],
                      destination[0], destination[1], stamped(i))
               for i in range(max(len(sources), 512))]
    sent, start_time = 0, time.monotonic()
    while True:
        elapsed = time.monotonic() - start_time
        if elapsed >= seconds:
            return sent, elapsed
        due = int(elapsed * rate)
        while sent < due:
            f.send_packet(packets[sent % len(packets)], destination)
            sent += 1
        time.sleep(0.0005)


def row_many_source_flood(o):
    """45,000 forged probes/s from 4,200 sources for 3 s; a new client (a prober) sending 100
    probes 10 ms apart during it gets at least 90 echoes; memory stays bounded."""
    echo = start(["--listen", "127.0.0.70:17070"])
    target = ("127.0.0.70", 17070)
    sources = [("127.3.%d.%d" % (i // 200, i % 200 + 1), 40000 + i % 7) for i in range(4200)]
    before = rss_kib(echo.process.pid)
    result = {}
    flooder = threading.Thread(target=lambda: result.update(
        zip(("sent", "elapsed"), flood(sources, target, 45000, 3.0))))
    flooder.start()
    time.sleep(1.0)
    c = client("127.0.0.71")
    c.settimeout(0)
    echoes = 0
    for i in range(100):
        c.sendto(probe(i), target)
        time.sleep(0.01)
        try:
            while True:
                c.recvfrom(100)
                echoes += 1
        except BlockingIOError:
            pass
    c.settimeout(0.5)
    try:
        while True:
            c.recvfrom(100)
            echoes += 1
    except socket.timeout:
        pass
    flooder.join()
    after = rss_kib(echo.process.pid)
    counters = echo.stop()
    rate = result["sent"] / result["elapsed"]
    check(rate > 35000, "the flood reached only %.0f datagrams/s" % rate)
    check(echoes >= 90, "the new client got %d of 100 echoes during the flood (%s)"
          % (echoes, counters))
    check(after - before < 16 * 1024, "memory grew from %d to %d KiB" % (before, after))


def row_large_datagram_flood(o):
    """One forged source sends 65,000-byte datagrams, 100 a second for 3 s: with the default
    --max-size nothing goes back; with --max-size 65507 at most the per-source byte budget."""
    class Victim:
        """Counts the bytes (on the wire) that reach 127.0.0.81:40000, reading as they come."""

        def __init__(self):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.81", 40000))
            self.sock.settimeout(0.5)
            self.total = 0
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()

        def _read(self):
            try:
                while True:
                    self.total += len(self.sock.recv(70000)) + 28
            except socket.timeout:
                pass

        def received(self):
            self.thread.join()
            self.sock.close()
            return self.total

    payload = b"L" * 65000
    echo = start(["--listen", "127.0.0.80:17080"])
    victim = Victim()
    flood([("127.0.0.81", 40000)], ("127.0.0.80", 17080), 100, 1.0, payload)
    got = victim.received()
    counters = echo.stop()
    check(got == 0 and counters["too-large"] >= 99, (got, counters))

    # The byte budget alone: the foreign limit (these are no probes) stops far sooner.
    echo = start(["--listen", "127.0.0.80:17080", "--max-size", "65507", "--foreign-limit", "0"])
    victim = Victim()
    sent, elapsed = flood([("127.0.0.81", 40000)], ("127.0.0.80", 17080), 100, 3.0, payload)
    got = victim.received()
    counters = echo.stop()
    budget = 262144 * (elapsed + 0.6) + 65535
    check(got <= budget, "the victim was sent %d bytes in %.1f s (budget %d)"
          % (got, elapsed, budget))
    check(got >= 262144 * 2, "the byte budget let only %d bytes through: %s" % (got, counters))
    check(counters["source-bytes"] > 0, counters)

    # With the foreign limit as it comes: at most 16 echoes for that source.
    echo = start(["--listen", "127.0.0.80:17080", "--max-size", "65507"])
    victim = Victim()
    flood([("127.0.0.81", 40000)], ("127.0.0.80", 17080), 100, 1.0, payload)
    got = victim.received()
    counters = echo.stop()
    check(got <= 16 * 65028 and counters["foreign-limit"] >= 80, (got, counters))


def row_many_port_victim(o):
    """One victim address named with 1,000 source ports, 5,000 forged 1,472-byte datagrams/s for
    2 s: the address is sent at most 4 sources' worth of bytes (4 x 262,144 a second). (Each
    port sends 10, within the foreign limit: the address's budget is what holds them.)"""
    echo = start(["--listen", "127.0.0.85:17085"])
    tap = Tap(["127.0.0.85"], 17085)
    sources = [("127.0.0.86", 40000 + i) for i in range(1000)]
    sent, elapsed = flood(sources, ("127.0.0.85", 17085), 5000, 2.0, b"v" * 1472)
    seen = tap.stop()
    counters = echo.stop()
    got = sum(s[2] + 28 for s in seen if s[0] == "127.0.0.86")
    budget = 4 * 262144 * (elapsed + 0.3) + 4 * 262144 / 10 + 1500
    check(got <= budget, "the victim address was sent %d bytes in %.1f s (budget %d)"
          % (got, elapsed, budget))
    check(counters["address-bytes"] > 0 and got >= 4 * 262144, (got, counters))


def row_non_unicast_sources(o):
    """Forged sources that are multicast, broadcast, 0.0.0.0/8, an interface's broadcast address
    (configured or not) or the responder's own address: no echo, each counted."""
    echo = start(["--listen", "127.0.0.90:17090"])
    tap = Tap(["127.0.0.90"])
    f = Forger()
    # (0.0.0.0 itself cannot be forged: the kernel puts its own address there.)
    sources = ["224.0.0.1", "239.255.255.250", "255.255.255.255", "127.255.255.255",
               "0.1.2.3", "240.0.0.1", "10.77.0.255", "10.78.0.255"]
    for source in sources:
        f.send((source, 40000), ("127.0.0.90", 17090), b"bounce?!")
    f.send(("127.0.0.90", 40000), ("127.0.0.90", 17090), b"myself?!")
    f.send(("127.0.0.91", 40000), ("127.0.0.90", 17090), b"ordinary")
    time.sleep(0.3)
    seen = tap.stop()
    counters = echo.stop()
    check(seen == [("127.0.0.91", 40000, 8)], "echoes: %s" % seen)
    check(counters["not-unicast-source"] == len(sources) and counters["own-address"] == 1,
          counters)


def row_non_unicast_destinations(o):
    """Datagrams sent to 127.255.255.255, an interface's broadcast address (configured or not,
    or of an interface that came up after the start), 255.255.255.255 and a multicast group a wildcard listener receives: no echo, each counted;
    those sent to an interface's address are answered."""
    echo = start(["--listen", "0.0.0.0:17095"])
    tap = Tap(["127.0.0.1", "10.77.0.1", "127.255.255.255", "10.77.0.255", "239.1.2.3",
               "127.0.0.97", "10.78.0.1", "10.78.0.255", "10.79.0.1", "10.79.0.255"], 17095)
    member = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    member.bind(("0.0.0.0", 17096))
    # Another program's membership is enough for a wildcard socket to get the group's datagrams.
    member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton("239.1.2.3") + socket.inet_aton("127.0.0.1"))
    sender = client("0.0.0.0")
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    # An interface that comes up after the start, before the responder reads its broadcast
    # address: the system still tells such datagrams apart.
    subprocess.run(["sh", "-c", "ip link add svx type veth peer name svy && "
                    "ip addr add 10.79.0.1/24 brd + dev svx && ip link set dev svx up && "
                    "ip link set dev svy up"], check=True)
    for destination in ("127.255.255.255", "10.77.0.255", "10.78.0.255", "10.79.0.255",
                        "239.1.2.3"):
        sender.sendto(b"everyone", (destination, 17095))
    forger = Forger()
    forger.send(("127.0.0.96", 40001), ("255.255.255.255", 17095), b"everyone")
    unicast = client("127.0.0.96")
    unicast.sendto(b"just you", ("127.0.0.97", 17095))
    unicast.sendto(b"just you", ("10.78.0.1", 17095))
    time.sleep(0.3)
    seen = tap.stop()
    counters = echo.stop()
    port = unicast.getsockname()[1]
    check(seen == [("127.0.0.96", port, 8)] * 2, "echoes: %s" % seen)
    # (255.255.255.255 may arrive twice: once looped back, once through the veth peer.)
    check(counters["received"] >= 8 and
          counters["not-unicast-destination"] == counters["received"] - 2, counters)


def row_prober_answered_in_full(o):
    """A sorvane-probe run of 1,000 rounds against two listeners of one responder (two sender
    threads, one source port): every one of the 10,000 probes is echoed."""
    if not o.probe or not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)
    echo = start(["--listen", "127.0.0.100:17100", "--listen", "127.0.0.101:17101"])
    run = subprocess.run([o.probe, "--rounds", "1000", "--format", "csv", "--no-progress",
                          "127.0.0.100:17100", "127.0.0.101:17101"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    counters = echo.stop()
    check(run.returncode == 0, run.stdout + run.stderr)
    lines = [l.split(",") for l in run.stdout.splitlines() if l.strip()]
    rows = [dict(zip(lines[0], l)) for l in lines[1:]]
    check(len(rows) == 2, run.stdout)
    for row in rows:
        check(row["replies"] == row["expected_replies"] == "5000", "not answered in full: %s"
              % run.stdout)
    check(counters["echoed"] == 10000 and counters["received"] == 10000, counters)


class JitteryPath:
    """A path with delay variation between probers and one responder: a relay on `front` that
    holds each datagram, both ways, for `delay` plus a uniform 0 to `jitter` seconds (so they
    arrive out of order) and sends one in `duplicate_every` of the prober's twice, each copy
    held on its own. The responder sees the relay's `back` address as the source."""

    def __init__(self, front, back, responder, delay, jitter, duplicate_every):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(front)
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(back)
        for sock in (self.front, self.back):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            sock.setblocking(False)
        self.responder, self.delay, self.jitter = responder, delay, jitter
        self.duplicate_every, self.prober, self.running = duplicate_every, None, True
        self.rng = random.Random(6214)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        pending, n = [], 0  # heap of (due, order, socket, data, destination)
        while self.running:
            select.select([self.front, self.back], [], [], 0.001)
            for sock in (self.front, self.back):
                while True:
                    try:
                        data, source = sock.recvfrom(2048)
                    except BlockingIOError:
                        break
                    if sock is self.front:
                        self.prober, out, to = source, self.back, self.responder
                        copies = 2 if self.duplicate_every and n % self.duplicate_every == 0 else 1
                    else:
                        out, to, copies = self.front, self.prober, 1
                    for _ in range(copies):
                        n += 1
                        due = time.monotonic() + self.delay + self.rng.uniform(0, self.jitter)
                        heapq.heappush(pending, (due, n, out, data, to))
            while pending and pending[0][0] <= time.monotonic():
                _, _, out, data, to = heapq.heappop(pending)
                out.sendto(data, to)

    def stop(self):
        self.running = False
        self.thread.join()
        self.front.close()
        self.back.close()


def row_prober_jittery_path(o):
    """A sorvane-probe run (300 rounds, or --rounds) through a path that delays each datagram
    each way by 50 ms plus up to 400 ms more, out of order, and sends one probe in ten twice:
    the stamp check refuses none of its probes, every one is echoed."""
    if not o.probe or not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)
    rounds = o.rounds or 300
    echo = start(["--listen", "127.0.0.106:17106"])
    path = JitteryPath(("127.0.0.105", 17105), ("127.0.0.105", 17107), ("127.0.0.106", 17106),
                       0.05, 0.4, 10)
    run = subprocess.run([o.probe, "--rounds", str(rounds), "--format", "csv", "--no-progress",
                          "--all-figures", "127.0.0.105:17105"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    path.stop()
    counters = echo.stop()
    check(run.returncode == 0, run.stdout + run.stderr)
    lines = [l.split(",") for l in run.stdout.splitlines() if l.strip()]
    row = dict(zip(lines[0], lines[1]))
    print("%d rounds: responder %s; prober: %s" % (
        rounds, " ".join("%s %d" % (k, counters[k]) for k in ("received", "echoed", "stamp-drift")),
        " ".join("%s %s" % (k, v) for k, v in row.items() if k in (
            "replies", "expected_replies", "duplicates", "reordered", "min_ms", "max_ms",
            "jitter_ms"))))
    sent = 5 * rounds
    # Every probe echoed; a copy the path made is mostly the bytes just echoed (the loop memory).
    check(counters["stamp-drift"] == 0 and counters["echoed"] >= sent
          and counters["received"] == counters["echoed"] + counters["echo-returned"], counters)
    check(int(row["replies"]) - int(row["duplicates"]) == int(row["expected_replies"]) == sent,
          "not answered in full: %s" % run.stdout)


def row_prober_during_flood(o):
    """A sorvane-probe run of 200 rounds against two listeners while 4,200 forged sources send
    45,000 datagrams/s: every one of its 2,000 probes is echoed."""
    if not o.probe or not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)
    echo = start(["--listen", "127.0.0.110:17110", "--listen", "127.0.0.111:17111"])
    sources = [("127.4.%d.%d" % (i // 200, i % 200 + 1), 40000 + i % 7) for i in range(4200)]
    flooder = threading.Thread(target=flood, args=(sources, ("127.0.0.110", 17110), 45000, 4.0))
    flooder.start()
    time.sleep(0.5)
    run = subprocess.run([o.probe, "--rounds", "200", "--format", "csv", "--no-progress",
                          "127.0.0.110:17110", "127.0.0.111:17111"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    flooder.join()
    counters = echo.stop()
    check(run.returncode == 0, run.stdout + run.stderr)
    lines = [l.split(",") for l in run.stdout.splitlines() if l.strip()]
    rows = [dict(zip(lines[0], l)) for l in lines[1:]]
    for row in rows:
        check(row["replies"] == row["expected_replies"] == "1000",
              "not answered in full during the flood: %s %s" % (run.stdout, counters))


def row_prober_named_by_flood(o):
    """A sorvane-probe run of 20 rounds while 40,000 forged datagrams/s "from" the prober's own
    address (random ports) spend that address's shared byte budget: the prober, a regular
    source, still gets at least 99 of its 100 echoes."""
    if not o.probe or not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)
    echo = start(["--listen", "127.0.0.120:17120"])
    # The prober's socket is unbound: to a loopback address it sends from 127.0.0.1.
    # As many sources as datagrams, each with its own counter: a repeat within the responder's
    # memory would be taken for a loop and never reach the budget.
    ports = [1024 + (i * 7919) % 64000 for i in range(130000)]
    sources = [("127.0.0.1", p) for p in ports if p != 17120]
    result = {}
    flooder = threading.Thread(target=lambda: result.update(
        zip(("sent", "elapsed"), flood(sources, ("127.0.0.120", 17120), 40000, 3.0))))
    flooder.start()
    time.sleep(1.0)
    run = subprocess.run([o.probe, "--rounds", "20", "--format", "csv", "--no-progress",
                          "127.0.0.120:17120"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    flooder.join()
    counters = echo.stop()
    check(run.returncode == 0, run.stdout + run.stderr)
    rate = result["sent"] / result["elapsed"]
    check(rate > 30000, "the flood reached only %.0f datagrams/s" % rate)
    check(counters["address-bytes"] > 0, "the flood did not reach the address budget: %s"
          % counters)
    rows = [dict(zip(run.stdout.splitlines()[0].split(","), l.split(",")))
            for l in run.stdout.splitlines()[1:] if l.strip()]
    print("the prober got %s of 100 echoes; %s" % (rows[0]["replies"], counters))
    check(int(rows[0]["replies"]) >= 99, "the prober got %s of 100 echoes during the flood (%s)"
          % (rows[0]["replies"], counters))


def only_port(first, last=None):
    """Makes this namespace's sockets take their ephemeral port from first..last, so that a
    forger knows the prober's source port before its run."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("%d %d" % (first, first if last is None else last))


def probe_replies(o, target, rounds):
    """Runs sorvane-probe against one target: the replies it got."""
    if not o.probe or not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)
    run = subprocess.run([o.probe, "--rounds", str(rounds), "--format", "csv", "--no-progress",
                          "%s:%d" % target], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    check(run.returncode in (0, 1), run.stdout + run.stderr)
    lines = run.stdout.splitlines()
    row = dict(zip(lines[0].split(","), lines[1].split(",")))
    check(int(row["expected_replies"]) == 5 * rounds, run.stdout)
    return int(row["replies"]) - int(row.get("duplicates", "0") or 0)


class ClockForger:
    """Sends forged probes stamped with a clock of its own (microseconds plus `offset`, as a
    prober's would be) from `sources` in turn, `rate` a second, until stopped; with
    random_share, that share of them with random stamps instead."""

    def __init__(self, sources, destination, rate, offset=0x0BADBEEF, random_share=0.0):
        self.forger, self.sources, self.destination = Forger(), sources, destination
        self.rate, self.offset, self.random_share = rate, offset, random_share
        self.rng = random.Random(27)
        self.sent, self.running = 0, True
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.thread.start()

    def _send(self):
        start_time = time.monotonic()
        while self.running:
            due = int((time.monotonic() - start_time) * self.rate)
            while self.sent < due:
                source = self.sources[self.sent % len(self.sources)]
                if self.rng.random() < self.random_share:
                    stamp = self.rng.getrandbits(32)
                else:
                    stamp = int(time.monotonic() * 1e6) + self.offset
                self.forger.send(source, self.destination, probe(stamp))
                self.sent += 1
            time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.sent


def row_prober_forged_anchor(o):
    """Forged probes "from" a prober's address and port whose stamps agree: two, then one
    each 0.9 s, before its run and through it; then one every 3 ms. Each 20-round run gets at
    least 99 of its 100 echoes (the forged clock once owned the stream: 0 of 100)."""
    echo = start(["--listen", "127.0.0.130:17130"])
    target = ("127.0.0.130", 17130)
    only_port(45130)
    prober = [("127.0.0.1", 45130)]  # an unbound socket sends to 127.x from 127.0.0.1
    got = []
    for rate in (1 / 0.9, 333):
        forger = ClockForger(prober, target, rate)
        Forger().send(prober[0], target, probe(int(time.monotonic() * 1e6) + 0x0BADBEEF))
        time.sleep(2.5)
        got.append(probe_replies(o, target, 20))
        forger.stop()
        time.sleep(1.5)  # the forged clock goes quiet before the next round
    counters = echo.stop()
    print("the prober got %s of 100 echoes; %s" % (got, counters))
    for replies in got:
        check(replies >= 99, "the prober got %s of 100 echoes (%s)" % (got, counters))


def row_prober_sprayed(o):
    """Probes stamped with a forger's clock (a quarter with random stamps), sprayed over the
    1,000 ports a prober may take "from" its address, 2 a second on each: six 20-round runs
    each get at least 99 of their 100 echoes."""
    echo = start(["--listen", "127.0.0.131:17131"])
    target = ("127.0.0.131", 17131)
    only_port(46000, 46999)
    forger = ClockForger([("127.0.0.1", p) for p in range(46000, 47000)], target, 2000,
                         random_share=0.25)
    time.sleep(1.5)
    got = [probe_replies(o, target, 20) for _ in range(6)]
    sent = forger.stop()
    counters = echo.stop()
    print("the prober got %s of 100 echoes; %d forged; %s" % (got, sent, counters))
    check(sent > 1500 * 6, "the spray sent only %d" % sent)
    for replies in got:
        check(replies >= 99, "the prober got %s of 100 echoes (%s)" % (got, counters))


class Replayer:
    """Records every probe sent to `destination` by anyone but a forger and sends each again,
    forged from its source, after each of `delays` seconds."""

    def __init__(self, destination, delays):
        self.destination, self.delays = destination, delays
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
        self.sock.setblocking(False)
        self.forger, self.replayed, self.running = Forger(), 0, True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        pending, n = [], 0
        address, port = socket.inet_aton(self.destination[0]), struct.pack("!H", self.destination[1])
        while self.running:
            select.select([self.sock], [], [], 0.001)
            while True:
                try:
                    packet = self.sock.recv(2048)
                except BlockingIOError:
                    break
                if packet[16:20] == address and packet[22:24] == port and packet[8] != FORGED_TTL:
                    source = (socket.inet_ntoa(packet[12:16]), struct.unpack("!H", packet[20:22])[0])
                    for delay in self.delays:
                        n += 1
                        heapq.heappush(pending, (time.monotonic() + delay, n, source, packet[28:]))
            while pending and pending[0][0] <= time.monotonic():
                _, _, source, payload = heapq.heappop(pending)
                self.forger.send(source, self.destination, payload)
                self.replayed += 1

    def stop(self):
        self.running = False
        self.thread.join()
        return self.replayed


def row_prober_replayed(o):
    """A forger that sees a prober's probes sends each again 1 s, 2.5 s and 5 s later: three
    60-round runs from one port, back to back (so the later ones meet replays of the earlier),
    each get at least 99 % of their 300 echoes."""
    echo = start(["--listen", "127.0.0.132:17132"])
    target = ("127.0.0.132", 17132)
    only_port(45132)
    replayer = Replayer(target, (1.0, 2.5, 5.0))
    got = [probe_replies(o, target, 60) for _ in range(3)]
    replayed = replayer.stop()
    counters = echo.stop()
    print("the prober got %s of 300 echoes; %d replayed; %s" % (got, replayed, counters))
    check(replayed > 1500, "only %d probes were replayed" % replayed)
    for replies in got:
        check(replies >= 297, "the prober got %s of 300 echoes (%s)" % (got, counters))


def row_ipv6_forged_loop(o):
    """IPv6: one forged 8-byte datagram "from" responder B to A gives at most 10 echoes; 50
    forged 60,000-byte ones at most 100; a naive echo peer at most 5 (as for IPv4)."""
    ipv6_addresses("addr add fd00:77::50/64 dev lo", "addr add fd00:77::51/64 dev lo",
                   "addr add fd00:77::52/64 dev lo")
    a = start(["--listen", "[fd00:77::50]:17001", "--max-size", "65507"])
    b = start(["--listen", "[fd00:77::51]:17002", "--max-size", "65507"])
    tap = Tap6(["fd00:77::50", "fd00:77::51"])
    f = Forger()
    f.send(("fd00:77::51", 17002), ("fd00:77::50", 17001), b"loop?!!!")
    time.sleep(1.0)
    for i in range(50):
        f.send(("fd00:77::51", 17002), ("fd00:77::50", 17001), bytes([i]) * 60000)
    time.sleep(1.5)
    seen = tap.stop()
    ca, cb = a.stop(), b.stop()
    small = [s for s in seen if s[2] == 8]
    large = [s for s in seen if s[2] == 60000]
    check(len(small) >= 1, "the forged datagram was never echoed: %s %s" % (ca, cb))
    check(len(small) <= 10, "one forged datagram gave %d echoes" % len(small))
    check(len(large) <= 100, "50 forged large datagrams gave %d echoes" % len(large))
    check(ca["echoed"] + cb["echoed"] == len(seen), (ca, cb, len(seen)))
    check(ca["echo-returned"] + cb["echo-returned"] >= 1, (ca, cb))

    naive = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    naive.bind(("fd00:77::52", 17003))
    naive.settimeout(0.2)
    a = start(["--listen", "[fd00:77::50]:17001"])
    tap = Tap6(["fd00:77::50"])
    f.send(("fd00:77::52", 17003), ("fd00:77::50", 17001), b"ping-pong")
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        try:
            data, source = naive.recvfrom(100)
        except socket.timeout:
            continue
        naive.sendto(data, source)
    seen = tap.stop()
    counters = a.stop()
    check(1 <= len(seen) <= 5, "a naive echo peer and sorvane-echo exchanged %d echoes" % len(seen))
    check(counters["echo-returned"] >= 1, counters)


def row_ipv6_low_and_own_ports(o):
    """IPv6: forged sources on ports 53, 123, 1023 and on the responder's own ports get no
    echo; an ordinary port does."""
    # Every address here is the namespace's own, so that the tap sees echoes to them.
    ipv6_addresses("addr add fd00:77::60/64 dev lo", "addr add fd00:77::61/64 dev lo",
                   "addr add fd00:77::62/64 dev lo")
    echo = start(["--listen", "[fd00:77::60]:17060", "--listen", "[fd00:77::61]:7007"])
    tap = Tap6(["fd00:77::60", "fd00:77::61"])
    f = Forger()
    low, own = (53, 123, 1023), (17060, 7007)
    for port in low + own:
        f.send(("fd00:77::62", port), ("fd00:77::60", 17060), b"service?")
        f.send(("fd00:77::62", port), ("fd00:77::61", 7007), b"service?")
    f.send(("fd00:77::62", 40000), ("fd00:77::60", 17060), b"ordinary")
    time.sleep(0.3)
    seen = tap.stop()
    counters = echo.stop()
    check(seen == [("fd00:77::62", 40000, 8)], "echoes: %s" % seen)
    check(counters["low-port"] == 2 * len(low) and counters["own-port"] == 2 * len(own), counters)


def row_ipv6_non_unicast_sources(o):
    """IPv6: forged sources that are multicast, unspecified, IPv4-mapped (on an IPv6-only
    socket), NAT64 or 6to4 forms of a broadcast or multicast IPv4 address, or the responder's
    own address: no echo; each that reaches it is counted."""
    ipv6_addresses("addr add fd00:77::90/64 dev lo", "addr add fd00:77::91/64 dev lo")
    echo = start(["--listen", "[fd00:77::90]:17090"])
    tap = Tap6(["fd00:77::90"])
    f = Forger()
    # The system drops some of these itself (multicast sources, and mapped ones on some
    # kernels); the translated forms it cannot know.
    system_may_drop = ["ff02::1", "ff0e::1", "::", "::ffff:127.0.0.91", "::ffff:255.255.255.255"]
    translated = ["64:ff9b::255.255.255.255", "64:ff9b::224.0.0.1", "2002:e000:1::1"]
    for source in system_may_drop + translated:
        f.send((source, 40000), ("fd00:77::90", 17090), b"bounce?!")
    f.send(("fd00:77::90", 40000), ("fd00:77::90", 17090), b"myself?!")
    f.send(("fd00:77::91", 40000), ("fd00:77::90", 17090), b"ordinary")
    time.sleep(0.3)
    seen = tap.stop()
    counters = echo.stop()
    check(seen == [("fd00:77::91", 40000, 8)], "echoes: %s" % seen)
    check(counters["own-address"] == 1 and counters["not-unicast-source"] >= len(translated),
          counters)
    check(counters["not-unicast-source"] + counters["own-address"] == counters["received"] - 1,
          counters)


def row_ipv6_forged_loop_altering(o):
    """IPv6, with the defaults: a timestamping reflector 10 ms away set talking by one forged
    datagram gets 16 echoes (the foreign limit) and none after; reflectors that keep a forged
    probe's shape and add one to its stamp, or write random stamps, are ended by the stamp
    check (at most 2 s of round trips, and 2 echoes)."""
    ipv6_addresses("addr add fd00:77::59/64 dev lo", "addr add fd00:77::57/64 dev lo")
    echo = start(["--listen", "[fd00:77::59]:17010"])
    peers = {17011: DelayedEcho("fd00:77::57", 17011, 0.01, True),
             17031: DelayedEcho("fd00:77::57", 17031, 0.01, "increment"),
             17033: DelayedEcho("fd00:77::57", 17033, 0.01, "random")}
    tap = Tap6(["fd00:77::59"])
    f = Forger()
    f.send(("fd00:77::57", 17011), ("fd00:77::59", 17010), b"stamp me please!")
    for port in (17031, 17033):
        f.send(("fd00:77::57", port), ("fd00:77::59", 17010), probe(0x5EED0000 + port))
    time.sleep(3.5)
    early = list(tap.seen)
    time.sleep(1.5)
    seen = tap.stop()
    for peer in peers.values():
        peer.stop()
    counters = echo.stop()
    got = {port: echoes_to(early, port) for port in peers}
    print("echoes by 3.5 s: %s; by 5 s: %d in all" % (got, len(seen)))
    check(got[17011] == 16, "the timestamping reflector got %d echoes (%s)" % (got[17011], counters))
    check(20 <= got[17031] <= 2.0 / 0.01 + 2, "the adding reflector got %d echoes (%s)"
          % (got[17031], counters))
    check(got[17033] == 2, "the random reflector got %d echoes (%s)" % (got[17033], counters))
    check(len(seen) == len(early), "the loops went on: %d echoes at 3.5 s, %d at 5 s"
          % (len(early), len(seen)))
    check(counters["foreign-limit"] >= 1 and counters["stamp-drift"] == 2, counters)


def prefix_flood(extra_args):
    """5,000 forged 1,472-byte datagrams/s for 2 s from 1,000 addresses of one /64 (a port
    each): the bytes that came back to that /64, the time and the counters."""
    echo = start(["--listen", "[fd00:77::85]:17085"] + extra_args)
    tap = Tap6(["fd00:77::85"], 17085)
    rng = random.Random(64)
    sources = [("fd00:99::%x:%x:%x:%x" % tuple(rng.randrange(1, 0x10000) for _ in range(4)),
                40000 + i % 20000) for i in range(1000)]
    _, elapsed = flood(sources, ("fd00:77::85", 17085), 5000, 2.0, b"v" * 1472)
    seen = tap.stop()
    counters = echo.stop()
    got = sum(s[2] + 48 for s in seen if s[0].startswith("fd00:99:"))
    return got, elapsed, counters


def row_ipv6_prefix_victim(o):
    """IPv6: one victim /64 named from 1,000 of its addresses (5,000 forged 1,472-byte
    datagrams/s for 2 s) is sent at most one address's bytes (4 x 262,144 a second);
    --ipv6-prefix 128 counts each address apart, and the same flood then gets far more."""
    # The whole victim /64 is local (as a host's own prefix would be for it), so the tap sees
    # the echoes to it.
    ipv6_addresses("addr add fd00:77::85/64 dev lo", "route add local fd00:99::/64 dev lo")
    got, elapsed, counters = prefix_flood([])
    budget = 4 * 262144 * (elapsed + 0.3) + 4 * 262144 / 10 + 1600
    check(got <= budget, "the victim /64 was sent %d bytes in %.1f s (budget %d)"
          % (got, elapsed, budget))
    check(counters["address-bytes"] > 0 and got >= 4 * 262144, (got, counters))
    by_address, _, counters = prefix_flood(["--ipv6-prefix", "128"])
    check(by_address > 2 * budget, "with --ipv6-prefix 128 the /64 got %d bytes, with /64 %d (%s)"
          % (by_address, got, counters))


def row_ipv6_wildcard(o):
    """IPv6: a [::] listener answers each address, link-local ones too, from that address; a
    [fe80::77%sva] listener (a scope by name) answers on its link; datagrams to multicast
    groups (ff02::1, and one another socket joined) are not answered, and counted; an IPv4
    datagram to its port never reaches it (IPv6 only) but the 0.0.0.0 listener on the same
    port, which answers it."""
    ipv6_addresses("addr add fd00:77::1/64 dev lo", "addr add fd00:77::2/64 dev lo",
                   "addr add fd00:77::3/64 dev lo", "addr add fd00:78::1/64 dev sva nodad",
                   "addr add fe80::77/64 dev sva nodad", "addr add fe80::78/64 dev sva nodad")
    echo = start(["--listen", "[::]:17095", "--listen", "[fe80::77%sva]:17098",
                  "--listen", "0.0.0.0:17095"])
    check(echo.endpoints[1][0].startswith("fe80::77%"), echo.endpoints)
    link = socket.if_nametoindex("sva")
    member = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    member.bind(("::", 17096))
    member.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                      socket.inet_pton(socket.AF_INET6, "ff05::77") + struct.pack("@I", link))
    c = client("fd00:77::3")
    local = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    local.bind(("fe80::78", 0, 0, link))
    answers = []
    try:
        for sender, address, port in ((c, "fd00:77::1", 17095), (c, "fd00:77::2", 17095),
                                      (c, "::1", 17095), (local, "fe80::77", 17095),
                                      (local, "fe80::77", 17098)):
            sender.sendto(b"just you", (address, port, 0, link if address[:4] == "fe80" else 0))
            sender.settimeout(2)
            try:
                data, source = sender.recvfrom(100)
            except socket.timeout:
                data, source = None, None
            answers.append(((address, port), data, source and source[:2]))
        group = client("fd00:78::1")
        group.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, link)
        for address in ("ff02::1", "ff05::77"):
            group.sendto(b"everyone", (address, 17095, 0, link))
        check(expect_silence(group, 0.3) is None, "a multicast datagram was answered")
        ipv4 = client("127.0.0.3")
        ipv4.sendto(b"dual?", ("127.0.0.1", 17095))
        ipv4.settimeout(2)
        check(ipv4.recvfrom(100) == (b"dual?", ("127.0.0.1", 17095)), "no IPv4 echo")
    finally:
        counters = echo.stop()
    # Each family on its own listener: the IPv4 datagram reached 0.0.0.0 only.
    check(any(re.search(r": exit: 0\.0\.0\.0:17095: received 1 ", l) for l in echo.output) and
          any(re.search(r": exit: \[::\]:17095: received \d+ ", l) for l in echo.output),
          echo.output)
    for target, data, source in answers:
        check(data == b"just you" and source == target,
              "to [%s]:%d: %r from %s (%s)" % (target[0], target[1], data, source, counters))
    # (A multicast datagram may also come back through the veth's peer.)
    check(counters["echoed"] == 6 and counters["not-unicast-destination"] >= 2 and
          counters["received"] == 6 + counters["not-unicast-destination"], counters)


ROWS = {name[4:]: fn for name, fn in globals().items() if name.startswith("row_")}
OPTIONS = None


def enter_namespace(argv):
    """Re-runs this script in a new network namespace with the loopback up."""
    script = ("ip link set lo up && ip link set lo multicast on && "
              "ip route add 224.0.0.0/4 dev lo && "
              "ip link add sva type veth peer name svb && "
              "ip addr add 10.77.0.1/24 brd + dev sva && ip link set sva up && "
              "ip link set svb up && ip route add default dev sva && "
              # No broadcast address configured: the subnet's top is one all the same.
              "ip link add svc type veth peer name svd && ip addr add 10.78.0.1/24 dev svc && "
              "ip link set svc up && ip link set svd up && exec \"$@\"")
    command = ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable] + argv
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIPPED: cannot make a network namespace here: %s" % probe.stderr.strip())
        return SKIP
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(command, env=env).returncode


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--echo", required=True)
    parser.add_argument("--probe", default="")
    parser.add_argument("--rounds", type=int, default=0, help="prober_jittery_path: its rounds")
    parser.add_argument("row", choices=sorted(ROWS))
    o = parser.parse_args()
    if os.environ.get(INSIDE) != "1":
        return enter_namespace([os.path.abspath(__file__)] + sys.argv[1:])
    o.runner = ""
    OPTIONS = o
    try:
        ROWS[o.row](o)
    except Failure as f:
        print("FAILED: %s" % f)
        return 1
    print("passed: %s" % " ".join(ROWS[o.row].__doc__.split()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
