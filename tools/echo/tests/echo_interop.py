#!/usr/bin/env python3
"""Interop checks for sorvane-echo and sorvane-probe, run by ctest.

Each case starts its own responders and stops them by pid. Exit status 0 is
a pass, 1 a failure and 77 a skip (with the reason on stdout).

    echo_interop.py --echo PATH [--runner WINE] [--listen-net 127.0.71]
                    [--client-net 127.0.72] [--probe PATH] [--probe-runner WINE]
                    [--inetd-address 127.0.0.9] [--library PATH] CASE
"""
import argparse
import ctypes
import os
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
LISTENING = re.compile(r"listening on (?:\[([0-9a-f:.%]+)\]|([\d.]+)):(\d+)")
COUNTER = re.compile(r"([a-z-]+) (\d+)")
# Every counter, in the order --all-counters prints them.
ALL_COUNTERS = ("received received-bytes echoed echoed-bytes duplicated too-large "
                "not-unicast-destination not-unicast-source own-address low-port own-port "
                "not-allowed echo-returned exchange-limit source-rate source-bytes address-bytes "
                "total-rate total-bytes impairment-loss queue-full truncated receive-errors "
                "send-errors queued-at-exit foreign-limit stamp-drift").split()


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Echo:
    """One sorvane-echo process; reads its listening lines and exit counters."""

    def __init__(self, args, options):
        command = ([options.runner] if options.runner else []) + [options.echo] + args
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        self.endpoints = []
        expected = max(1, args.count("--listen"))
        deadline = time.monotonic() + 30
        while len(self.endpoints) < expected:
            line = self._next_line(deadline - time.monotonic())
            check(line is not None, "sorvane-echo did not start: %r" % self.output)
            match = LISTENING.search(line)
            if match:
                self.endpoints.append((match.group(1) or match.group(2), int(match.group(3))))

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line.rstrip("\r\n"))
            self.lines.put(line)
        self.lines.put(None)

    def _next_line(self, timeout):
        try:
            return self.lines.get(timeout=max(timeout, 0.01))
        except queue.Empty:
            return None

    def stop(self):
        """Ctrl-C (a console event under Wine); returns the exit counters."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("sorvane-echo did not stop on SIGINT")
        time.sleep(0.05)
        return totals(self.output, "exit")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Counters(dict):
    """Counters by name; one the line leaves out (it names only those not zero) is 0."""

    def __missing__(self, name):
        return 0


def totals(output, when):
    """The counters of the last "when: total:" line."""
    lines = [l for l in output if (": %s: total: " % when) in l]
    check(lines, "no %s counters in %r" % (when, output))
    # A counter not named is zero (the line names only those that are not).
    return Counters((k, int(v)) for k, v in COUNTER.findall(lines[-1].split(": total: ")[1]))


def client(address, port=0):
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((address, port))
    return s


def exchange(sock, target, payload, timeout=2.0):
    sock.settimeout(timeout)
    sock.sendto(payload, target)
    try:
        return sock.recvfrom(70000)
    except socket.timeout:
        return None, None


def expect_silence(sock, seconds):
    sock.settimeout(seconds)
    try:
        data, source = sock.recvfrom(70000)
        return data, source
    except socket.timeout:
        return None


# ---------------------------------------------------------------- cases

def case_sizes(o):
    """Every size from 0 to 1472 bytes, then every 257th up to 65507, comes back unchanged."""
    sizes = list(range(0, 1473)) + list(range(1473, 65507, 257)) + [65507]
    # Limits off, the foreign limit too: these are not sorvane probes.
    echo = Echo(["--listen", o.listen_net + ".1:0", "--max-size", "65507", "--rate-limit", "0",
                 "--byte-limit", "0", "--total-rate", "0",
                 "--total-bytes", "0", "--foreign-limit", "0"], o)
    try:
        target = echo.endpoints[0]
        c = client(o.client_net + ".1")
        rng = random.Random(6214)
        for size in sizes:
            payload = rng.randbytes(size)
            data, source = exchange(c, target, payload)
            check(data is not None, "no echo of a %d-byte datagram" % size)
            check(data == payload, "a %d-byte datagram came back altered (%d bytes)"
                  % (size, len(data)))
            check(source == target, "reply from %s, probed %s" % (source, target))
    finally:
        counters = echo.stop()
    check(counters["received"] == len(sizes) and counters["echoed"] == len(sizes), counters)


def case_loop_ports(o):
    """Datagrams from service ports below 1024 and from the responder's own ports are dropped."""
    echo = Echo(["--listen", o.listen_net + ".2:0", "--listen", o.listen_net + ".15:0"], o)
    low_ports = (7, 9, 13, 17, 19, 37, 53, 123, 1023, 1900, 5353)
    try:
        target = echo.endpoints[0]
        own_ports = [port for _, port in echo.endpoints]
        if o.listen_net == "127.0.0":
            # Wine binds every loopback address as the wildcard, so a client
            # cannot take a port a listener holds (the Linux attack tests can).
            own_ports = []
        for port in low_ports + tuple(own_ports):
            c = client(o.client_net + ".2", port)
            c.sendto(b"loop?", target)
            check(expect_silence(c, 0.3) is None, "answered source port %d" % port)
            c.close()
        c = client(o.client_net + ".2")
        data, _ = exchange(c, target, b"fine")
        check(data == b"fine", "an ordinary source port was not answered")
    finally:
        counters = echo.stop()
    check(counters["low-port"] == len(low_ports), counters)
    check(counters["own-port"] == len(own_ports), counters)
    check(counters["echoed"] == 1, counters)


