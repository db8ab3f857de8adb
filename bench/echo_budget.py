#!/usr/bin/env python3
"""What the reflection budget of sorvane-echo does under forged floods.

    python3 bench/echo_budget.py [BUILD_DIR]      (default build/linux)

Runs inside a private network namespace it makes itself (unshare -rn; the
forged datagrams never leave the machine). For each flood, sorvane-echo runs
three times, with its defaults, with the defaults but the foreign limit and
the stamp check (the budget alone), and with every limit off, and the table
gives what came in and went out (datagrams/s and bytes/s, bytes on the wire:
payload + 28) and the responder's CPU time (user + system, per cent of one
core) while the flood lasted. Writes bench/results/echo-budget.txt.
Sources are forged with raw sockets by this script (several processes); each
payload carries a counter, so no source repeats bytes within a second (a
repeat would be taken for a loop and dropped before the budget sees it);
8-byte ones are shaped as sorvane probes (magic 6214 little-endian, then the
counter), which the foreign limit lets through to the budget (the stamp
check, with the defaults, from about 2 s on not: a counter is no clock),
and the "limits off" runs turn both off too.
"""
import collections
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INSIDE = "SORVANE_ECHO_BUDGET_INSIDE"
SECONDS = 3.0
SENDERS = 3
TICKS = os.sysconf("SC_CLK_TCK")
OFF = ["--rate-limit", "0", "--byte-limit", "0", "--total-rate", "0", "--total-bytes", "0",
       "--foreign-limit", "0", "--stamp-drift", "0"]

# name, sources, datagrams/s, payload bytes, extra options for both runs;
# a negative count of sources: that many ports of one address
FLOODS = [
    ("4,200 sources, 45,000/s, 8 B", 4200, 45000, 8, []),
    ("4,000 sources, 150,000/s, 8 B", 4000, 150000, 8, []),
    ("4,200 sources, 20,000/s, 1,000 B", 4200, 20000, 1000, []),
    ("1 source, 20,000/s, 1,472 B", 1, 20000, 1472, []),
    ("1 address, 100 ports, 20,000/s, 1,472 B", -100, 20000, 1472, []),
    ("1 source, 200/s, 65,000 B", 1, 200, 65000, ["--max-size", "65507"]),
]


def packet(source, sport, destination, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 63, socket.IPPROTO_UDP, 0,
                       socket.inet_aton(source), socket.inet_aton(destination)) + udp


def flood(sources, rate, size, target, seconds, share, shares):
    """One sender process: every shares-th datagram of the flood, from `share` on."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    count = max(int(rate * 1.2), 1) // shares + 1
    body = b"b" * max(size - 4, 0)
    packets = []
    one_address = sources < 0
    sources = abs(sources)
    for i in range(count):
        n = i * shares + share
        if one_address:
            source = ("127.3.0.1", 40000 + n % sources)
        else:
            source = ("127.3.%d.%d" % ((n % sources) // 200, (n % sources) % 200 + 1),
                      40000 + (n % sources) % 7)
        packets.append(packet(source[0], source[1], target[0], target[1],
                              struct.pack("<II", 6214, n & 0xFFFFFFFF) if size == 8 else
                              (struct.pack("!I", n) + body)[:size]))
    own_rate = rate / shares
    sent, start = 0, time.monotonic()
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        due = int(elapsed * own_rate)
        while sent < due:
            try:
                raw.sendto(packets[sent % count], (target[0], 0))
            except OSError:
                pass
            sent += 1
        time.sleep(0.0002)
    os._exit(0)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run(echo, row, options):
    name, sources, rate, size, extra = row
    target = ("127.0.0.77", 17077)
    process = subprocess.Popen([echo, "--listen", "%s:%d" % target] + extra + options,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    process.stdout.readline()  # listening on ...
    shares = 1 if rate * max(size, 1) < 5e6 and rate < 60000 else SENDERS
    cpu_before = cpu_seconds(process.pid)
    start = time.monotonic()
    children = []
    for share in range(shares):
        pid = os.fork()
        if pid == 0:
            flood(sources, rate, size, target, SECONDS, share, shares)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)
    time.sleep(0.2)
    wall = time.monotonic() - start
    cpu = cpu_seconds(process.pid) - cpu_before
    process.send_signal(signal.SIGINT)
    out = process.communicate(timeout=10)[0]
    total = [l for l in out.splitlines() if ": exit: total: " in l][-1]
    # The counter line names only the counters that are not zero.
    c = collections.defaultdict(int, ((k, int(v)) for k, v in
                                      re.findall(r"([a-z-]+) (\d+)", total.split("total: ")[1])))
    per_s = lambda v: v / SECONDS
    return {
        "in_dgrams": per_s(c["received"]),
        "in_bytes": per_s(c["received-bytes"] + 28 * c["received"]),
        "out_dgrams": per_s(c["echoed"]),
        "out_bytes": per_s(c["echoed-bytes"] + 28 * c["echoed"]),
        "cpu": 100.0 * cpu / wall,
        "drops": ", ".join("%s %d" % (k, v) for k, v in c.items()
                           if v and k in ("source-rate", "source-bytes", "address-bytes", "total-rate",
                                          "total-bytes", "too-large", "echo-returned",
                                          "foreign-limit", "stamp-drift")),
    }


def human(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return "%.1f %s%s" % (value / scale, prefix, unit)
    return "%.0f %s" % (value, unit)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux")
    echo = os.path.join(build, "bin", "sorvane-echo")
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        script = "ip link set lo up && exec \"$@\""
        return subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", sys.executable,
                               os.path.abspath(__file__), build], env=env).returncode
    lines = ["# sorvane-echo under forged floods, %g s each (bench/echo_budget.py)" % SECONDS,
             "# measured %s, %d cores, load average %.1f" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                         os.cpu_count(), os.getloadavg()[0]),
             "| flood | budget | in datagrams/s | in bytes/s | out datagrams/s | out bytes/s "
             "| CPU (% of a core) | dropped by |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    for row in FLOODS:
        # "budget": the defaults but the foreign limit, which stops a source of
        # datagrams other than probes after 16 before the budget has a say, and
        # the stamp check, which the flood's counted stamps fail after 2 s.
        for label, options in (("default", []),
                               ("budget", ["--foreign-limit", "0", "--stamp-drift", "0"]),
                               ("off", OFF)):
            r = run(echo, row, options)
            lines.append("| %s | %s | %s | %s | %s | %s | %.0f | %s |" % (
                row[0], label, human(r["in_dgrams"], ""), human(r["in_bytes"], "B"),
                human(r["out_dgrams"], ""), human(r["out_bytes"], "B"), r["cpu"],
                r["drops"] or "-"))
            print(lines[-1], flush=True)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "echo-budget.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
