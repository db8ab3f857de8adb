#!/usr/bin/env python3
"""What one sorvane-probe exporter can serve, on loopback.

    python3 bench/bench_exporter.py [--build build/linux] [--out bench/results/exporter.txt]
                                    [--scrape-seconds 60] [--prometheus-minutes 5]
                                    [--parts sequential,concurrent,prometheus]

Starts sorvane-echo with one listener per target on 127.0.2.2, 127.0.2.3 ...
(no impairment) and the exporter on a free loopback port, then:

- sequential: scrapes it back to back, one client, by targets and rounds
  (1000 targets in one request among them);
- concurrent: 10, 40 and 100 clients at once, each scraping its own one
  target at rounds 1 back to back with a 10 s timeout (the relabelling
  pattern), for --scrape-seconds; the same against Prometheus's blackbox
  exporter with its icmp module at the same concurrency, when it is
  installed (Debian's prometheus-blackbox-exporter; ICMP needs root or a
  ping group);
- prometheus: a real Prometheus (Debian's) with a job of 200 targets, one a
  scrape, at a 15 s interval and 10 s timeout, for --prometheus-minutes;
  then asks it what it stored: scrapes made and successful, the lowest `up`,
  targets with a stored round trip, the longest scrape.
"""
import argparse
import concurrent.futures
import json
import os
import platform
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SEQUENTIAL = [(1, 1), (1, 10), (4, 10), (16, 10), (64, 10), (1000, 1)]
MIN_SCRAPES, MIN_SECONDS = 3, 15
CONCURRENCY = [10, 40, 100]
FLEET = 200
TIMEOUT_S = 10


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


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def expected_seconds(targets, rounds):
    return 0.010 + -(-targets // 2) * (0.010 * rounds + 0.005) + 1.5


def get(url, timeout=TIMEOUT_S):
    """(status, body, seconds); status 0 when no answer came in time."""
    started = time.monotonic()
    request = urllib.request.Request(
        url, headers={"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode(), time.monotonic() - started
    except urllib.error.HTTPError as error:
        return error.code, "", time.monotonic() - started
    except OSError:
        return 0, "", time.monotonic() - started


def sorvane_url(address, targets, rounds):
    query = urllib.parse.urlencode([("target", t) for t in targets] + [("rounds", rounds)])
    return f"http://{address}/probe?{query}"


def start_echo(binaries, count):
    args = [os.path.join(binaries, "sorvane-echo"), "--rate-limit", "0"]
    for i in range(count):
        args += ["--listen", f"127.0.{2 + i // 250}.{2 + i % 250}:0"]
    echo = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    endpoints = []
    for _ in range(count):
        match = re.search(r"listening on (\S+:\d+)", read_line(echo.stdout, 20))
        endpoints.append(match.group(1))
    return echo, endpoints


def sequential(address, endpoints, lines):
    lines.append("# sequential: targets rounds scrapes ok seconds_per_scrape expected_s "
                 "scrapes_per_min")
    for targets, rounds in SEQUENTIAL:
        chosen = endpoints[:targets]
        started = time.monotonic()
        count = ok = 0
        while count < MIN_SCRAPES or time.monotonic() - started < MIN_SECONDS:
            status, body, _ = get(sorvane_url(address, chosen, rounds), timeout=600)
            count += 1
            ok += status == 200 and body.count("sorvane_probe_success{") == targets
        elapsed = time.monotonic() - started
        lines.append(f"sequential {targets} {rounds} {count} {ok} {elapsed / count:.3f} "
                     f"{expected_seconds(targets, rounds):.3f} {60 * count / elapsed:.1f}")
        print(lines[-1], flush=True)


def hammer(urls, seconds):
    """Each url scraped back to back by a client of its own for `seconds`;
    every (status, seconds, complete) in a list."""
    results = []
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client(url, check):
        while time.monotonic() < end:
            status, body, took = get(url)
            with lock:
                results.append((status, took, check(body)))

    threads = [threading.Thread(target=client, args=u) for u in urls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def concurrent_part(name, urls, seconds, lines):
    started = time.monotonic()
    results = hammer(urls, seconds)
    elapsed = time.monotonic() - started
    answered = [took for status, took, complete in results if status == 200 and complete]
    refused = sum(1 for status, _, _ in results if status not in (0, 200))
    no_answer = sum(1 for status, _, _ in results if status == 0)
    answered.sort()
    median = answered[len(answered) // 2] if answered else 0
    longest = max((took for _, took, _ in results), default=0)
    lines.append(f"concurrent {name} {len(urls)} {len(results)} {len(answered)} {refused} "
                 f"{no_answer} {median:.3f} {longest:.3f} {60 * len(answered) / elapsed:.0f}")
    print(lines[-1], flush=True)


def blackbox(lines, endpoints, seconds):
    exe = shutil.which("prometheus-blackbox-exporter")
    config = "/etc/prometheus/blackbox.yml"
    if exe is None or not os.path.exists(config):
        lines.append("# blackbox exporter not installed: no comparison")
        return
    port = free_port()
    proc = subprocess.Popen([exe, f"--config.file={config}",
                             f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if get(f"http://127.0.0.1:{port}/metrics", timeout=1)[0] == 200:
                break
            time.sleep(0.1)
        for clients in CONCURRENCY:
            urls = [(f"http://127.0.0.1:{port}/probe?module=icmp&target="
                     + endpoint.split(":")[0], lambda body: "probe_success 1" in body)
                    for endpoint in endpoints[:clients]]
            concurrent_part("blackbox_icmp", urls, seconds, lines)
    finally:
        proc.terminate()
        proc.wait(30)


def query(web, expr):
    url = f"http://{web}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=30) as answer:
        result = json.load(answer)["data"]["result"]
    return [float(r["value"][1]) for r in result]


def own_counter(address, name):
    body = get(f"http://{address}/metrics")[1]
    match = re.search(rf"^{name} (\S+)$", body, re.M)
    return float(match.group(1)) if match else 0.0


def prometheus_part(address, endpoints, minutes, lines):
    exe = shutil.which("prometheus")
    if exe is None:
        lines.append("# prometheus not installed: no fleet run")
        return
    tmp = tempfile.TemporaryDirectory()
    web = f"127.0.0.1:{free_port()}"
    targets = json.dumps(endpoints[:FLEET])
    with open(os.path.join(tmp.name, "prometheus.yml"), "w") as f:
        f.write(f"""
global:
  scrape_interval: 15s
  scrape_timeout: {TIMEOUT_S}s
scrape_configs:
  - job_name: sorvane_fleet
    metrics_path: /probe
    params:
      rounds: ["1"]
    static_configs:
      - targets: {targets}
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "{address}"
""")
    log = open(os.path.join(tmp.name, "prometheus.log"), "w")
    proc = subprocess.Popen([exe, f"--config.file={tmp.name}/prometheus.yml",
                             f"--storage.tsdb.path={tmp.name}/data",
                             f"--web.listen-address={web}"],
                            stdout=log, stderr=subprocess.STDOUT)
    runs_before = own_counter(address, "sorvane_exporter_runs_total")
    requests_before = own_counter(address, "sorvane_exporter_run_requests_total")
    try:
        # A minute to come up and reach its rhythm, then the window measured.
        time.sleep(60 + 60 * minutes)
        window = f"{minutes}m"
        job = 'job="sorvane_fleet"'
        scrapes = sum(query(web, f"count_over_time(up{{{job}}}[{window}])"))
        successful = sum(query(web, f"sum_over_time(up{{{job}}}[{window}])"))
        lowest = min(query(web, f"min_over_time(up{{{job}}}[{window}])"), default=0)
        stored = query(web, f"count_over_time(sorvane_rtt_mean_seconds{{{job}}}[{window}])")
        longest = max(query(web, f"max_over_time(scrape_duration_seconds{{{job}}}[{window}])"),
                      default=0)
        runs = own_counter(address, "sorvane_exporter_runs_total") - runs_before
        requests = own_counter(address, "sorvane_exporter_run_requests_total") - requests_before
        lines.append("# prometheus: targets minutes scrapes successful lowest_up "
                     "targets_stored round_trips_stored longest_scrape_s requests_per_run")
        lines.append(f"prometheus {FLEET} {minutes} {scrapes:.0f} {successful:.0f} "
                     f"{lowest:.0f} {len(stored)} {sum(stored):.0f} {longest:.3f} "
                     f"{requests / max(runs, 1):.1f}")
        print(lines[-1], flush=True)
    finally:
        proc.terminate()
        proc.wait(60)
        log.close()
        tmp.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--out", default="bench/results/exporter.txt")
    parser.add_argument("--scrape-seconds", type=float, default=60)
    parser.add_argument("--prometheus-minutes", type=int, default=5)
    parser.add_argument("--parts", default="sequential,concurrent,prometheus")
    args = parser.parse_args()
    parts = args.parts.split(",")
    binaries = os.path.join(args.build, "bin")
    echo, endpoints = start_echo(binaries, 1000)
    exporter = subprocess.Popen([os.path.join(binaries, "sorvane-probe"), "--serve", "0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    address = re.search(r"http://(\S+)", read_line(exporter.stderr, 10)).group(1)

    lines = [
        "# sorvane-probe --serve on loopback, against sorvane-echo listeners",
        f"# date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} cpus; "
        f"{platform.platform()}; load {os.getloadavg()[0]:.2f} at start",
    ]
    try:
        if "sequential" in parts:
            sequential(address, endpoints, lines)
        if "concurrent" in parts:
            lines.append("# concurrent: exporter clients scrapes answered refused no_answer "
                         "median_s longest_s answered_per_min (rounds 1, one target a client, "
                         f"{args.scrape_seconds:.0f} s, {TIMEOUT_S} s timeout)")
            for clients in CONCURRENCY:
                urls = [(sorvane_url(address, [endpoint], 1),
                         lambda body: "sorvane_probe_success{" in body and "} 1" in body)
                        for endpoint in endpoints[:clients]]
                concurrent_part("sorvane", urls, args.scrape_seconds, lines)
            blackbox(lines, endpoints, args.scrape_seconds)
        if "prometheus" in parts:
            # Other addresses than the concurrent clients' so none is shared.
            prometheus_part(address, endpoints[200:], args.prometheus_minutes, lines)
    finally:
        lines.append(f"# load {os.getloadavg()[0]:.2f} at end")
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
        for proc in (exporter, echo):
            proc.terminate()
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print(f"wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