def case_allow(o):
    """--allow answers only the listed blocks."""
    allowed, refused = o.client_net + ".3", o.client_net + ".4"
    echo = Echo(["--listen", o.listen_net + ".3:0", "--allow", allowed + "/32",
                 "--allow", "192.0.2.0/24"], o)
    try:
        target = echo.endpoints[0]
        data, _ = exchange(client(allowed), target, b"me")
        check(data == b"me", "an allowed source was not answered")
        c = client(refused)
        c.sendto(b"me too", target)
        check(expect_silence(c, 0.3) is None, "a source outside --allow was answered")
    finally:
        counters = echo.stop()
    check(counters["not-allowed"] == 1 and counters["echoed"] == 1, counters)


def case_rate_limit(o):
    """A flood from one source is cut to the rate; another source is still answered in full."""
    rate, burst = 50, 10
    # The rate alone: the foreign limit would stop a flood of other datagrams than
    # probes long before it.
    echo = Echo(["--listen", o.listen_net + ".4:0", "--rate-limit", str(rate),
                 "--rate-burst", str(burst), "--foreign-limit", "0"], o)
    try:
        target = echo.endpoints[0]
        flooder = client(o.client_net + ".5")
        other = client(o.client_net + ".6")
        start = time.monotonic()
        for i in range(1000):
            flooder.sendto(b"flood %d" % i, target)
        # The other source, while the flooder's bucket is empty.
        answered = 0
        for i in range(5):
            data, _ = exchange(other, target, b"other %d" % i)
            answered += data == b"other %d" % i
        flooded = 0
        flooder.settimeout(0.5)
        try:
            while True:
                flooder.recvfrom(100)
                flooded += 1
        except socket.timeout:
            pass
        elapsed = time.monotonic() - start
    finally:
        counters = echo.stop()
    check(answered == 5, "the second source got %d of 5 echoes" % answered)
    ceiling = burst + rate * elapsed + 2
    check(burst <= flooded <= ceiling,
          "the flooder got %d echoes in %.2f s (allowed %d..%.0f)" % (flooded, elapsed, burst, ceiling))
    check(counters["source-rate"] >= 1000 - ceiling, counters)


def rtts(sock, target, count, spacing=0.0):
    values = []
    for i in range(count):
        payload = b"t%d" % i
        start = time.monotonic()
        data, _ = exchange(sock, target, payload)
        check(data == payload, "no echo %d" % i)
        values.append((time.monotonic() - start) * 1000)
        time.sleep(spacing)
    return values


def case_delay(o):
    """delay=30 holds every echo at least 30 ms; delay=20,jitter=10 at least 10 ms; others prompt."""
    echo = Echo(["--listen", o.listen_net + ".5:0,delay=30", "--listen",
                 o.listen_net + ".6:0,delay=20,jitter=10", "--listen", o.listen_net + ".7:0",
                 "--foreign-limit", "0"], o)
    try:
        c = client(o.client_net + ".7")
        steady = rtts(c, echo.endpoints[0], 10)
        jittery = rtts(c, echo.endpoints[1], 20)
        prompt = rtts(c, echo.endpoints[2], 10)
    finally:
        echo.stop()
    check(min(steady) >= 30, "a 30 ms listener answered in %.2f ms" % min(steady))
    check(min(jittery) >= 10, "a 20±10 ms listener answered in %.2f ms" % min(jittery))
    check(max(jittery) - min(jittery) > 3, "no jitter seen: %s" % jittery)
    # Another listener's delay leaking to this one would hold every echo at
    # least 10 ms; a loaded machine under Wine holds some for 15 to 20 ms too.
    check(min(prompt) < 10 and sorted(prompt)[5] < 30,
          "an unimpaired listener is slow: %s" % prompt)


def case_listen_alias(o):
    """A listener on 127.0.62.30 says the address it really listens on: its echoes come from
    that address, or it says it got the wildcard instead (Wine) and why."""
    echo = Echo(["--listen", "127.0.62.30:0"], o)
    try:
        address, port = echo.endpoints[0]
        c = client(o.client_net + ".30")
        data, source = exchange(c, ("127.0.62.30", port), b"where are you")
    finally:
        echo.stop()
    check(data == b"where are you", "no echo from the alias listener: %r" % echo.output)
    if address == "0.0.0.0":
        check(any("127.0.62.30" in l and "wildcard" in l for l in echo.output), echo.output)
        check(source[0] != "127.0.62.30", "said wildcard but echoed from the alias: %s" % (source,))
    else:
        check(address == "127.0.62.30" and source == ("127.0.62.30", port),
              "listening on %s:%d, echoed from %s" % (address, port, source))


