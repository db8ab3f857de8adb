#!/usr/bin/env python3
"""What one sorvane-probe exporter can serve: /probe scrapes per minute by the
number of targets and rounds of a scrape, on loopback.

    python3 bench/bench_exporter.py [--build build/linux] [--out bench/results/exporter.txt]

Starts sorvane-echo with one listener per target on 127.0.0.2, 127.0.0.3 ...
(no impairment) and the exporter on a free loopback port, then scrapes it
back to back for each case and writes scrapes per minute, the seconds a
scrape took and what the run-length formula expects. A last case sends
scrapes from several clients at once to show that the measurements take
turns (the library allows one run per process): the rate stays that of one
client, and clients beyond the queue are refused with 503.
"""
import argparse
import concurrent.futures
import os
import platform
import re
import select
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

CASES = [(1, 1), (1, 10), (1, 100), (4, 1), (4, 10), (4, 100), (16, 1), (16, 10), (16, 100),
         (64, 1), (64, 10)]
CONCURRENT = [(4, 10, 4), (4, 10, 12)]  # targets, rounds, clients
MIN_SCRAPES, MIN_SECONDS = 3, 20


def read_line(stream, timeout):
    line = b""
    limit = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = limit - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return ""
        byte = os.read(stream.fileno(), 1)
        if not byte:
            return ""
        line += byte
    return line.decode()


def expected_seconds(targets, rounds):
    return 0.010 + -(-targets // 2) * (0.010 * rounds + 0.005) + 1.5


def scrape(address, targets, rounds):
    query = urllib.parse.urlencode([("target", t) for t in targets] + [("rounds", rounds)])
    try:
        with urllib.request.urlopen(f"http://{address}/probe?{query}", timeout=600) as answer:
            body = answer.read().decode()
            return answer.status, body.count("sorvane_probe_success{") == len(targets)
    except urllib.error.HTTPError as error:
        return error.code, False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--out", default="bench/results/exporter.txt")
    args = parser.parse_args()
    binaries = os.path.join(args.build, "bin")
    most = max(n for n, _ in CASES)
    echo_args = [os.path.join(binaries, "sorvane-echo"), "--rate-limit", "0"]
    for i in range(most):
        echo_args += ["--listen", f"127.0.{2 + i // 250}.{2 + i % 250}:0"]
    echo = subprocess.Popen(echo_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    endpoints = []
    for _ in range(most):
        match = re.search(r"listening on (\S+:\d+)", read_line(echo.stdout, 10))
        endpoints.append(match.group(1))
    exporter = subprocess.Popen([os.path.join(binaries, "sorvane-probe"), "--serve", "0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    address = re.search(r"http://(\S+)", read_line(exporter.stderr, 10)).group(1)

    lines = [
        "# sorvane-probe --serve: /probe scrapes per minute, back to back, on loopback",
        f"# date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} cpus; "
        f"{platform.platform()}; load {os.getloadavg()[0]:.2f} at start",
        "# targets rounds clients scrapes ok refused seconds_per_scrape expected_s scrapes_per_min",
    ]
    try:
        for targets, rounds in CASES:
            chosen = endpoints[:targets]
            started = time.monotonic()
            count = ok = 0
            while count < MIN_SCRAPES or time.monotonic() - started < MIN_SECONDS:
                status, complete = scrape(address, chosen, rounds)
                count += 1
                ok += status == 200 and complete
            elapsed = time.monotonic() - started
            lines.append(f"{targets} {rounds} 1 {count} {ok} 0 {elapsed / count:.3f} "
                         f"{expected_seconds(targets, rounds):.3f} {60 * count / elapsed:.1f}")
            print(lines[-1], flush=True)
        for targets, rounds, clients in CONCURRENT:
            # Each client scrapes twice in a row, as Prometheus would if its
            # jobs shared one exporter.
            chosen = endpoints[:targets]
            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                futures = [pool.submit(lambda: [scrape(address, chosen, rounds) for _ in range(2)])
                           for _ in range(clients)]
                results = [r for f in futures for r in f.result()]
            elapsed = time.monotonic() - started
            ok = sum(1 for status, complete in results if status == 200 and complete)
            refused = sum(1 for status, _ in results if status == 503)
            lines.append(f"{targets} {rounds} {clients} {len(results)} {ok} {refused} "
                         f"{elapsed / max(ok, 1):.3f} {expected_seconds(targets, rounds):.3f} "
                         f"{60 * ok / elapsed:.1f}")
            print(lines[-1], flush=True)
    finally:
        exporter.terminate()
        exporter.wait(60)
        echo.terminate()
        echo.wait(10)
    lines.append(f"# load {os.getloadavg()[0]:.2f} at end")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