def case_ipv6(o):
    """IPv6 on ::1: a [::1] and a [::] listener beside an IPv4 one answer from the address
    probed, unchanged, each size; [::] takes no IPv4 (IPV6_V6ONLY); service ports are refused;
    --allow takes IPv6 blocks; the counter lines name the listeners in brackets."""
    echo = Echo(["--listen", "[::1]:0", "--listen", "[::]:0", "--listen", o.listen_net + ".40:0",
                 "--max-size", "65507", "--byte-limit", "0", "--foreign-limit", "0"], o)
    try:
        (loopback, loopback_port), (any_address, any_port), ipv4 = echo.endpoints
        check((loopback, any_address) == ("::1", "::"), echo.endpoints)
        c = client("::1")
        rng = random.Random(6214)
        sizes = (0, 1, 8, 1472, 65507)
        for target in (("::1", loopback_port), ("::1", any_port)):
            for size in sizes:
                payload = rng.randbytes(size)
                data, source = exchange(c, target, payload)
                check(data == payload, "%d bytes to [%s]:%d came back as %r"
                      % (size, target[0], target[1], None if data is None else len(data)))
                check(source[:2] == target, "reply from %s, probed %s" % (source, target))
        data, _ = exchange(client(o.client_net + ".40"), ipv4, b"four")
        check(data == b"four", "the IPv4 listener beside them did not answer")
        # IPv6 only: an IPv4 datagram to the [::] listener's port finds nobody.
        stray = client("127.0.0.1")
        stray.sendto(b"dual?", ("127.0.0.1", any_port))
        check(expect_silence(stray, 0.3) is None, "[::] answered IPv4")
        for port in (53, 1023, 5353):
            low = client("::1", port)
            low.sendto(b"loop?", ("::1", loopback_port))
            check(expect_silence(low, 0.3) is None, "answered [::1]:%d" % port)
            low.close()
    finally:
        counters = echo.stop()
    check(counters["echoed"] == 2 * len(sizes) + 1, counters)
    check(counters["low-port"] == 3, counters)
    check(any(re.search(r": exit: \[::1\]:%d: received %d " % (loopback_port, len(sizes) + 3), l)
              for l in echo.output), echo.output)

    allowed = Echo(["--listen", "[::1]:0", "--allow", "::1", "--allow", "10.0.0.0/8"], o)
    refused = Echo(["--listen", "[::1]:0", "--allow", "2001:db8::/32"], o)
    try:
        data, _ = exchange(client("::1"), allowed.endpoints[0], b"me")
        check(data == b"me", "--allow ::1 did not answer ::1")
        c = client("::1")
        c.sendto(b"me too", refused.endpoints[0])
        check(expect_silence(c, 0.3) is None, "--allow 2001:db8::/32 answered ::1")
    finally:
        counters_allowed, counters_refused = allowed.stop(), refused.stop()
    check(counters_allowed["echoed"] == 1, counters_allowed)
    check(counters_refused["not-allowed"] == 1 and counters_refused["echoed"] == 0,
          counters_refused)

    if o.runner:
        return  # the Windows program has no metrics endpoint
    # The metrics endpoint on IPv6 too, its listener label in brackets.
    port = free_tcp_port("::1")
    echo = Echo(["--listen", "[::1]:0", "--metrics", "[::1]:%d" % port], o)
    try:
        deadline = time.monotonic() + 10
        while not any("metrics on http://[::1]:%d/metrics" % port in l for l in echo.output):
            check(time.monotonic() < deadline, "no metrics line: %r" % echo.output)
            time.sleep(0.05)
        exchange(client("::1"), echo.endpoints[0], b"count me")
        time.sleep(0.3)  # the counters are published every 0.1 s
        status, text = http(("::1", port), b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    finally:
        echo.stop()
    label = 'listener="[::1]:%d"' % echo.endpoints[0][1]
    check(status == 200 and "sorvane_echo_echoed_total{%s} 1" % label in text, text[:600])


def case_loss_duplicate(o):
    """loss=100 answers nothing; duplicate=100 answers every datagram twice."""
    echo = Echo(["--listen", o.listen_net + ".8:0,loss=100", "--listen",
                 o.listen_net + ".9:0,duplicate=100,delay=5"], o)
    try:
        lossy, doubled = echo.endpoints
        c = client(o.client_net + ".8")
        for i in range(5):
            c.sendto(b"lost", lossy)
        check(expect_silence(c, 0.3) is None, "loss=100 echoed")
        for i in range(5):
            c.sendto(b"d%d" % i, doubled)
        got = []
        c.settimeout(0.5)
        try:
            while True:
                got.append(c.recvfrom(100)[0])
        except socket.timeout:
            pass
    finally:
        counters = echo.stop()
    check(sorted(got) == sorted([b"d%d" % i for i in range(5)] * 2), got)
    check(counters["impairment-loss"] == 5 and counters["duplicated"] == 5, counters)
    check(counters["echoed"] == 10, counters)


def case_queued_at_exit(o):
    """Delayed echoes still waiting at the stop are counted as queued-at-exit, not as echoed."""
    echo = Echo(["--listen", o.listen_net + ".16:0,delay=10000"], o)
    try:
        c = client(o.client_net + ".16")
        for i in range(3):
            c.sendto(b"later %d" % i, echo.endpoints[0])
        time.sleep(0.5)
    finally:
        counters = echo.stop()
    check(counters["received"] == 3 and counters["queued-at-exit"] == 3, counters)
    check(counters["echoed"] == 0, counters)


def case_stop_many_listeners(o):
    """1,500 listeners whose output nobody reads (their start lines and exit report are more
    than a pipe holds) serve, and stop within seconds of SIGTERM, leaving whole lines; 1,000
    whose output is read print every exit line."""
    listeners, first_port = 1500, 20000
    args = [o.echo]
    for port in range(first_port, first_port + listeners):
        args += ["--listen", "%s.32:%d" % (o.listen_net, port)]
    # Its standard error is kept, so that a start that fails says why.
    errors = tempfile.TemporaryFile()
    unread = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=errors)
    try:
        # Serving, though nobody has read a line: the last listener answers a probe.
        c = client(o.client_net + ".32")
        target = (o.listen_net + ".32", first_port + listeners - 1)
        deadline, reply = time.monotonic() + 10, None
        while reply is None and time.monotonic() < deadline and unread.poll() is None:
            reply, _ = exchange(c, target, struct.pack("<II", 6214, 1), timeout=0.5)
        if reply is None:
            errors.seek(0)
            raise Failure("no echo from the last listener with stdout unread (exit status %s): %r"
                          % (unread.poll(), errors.read()[-400:]))
        stop_at = time.monotonic()
        unread.send_signal(signal.SIGTERM)
        try:
            status = unread.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failure("not stopped 15 s after SIGTERM with its output unread")
        took = time.monotonic() - stop_at
        left = unread.stdout.read()
    finally:
        if unread.poll() is None:
            unread.kill()
            unread.wait()
    check(status == 0 and took < 10, "exit status %s after %.1f s" % (status, took))
    check(left.startswith(b"sorvane-echo: listening on ") and left.endswith(b"\n"),
          "the output written is not whole lines: %r ... %r" % (left[:100], left[-200:]))

    listeners = 1000
    echo = Echo(["--listen", o.listen_net + ".31:0"] * listeners, o)
    stop_at = time.monotonic()
    counters = echo.stop()
    took = time.monotonic() - stop_at
    exits = [l for l in echo.output if ": exit: " in l]
    check(len(exits) == listeners + 1, "%d exit lines of %d" % (len(exits), listeners + 1))
    check(counters["received"] == 0 and took < 10, (counters, took))


def case_stats_interval(o):
    """--stats-interval prints the counters while running, not only on exit."""
    echo = Echo(["--listen", o.listen_net + ".10:0", "--stats-interval", "0.2"], o)
    try:
        exchange(client(o.client_net + ".9"), echo.endpoints[0], b"count me")
        time.sleep(0.7)
    finally:
        echo.stop()
    stats = [l for l in echo.output if ": stats: total: " in l]
    check(len(stats) >= 2, "expected periodic counters: %r" % echo.output)
    last = totals(echo.output, "stats")
    check(last["received"] == 1 and last["echoed"] == 1, stats[-1])
    check(any(": stats: %s:%d: " % echo.endpoints[0] in l for l in echo.output),
          "no per-listener counters: %r" % echo.output)


def case_sockperf(o):
    """sockperf's load is echoed in full (no drop, no error)."""
    if shutil.which("sockperf") is None:
        raise Skip("sockperf is not installed")
    # Budgets off: 2000 messages a second stay below the byte budget on
    # average, but a sender that loses the CPU catches up in bursts larger
    # than a tenth of a second's worth (the budget's own tests cover that).
    # sockperf's messages are not sorvane probes: the foreign limit off too.
    echo = Echo(["--listen", o.listen_net + ".11:0", "--rate-limit", "0", "--byte-limit", "0",
                 "--foreign-limit", "0"], o)
    try:
        address, port = echo.endpoints[0]
        run = subprocess.run(["sockperf", "throughput", "-i", address, "-p", str(port),
                              "--time", "2", "--mps", "2000", "-m", "64"],
                             capture_output=True, text=True, timeout=30)
        time.sleep(0.3)
    finally:
        counters = echo.stop()
    check(run.returncode == 0, run.stdout + run.stderr)
    sent = re.search(r"Total of (\d+) messages sent", run.stdout + run.stderr)
    check(sent, run.stdout + run.stderr)
    sent = int(sent.group(1))
    check(sent >= 1000, "sockperf sent only %d" % sent)
    check(counters["received"] >= sent, (sent, counters))
    check(counters["echoed"] == counters["received"], counters)


COMMAND_LINES = [
    # (arguments, exit status, what the one line of stderr says)
    (["--bogus"], 2, "--bogus"),
    (["--listen"], 2, "--listen"),
    (["--rate-limit", "nan"], 2, "--rate-limit"),
    (["--rate-limit", "inf"], 2, "--rate-limit"),
    (["--total-rate", "1e400"], 2, "--total-rate"),
    (["--byte-limit", "0.00000000000000000000000001"], 2, "--byte-limit"),
    (["--max-size", "65508"], 2, "--max-size"),
    (["--min-source-port", "0"], 2, "--min-source-port"),
    (["--seed", "99999999999999999999"], 2, "--seed"),
    (["--listen", "127.0.0.1:65536"], 2, "--listen"),
    (["--stats-interval", "-1"], 2, "--stats-interval"),
    (["--allow", "010.0.0.0/8"], 2, "octal"),
    (["--listen", "127.0.0.010:7007"], 2, "octal"),
]


def case_command_line(o):
    """--version; every bad command line exits 2 with one line starting sorvane-echo:."""
    runner = [o.runner] if o.runner else []
    run = subprocess.run(runner + [o.echo, "--version"], capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0 and re.match(r"sorvane-echo \d+\.\d+\.\d+", run.stdout),
          "--version: %d %r %r" % (run.returncode, run.stdout, run.stderr))
    for args, status, mention in COMMAND_LINES:
        run = subprocess.run(runner + [o.echo] + args, capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
        lines = [l for l in run.stderr.replace("\r\n", "\n").splitlines()
                 if not l.startswith("wine") and ":fixme:" not in l and ":err:" not in l]
        check(run.returncode == status, "%s: exit %d, expected %d (%r)"
              % (args, run.returncode, status, run.stderr))
        check(len(lines) == 1 and lines[0].startswith("sorvane-echo: ") and mention in lines[0],
              "%s: stderr %r" % (args, run.stderr))
        check(run.stdout == "", "%s: stdout %r" % (args, run.stdout))


def case_user(o):
    """--user switches to the user and its group after binding and drops every capability;
    a user it cannot switch to ends it before anything is served (exit 1)."""
    runner = [o.runner] if o.runner else []
    run = subprocess.run(runner + [o.echo, "--listen", o.listen_net + ".20:0", "--user",
                                   "no-such-user-here"],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    check(run.returncode == 1, "exit %d: %r" % (run.returncode, run.stderr))
    check("listening on" not in run.stdout and "not serving" in run.stderr,
          (run.stdout, run.stderr))
    if o.runner:
        return  # Windows: --user always fails closed, as above
    if os.geteuid() != 0:
        raise Skip("switching user needs root")
    import pwd
    nobody = pwd.getpwnam("nobody")
    echo = Echo(["--listen", o.listen_net + ".20:0", "--user", "nobody"], o)
    try:
        with open("/proc/%d/status" % echo.process.pid) as f:
            status = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
        data, _ = exchange(client(o.client_net + ".20"), echo.endpoints[0], b"still here")
    finally:
        echo.stop()
    check(status["Uid"].split() == [str(nobody.pw_uid)] * 4, status["Uid"])
    check(status["Gid"].split() == [str(nobody.pw_gid)] * 4, status["Gid"])
    check(status["Groups"].split() in ([], [str(nobody.pw_gid)]), status["Groups"])
    check(int(status["CapEff"], 16) == 0 and int(status["CapPrm"], 16) == 0,
          (status["CapEff"], status["CapPrm"]))
    check(data == b"still here", "no echo after the switch")


class Inetd:
    """inetutils-inetd's built-in UDP echo on ADDRESS:7, in the foreground."""

    def __init__(self, address):
        binary = "/usr/sbin/inetutils-inetd"
        if not os.path.exists(binary):
            raise Skip("inetutils-inetd is not installed")
        self.dir = tempfile.TemporaryDirectory()
        conf = os.path.join(self.dir.name, "inetd.conf")
        with open(conf, "w") as f:
            f.write("%s:echo dgram udp wait root internal\n" % address)
        self.process = subprocess.Popen(
            [binary, "-d", "--pidfile=" + os.path.join(self.dir.name, "inetd.pid"), conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.address = address
        c = client("127.0.0.1")
        for _ in range(50):
            data, _ = exchange(c, (address, 7), b"up?", 0.1)
            if data == b"up?":
                return
        self.stop()
        raise Failure("inetd's echo on %s:7 did not answer" % address)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.dir.cleanup()


def need_probe(o):
    # A path that was given but leads nowhere is a broken build or test line,
    # not a reason to skip.
    if not o.probe:
        raise Skip("no sorvane-probe given")
    if not os.path.exists(o.probe):
        raise Failure("sorvane-probe not found at %r" % o.probe)


def run_probe(o, targets, rounds=3):
    need_probe(o)
    command = ([o.probe_runner] if o.probe_runner else []) + [
        o.probe, "--rounds", str(rounds), "--format", "csv", "--no-progress"] + targets
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0, "sorvane-probe failed (%d): %s%s"
          % (run.returncode, run.stdout, run.stderr))
    return run.stdout.replace("\r\n", "\n")


def csv_rows(text):
    lines = [l for l in text.splitlines() if l.strip()]
    header = lines[0].split(",")
    return [dict(zip(header, l.split(","))) for l in lines[1:]]


def answered(row):
    replies = row.get("replies")
    if replies is not None:
        return int(replies) > 0
    return row.get("status") in ("0", "ok", "OK")


def case_probe_inetd(o):
    """sorvane-probe measures inetd's standard UDP echo service."""
    need_probe(o)
    inetd = Inetd(o.inetd_address)
    try:
        rows = csv_rows(run_probe(o, [o.inetd_address + ":7"]))
    finally:
        inetd.stop()
    check(len(rows) == 1, rows)
    check(rows[0]["replies"] == rows[0]["expected_replies"] == "15",
          "inetd's echo: %s" % rows)


def case_probe_echo(o):
    """sorvane-probe ranks a prompt sorvane-echo above a delayed and a silent one."""
    need_probe(o)
    if o.listen_net == "127.0.0":
        # Under Wine every listener is the wildcard and answers from 127.0.0.1,
        # which the library credits to one target only: one prompt listener.
        # The probe sends from 127.0.0.1, which a listener on 127.0.0.1 takes
        # for its own address; a wildcard listener on Windows cannot tell.
        listens = ["0.0.0.0:0"]
    else:
        listens = [o.listen_net + ".12:0", o.listen_net + ".13:0,delay=15",
                   o.listen_net + ".14:0,loss=100"]
    args = []
    for listen in listens:
        args += ["--listen", listen]
    echo = Echo(args, o)
    try:
        # Shuffled, so the ranking is the probe's own.
        targets = [("127.0.0.1" if a == "0.0.0.0" else a, p) for a, p in echo.endpoints]
        out = run_probe(o, ["%s:%d" % e for e in reversed(targets)])
    finally:
        counters = echo.stop()
    rows = csv_rows(out)
    check(len(rows) == len(listens), out)
    order = [(r["host"], int(r["port"])) for r in rows]
    check(order == targets, "ranking %s, expected %s" % (order, targets))
    check(answered(rows[0]), out)
    if len(rows) == 3:
        check(answered(rows[1]) and not answered(rows[2]), out)
    check(counters["echoed"] >= 15, counters)


class Target(ctypes.Structure):
    pass


Target._fields_ = [("id", ctypes.c_uint32), ("status", ctypes.c_int32),
                   ("address", ctypes.c_uint32), ("host", ctypes.c_char * 16),
                   ("port", ctypes.c_uint16), ("next", ctypes.POINTER(Target))]


class TargetResult(ctypes.Structure):
    pass


TargetResult._fields_ = [("target", ctypes.POINTER(Target)), ("replies", ctypes.c_int32),
                         ("mean_ms", ctypes.c_double), ("rms_ms", ctypes.c_double),
                         ("stddev_ms", ctypes.c_double), ("loss_percent", ctypes.c_double),
                         ("score", ctypes.c_double), ("next", ctypes.POINTER(TargetResult))]


class ProbeResult(ctypes.Structure):
    _fields_ = [("targets", ctypes.POINTER(Target)), ("status", ctypes.c_int32),
                ("expected_replies", ctypes.c_int32), ("mean_ms", ctypes.c_double),
                ("rms_ms", ctypes.c_double), ("stddev_ms", ctypes.c_double),
                ("loss_percent", ctypes.c_double), ("score", ctypes.c_double),
                ("results", ctypes.POINTER(TargetResult))]


def case_library_inetd(o):
    """The library itself, loaded by a foreign host, gets every echo from inetd."""
    if not o.library:
        raise Skip("no native library given")
    if not os.path.exists(o.library):
        raise Failure("library not found at %r" % o.library)
    lib = ctypes.CDLL(o.library)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    lib.sorvane.restype = ctypes.POINTER(ProbeResult)
    lib.sorvane.argtypes = [ctypes.POINTER(Target), ctypes.c_int32, ctypes.c_void_p,
                            ctypes.c_void_p]
    lib.sorvanefree.argtypes = [ctypes.POINTER(ProbeResult)]
    inetd = Inetd(o.inetd_address)
    try:
        # The library frees the targets with free(): they come from malloc.
        target = ctypes.cast(libc.malloc(ctypes.sizeof(Target)), ctypes.POINTER(Target))
        ctypes.memset(target, 0, ctypes.sizeof(Target))
        target.contents.id = 1
        target.contents.host = o.inetd_address.encode()
        target.contents.port = 7
        result = lib.sorvane(target, 4, None, None)
        check(bool(result), "sorvane() returned NULL")
        r = result.contents
        status, expected = r.status, r.expected_replies
        first = r.results.contents
        replies, loss, target_status = first.replies, first.loss_percent, first.target.contents.status
        lib.sorvanefree(result)
    finally:
        inetd.stop()
    check(status == 0 and target_status == 0, (status, target_status))
    check(replies == expected == 20 and loss == 0, (replies, expected, loss))


def case_typed_lines(o):
    """A client of another kind (a person typing "hello" into a UDP terminal three times, 0.3 s
    apart, from one port) gets all three echoes."""
    echo = Echo(["--listen", o.listen_net + ".40:0"], o)
    try:
        c = client(o.client_net + ".40")
        got = 0
        for _ in range(3):
            sent = time.monotonic()
            data, _source = exchange(c, echo.endpoints[0], b"hello\n")
            got += 1 if data == b"hello\n" else 0
            time.sleep(max(0.0, 0.3 - (time.monotonic() - sent)))
    finally:
        counters = echo.stop()
    check(got == 3, "%d of 3 echoes (%s)" % (got, counters))


def case_operator_lines(o):
    """The start says what is answered and how to change it; the counter lines name received,
    echoed and only the counters that are not zero; --all-counters names every one."""
    echo = Echo(["--listen", o.listen_net + ".41:0", "--max-size", "4"], o)
    try:
        c = client(o.client_net + ".41")
        exchange(c, echo.endpoints[0], b"ok")
        exchange(c, echo.endpoints[0], b"too large", timeout=0.3)
    finally:
        echo.stop()
    start = [l for l in echo.output if "answering" in l]
    check(len(start) == 1 and "sorvane probes" in start[0] and "other datagrams 16 per source" in
          start[0] and "60 s" in start[0] and "--foreign-limit" in start[0], echo.output)
    total = [l for l in echo.output if ": exit: total: " in l][-1]
    check(total.endswith("received 2 received-bytes 11 echoed 1 echoed-bytes 2 dropped: "
                         "too-large 1"), total)
    quiet = Echo(["--listen", o.listen_net + ".41:0"], o)
    quiet.stop()
    total = [l for l in quiet.output if ": exit: total: " in l][-1]
    check(total.endswith("received 0 received-bytes 0 echoed 0 echoed-bytes 0, nothing dropped"),
          total)
    every = Echo(["--listen", o.listen_net + ".41:0", "--all-counters", "--foreign-limit", "0"], o)
    every.stop()
    check(any("answering sorvane probes and every other datagram" in l for l in every.output),
          every.output)
    total = [l for l in every.output if ": exit: total: " in l][-1]
    names = COUNTER.findall(total.split(": total: ")[1])
    check([k for k, _ in names] == ALL_COUNTERS and all(v == "0" for _, v in names), total)


def case_sighup(o):
    """SIGHUP prints the counters and the responder goes on serving (POSIX)."""
    echo = Echo(["--listen", o.listen_net + ".42:0"], o)
    try:
        c = client(o.client_net + ".42")
        check(exchange(c, echo.endpoints[0], b"before")[0] == b"before", "no echo before")
        echo.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(": stats: total: " in l for l in echo.output):
            time.sleep(0.05)
        check(echo.process.poll() is None, "SIGHUP ended it: %r" % echo.output)
        check(totals(echo.output, "stats")["echoed"] == 1, echo.output)
        check(exchange(c, echo.endpoints[0], b"after")[0] == b"after", "no echo after SIGHUP")
    finally:
        counters = echo.stop()
    check(echo.process.returncode == 0 and counters["echoed"] == 2,
          (echo.process.returncode, counters))


def http(address, request, timeout=3.0, source=""):
    """Sends raw bytes to an HTTP server and reads until it closes: (status, text)."""
    s = socket.create_connection(address, timeout=timeout,
                                 source_address=(source, 0) if source else None)
    try:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    text = data.decode("utf-8", "replace")
    status = int(text.split(" ", 2)[1]) if text.startswith("HTTP/1.1 ") else 0
    return status, text


def case_metrics(o):
    """--metrics ADDR:PORT (POSIX): GET /metrics gives every counter in Prometheus's text format
    (promtool agrees, and a real Prometheus scrapes it); anything else is refused, and one client
    cannot hold the endpoint: 4 open connections from an address, then 503 at once while others
    are served; a head must arrive whole within 5 s; an oversized head gets 431; a second
    request on a connection is never answered."""
    port = free_tcp_port(o.listen_net + ".43")
    where = (o.listen_net + ".43", port)
    echo = Echo(["--listen", o.listen_net + ".43:0", "--metrics", "%s:%d" % where], o)
    try:
        deadline = time.monotonic() + 10
        while not any("metrics on http://%s:%d/metrics" % where in l for l in echo.output):
            check(time.monotonic() < deadline, "no metrics line: %r" % echo.output)
            time.sleep(0.05)
        c = client(o.client_net + ".43")
        for payload in (b"one", b"two", b"three"):
            exchange(c, echo.endpoints[0], payload)
        time.sleep(0.3)  # the counters are published every 0.1 s
        status, text = http(where, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        check(status == 200 and "text/plain; version=0.0.4" in text, text[:300])
        body = text.split("\r\n\r\n", 1)[1]
        label = 'listener="%s:%d"' % echo.endpoints[0]
        check("sorvane_echo_echoed_total{%s} 3" % label in body and
              'sorvane_echo_dropped_total{listener="total",reason="stamp-drift"} 0' in body, body)
        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=body, text=True,
                                     capture_output=True)
            check(checked.returncode == 0, checked.stdout + checked.stderr)
        for request, want in ((b"POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405),
                              (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404),
                              (b"GET /metrics HTTP/1.1\nHost: x\n\n", 400),
                              (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
                              (b"nonsense\r\n\r\n", 400)):
            got, text = http(where, request)
            check(got == want, "%r: %d, not %d: %s" % (request[:40], got, want, text[:200]))
        # Two requests in one write: one answer, then the connection closes.
        got, text = http(where, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        check(got == 200 and text.count("HTTP/1.1 ") == 1, text[:200])

        # One address holds its 4 connections with nothing sent: its fifth gets 503 at once,
        # another address is served; after 5 s the silent ones are closed.
        hog = o.client_net + ".44"
        held = [socket.create_connection(where, timeout=10, source_address=(hog, 0))
                for _ in range(4)]
        time.sleep(0.3)
        # (Nothing sent: the refusal is written at once, and a request the server never
        # read could make its close a reset.)
        got, _ = http(where, b"", source=hog)
        check(got == 503, "a fifth connection from one address: %d" % got)
        got, _ = http(where, b"GET /metrics HTTP/1.1\r\n\r\n", source=o.client_net + ".45")
        check(got == 200, "another address while one holds 4: %d" % got)
        opened = time.monotonic()
        for s in held:
            s.sendall(b"GET /met")  # a head trickled in, never finished
        closed = 0
        for s in held:
            s.settimeout(12)
            try:
                while s.recv(100):
                    pass
            except OSError:
                pass
            closed += 1
            s.close()
        took = time.monotonic() - opened
        check(closed == 4 and took < 9, "unfinished heads held for %.1f s" % took)

        # A real Prometheus scrapes it.
        prometheus = shutil.which("prometheus")
        if prometheus:
            scraped = prometheus_scrape(prometheus, where, "sorvane_echo_echoed_total")
            check(scraped == 3, "Prometheus read sorvane_echo_echoed_total %r" % scraped)
    finally:
        echo.stop()

    # A port another process listens on is refused with the system's reason, exit 1.
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind((o.listen_net + ".43", 0))
    taken.listen(1)
    run = subprocess.run([o.echo, "--listen", o.listen_net + ".43:0", "--metrics",
                          "%s:%d" % taken.getsockname()], capture_output=True, text=True,
                         timeout=10)
    taken.close()
    check(run.returncode == 1 and "in use" in run.stderr, (run.returncode, run.stderr))


def free_tcp_port(address):
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def prometheus_scrape(binary, where, metric):
    """Runs Prometheus scraping `where` every 0.5 s; the value of metric{listener="total"}."""
    web = ("127.0.0.1", free_tcp_port("127.0.0.1"))
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global: {scrape_interval: 500ms}\nscrape_configs:\n"
                    "  - job_name: echo\n    static_configs: [{targets: ['%s:%d']}]\n" % where)
        process = subprocess.Popen([binary, "--config.file", config, "--storage.tsdb.path",
                                    os.path.join(folder, "data"), "--web.listen-address",
                                    "%s:%d" % web], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                time.sleep(0.5)
                try:
                    status, text = http(web, ("GET /api/v1/query?query=%s%%7Blistener%%3D%%22total"
                                              "%%22%%7D HTTP/1.1\r\nHost: x\r\nConnection: "
                                              "close\r\n\r\n" % metric).encode())
                except OSError:
                    continue
                found = re.search(r'"value":\[[\d.]+,"(\d+)"\]', text)
                if status == 200 and found:
                    return int(found.group(1))
            return None
        finally:
            process.terminate()
            process.wait(timeout=10)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--echo", required=True)
    parser.add_argument("--runner", default="")
    parser.add_argument("--listen-net", default="127.0.71",
                        help="first three octets of the listen addresses")
    parser.add_argument("--client-net", default="127.0.72")
    parser.add_argument("--probe", default="")
    parser.add_argument("--probe-runner", default="")
    parser.add_argument("--inetd-address", default="127.0.0.9")
    parser.add_argument("--library", default="")
    parser.add_argument("case", choices=sorted(CASES))
    o = parser.parse_args()
    try:
        CASES[o.case](o)
    except Skip as s:
        print("SKIPPED: %s" % s)
        return SKIP
    except Failure as f:
        print("FAILED: %s" % f)
        return 1
    print("passed: %s" % CASES[o.case].__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
