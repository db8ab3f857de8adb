#!/usr/bin/env python3
"""What one sorvane-probe exporter can serve, on loopback, beside Prometheus's
blackbox exporter in the same run.

    python3 bench/bench_exporter.py [--build build/linux] [--out bench/results/exporter-fleet.txt]
                                    [--scrape-seconds 30] [--clients 10,100,400,1000]
                                    [--fleets 1000x15[,2000x30...]] [--prometheus-minutes 5]
                                    [--parts sequential,concurrent,refusals,prometheus]
                                    [--sources 32] [--run-workers 4]

Pin it where other work does not run, e.g. `taskset -c 8-13 python3
bench/bench_exporter.py ...`: every process it starts inherits the CPUs.

Starts sorvane-echo with one listener per target on 127.0.2.2, 127.0.2.3 ...
(no impairment), the exporter and, when it is installed, the blackbox
exporter (Debian's prometheus-blackbox-exporter, its icmp module; ICMP needs
root or a ping group) on free loopback ports, then:

- sequential: scrapes the exporter back to back, one client, by targets and
  rounds (1000 targets in one request among them);
- concurrent: bench_http_load (bench/bench_http_load.cpp) with 10 ... 1000
  keep-alive clients at once, each scraping its own one target (rounds 1 for
  sorvane) back to back with a 10 s timeout for --scrape-seconds, from
  --sources client addresses (127.1.0.1 ...); sorvane first, then blackbox
  at the same concurrency. For sorvane also the run length its answers give
  (sorvane_run_duration_seconds), each scrape's latency over the length of
  its own run, and the exporter's CPU (its worker processes included);
- refusals: 3,200 keep-alive clients from one client address for
  --scrape-seconds: those beyond what one address may hold (3,072
  connections, 1,152 requests) are refused, again and again: the refusals
  (429, 503) and the exporter's own CPU time over them, an upper bound of
  what one refusal costs (the admitted requests' work is in it);
- prometheus: for each JOBSxINTERVAL of --fleets, one real Prometheus
  (Debian's) with two jobs of JOBS one-target scrapes each (the relabelling
  pattern), one to each exporter, every INTERVAL seconds with a 10 s
  timeout, for --prometheus-minutes after a first minute; then asks it what
  it stored, per job.

A scrape counts as successful only when its answer is 200 and the success
series (sorvane_probe_success, probe_success) is 1 for every target it
names. Each part records the load average; the fleet part also each
exporter's CPU seconds and peak resident memory over its window.
"""
import argparse
import glob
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
import time
import urllib.error
import urllib.parse
import urllib.request

SEQUENTIAL = [(1, 1), (1, 10), (4, 10), (16, 10), (64, 10), (1000, 1)]
MIN_SCRAPES, MIN_SECONDS = 3, 15
TIMEOUT_S = 10
# Beyond the 3,072 connections one client address may hold.
REFUSAL_CLIENTS = 3200
BLACKBOX_CONFIG = "/etc/prometheus/blackbox.yml"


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


def sample_values(body, metric):
    """The values of every sample of `metric` in an exposition text."""
    values = []
    for line in body.splitlines():
        if not line.startswith(metric) or line.startswith("#"):
            continue
        rest = line[len(metric):]
        if rest.startswith("{"):
            rest = rest[rest.rindex("}") + 1:]
        elif not rest.startswith(" "):
            continue  # another metric whose name begins the same
        values.append(float(rest.split()[0]))
    return values


def all_succeeded(body, targets):
    """Every requested target answered: one success series each, all 1."""
    values = sample_values(body, "sorvane_probe_success")
    return len(values) == targets and all(v == 1 for v in values)


def sorvane_path(targets, rounds):
    return "/probe?" + urllib.parse.urlencode([("target", t) for t in targets] +
                                              [("rounds", rounds)])


def blackbox_path(endpoint):
    return "/probe?module=icmp&target=" + endpoint.split(":")[0]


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


def start_blackbox():
    """The blackbox exporter on a free port: (process, address), or (None, None)."""
    exe = shutil.which("prometheus-blackbox-exporter")
    if exe is None or not os.path.exists(BLACKBOX_CONFIG):
        return None, None
    address = f"127.0.0.1:{free_port()}"
    proc = subprocess.Popen([exe, f"--config.file={BLACKBOX_CONFIG}",
                             f"--web.listen-address={address}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if get(f"http://{address}/metrics", timeout=1)[0] == 200:
            break
        time.sleep(0.1)
    return proc, address


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """CPU time of a process and of its children now running."""
    total = cpu_seconds(pid)
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                for child in f.read().split():
                    total += cpu_seconds(int(child))
        except OSError:
            pass  # a thread or a child that ended since
    return total


def tree_pids(pid):
    """A process and its children now running."""
    pids = [pid]
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                pids += [int(child) for child in f.read().split()]
        except OSError:
            pass  # a thread that ended since
    return pids


def peak_memory_mb(pid):
    """Peak resident memory of a process and its children now running (the
    exporter's worker processes), since they started or since
    reset_peak_memory."""
    total = 0
    for each in tree_pids(pid):
        try:
            with open(f"/proc/{each}/status") as f:
                total += int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            pass  # ended since
    return total / 1024


def reset_peak_memory(pid):
    """Starts each process's peak resident memory again from what it holds
    now (clear_refs 5), so that a window's peak is its own."""
    for each in tree_pids(pid):
        try:
            with open(f"/proc/{each}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


def load_text():
    return " / ".join(f"{x:.2f}" for x in os.getloadavg())


def sequential(address, endpoints, lines):
    lines.append("# sequential: targets rounds scrapes successful seconds_per_scrape "
                 "expected_s scrapes_per_min")
    for targets, rounds in SEQUENTIAL:
        url = f"http://{address}" + sorvane_path(endpoints[:targets], rounds)
        started = time.monotonic()
        count = ok = 0
        while count < MIN_SCRAPES or time.monotonic() - started < MIN_SECONDS:
            status, body, _ = get(url, timeout=600)
            count += 1
            ok += status == 200 and all_succeeded(body, targets)
        elapsed = time.monotonic() - started
        lines.append(f"sequential {targets} {rounds} {count} {ok} {elapsed / count:.3f} "
                     f"{expected_seconds(targets, rounds):.3f} {60 * count / elapsed:.1f}")
        print(lines[-1], flush=True)


def load_part(load, name, address, paths, seconds, metric, sources):
    """bench_http_load with one keep-alive client per path; its JSON line."""
    with tempfile.NamedTemporaryFile("w", suffix=".paths") as f:
        f.write("\n".join(paths) + "\n")
        f.flush()
        out = subprocess.run([load, "--connect", address, "--paths", f.name,
                              "--clients", str(len(paths)), "--seconds", str(seconds),
                              "--timeout", str(TIMEOUT_S), "--success-metric", metric,
                              "--sources", str(sources)],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def refused_of(r):
    return sum(n for status, n in r["statuses"].items() if status != "200")


def concurrent(load, address, blackbox, endpoints, clients, seconds, sources, exporter, lines):
    lines.append("# concurrent: exporter clients scrapes successful incomplete refused "
                 "no_answer p50_s p90_s p99_s max_s successful_per_min load_1min_at_end "
                 "run_p50_s latency_over_run_p50 latency_over_run_p90 exporter_cpu_s "
                 f"(one target a client, keep-alive, {seconds:.0f} s, {TIMEOUT_S} s timeout, "
                 f"{sources} client addresses)")
    parts = [("sorvane", address, lambda e: sorvane_path([e], 1), "sorvane_probe_success")]
    if blackbox is not None:
        parts.append(("blackbox_icmp", blackbox, blackbox_path, "probe_success"))
    for name, at, path_of, metric in parts:
        for count in clients:
            cpu = tree_cpu_seconds(exporter.pid)
            r = load_part(load, name, at, [path_of(e) for e in endpoints[:count]], seconds,
                          metric, sources)
            cpu = tree_cpu_seconds(exporter.pid) - cpu
            line = (f"concurrent {name} {count} {r['requests']} {r['successes']} "
                    f"{r['incomplete']} {refused_of(r)} {r['unanswered']} {r['p50_s']:.3f} "
                    f"{r['p90_s']:.3f} {r['p99_s']:.3f} {r['max_s']:.3f} "
                    f"{60 * r['successes'] / r['seconds']:.0f} {os.getloadavg()[0]:.2f}")
            if name == "sorvane":
                line += (f" {r['run_p50_s']:.3f} {r['runs_p50']:.3f} {r['runs_p90']:.3f}"
                         f" {cpu:.1f}")
            lines.append(line)
            print(line, flush=True)
    if blackbox is None:
        lines.append("# blackbox exporter not installed: no comparison")


def refusals(load, address, endpoints, seconds, exporter, lines):
    """CLIENTS clients from one address: all but what it may hold are refused,
    again and again; the exporter's own CPU over the refusals."""
    cpu = cpu_seconds(exporter.pid)
    r = load_part(load, "refusals", address,
                  [sorvane_path([e], 1) for e in endpoints[:REFUSAL_CLIENTS]],
                  seconds, "sorvane_probe_success", 1)
    cpu = cpu_seconds(exporter.pid) - cpu
    refused = refused_of(r)
    lines.append("# refusals: clients scrapes successful refused statuses exporter_cpu_s "
                 f"cpu_share_of_a_core us_cpu_per_refusal ({REFUSAL_CLIENTS} clients from one "
                 "address, "
                 f"{seconds:.0f} s; the exporter's own CPU, its runs' work included)")
    lines.append(f"refusals {REFUSAL_CLIENTS} {r['requests']} {r['successes']} {refused} "
                 f"{json.dumps(r['statuses'], separators=(',', ':'))} {cpu:.2f} "
                 f"{100 * cpu / r['seconds']:.0f}% "
                 f"{1e6 * cpu / max(refused, 1):.1f}")
    print(lines[-1], flush=True)


def query(web, expr, at):
    """An instant query at the time `at`, so that every figure of a window
    covers the same samples."""
    url = f"http://{web}/api/v1/query?" + urllib.parse.urlencode({"query": expr, "time": at})
    with urllib.request.urlopen(url, timeout=60) as answer:
        return json.load(answer)["data"]["result"]


def query_values(web, expr, at):
    return [float(r["value"][1]) for r in query(web, expr, at)]


def percentiles(values, fractions=(0.5, 0.9, 0.99)):
    values = sorted(values)
    if not values:
        return [0.0 for _ in fractions] + [0.0]
    return [values[round(f * (len(values) - 1))] for f in fractions] + [values[-1]]


def fleet_job(name, exporter, targets, module_params, target_param):
    return f"""
  - job_name: {name}
    metrics_path: /probe
    params: {json.dumps(module_params)}
    static_configs:
      - targets: {json.dumps(targets)}
    relabel_configs:
      - source_labels: [__address__]
        regex: "{target_param}"
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "{exporter}"
"""


def fleet_figures(web, job, success_metric, window, at):
    """What Prometheus stored for one job over the window that ends at `at`."""
    sel = f'job="{job}"'
    scrapes = sum(query_values(web, f"count_over_time(up{{{sel}}}[{window}])", at))
    up = sum(query_values(web, f"sum_over_time(up{{{sel}}}[{window}])", at))
    # Up and its one target answered: each stored success sample is 0 or 1.
    succeeded = sum(query_values(web, f"sum_over_time({success_metric}{{{sel}}}[{window}])",
                                 at))
    targets = len(query_values(web, f"up{{{sel}}}", at))
    never_down = len(query_values(web, f"min_over_time(up{{{sel}}}[{window}]) == 1", at))
    durations = []
    for series in query(web, f"scrape_duration_seconds{{{sel}}}[{window}]", at):
        durations += [float(v) for _, v in series["values"]]
    p50, p90, p99, longest = percentiles(durations)
    return (f"{targets} {scrapes:.0f} {up:.0f} {succeeded:.0f} {never_down} "
            f"{p50:.3f} {p90:.3f} {p99:.3f} {longest:.3f}")


def refusal_counts(address):
    """{reason: count} of the exporter's refused requests, from its /metrics."""
    body = get(f"http://{address}/metrics")[1]
    found = re.findall(r'^sorvane_exporter_refused_\w+\{reason="(\w+)"\} (\S+)$', body, re.M)
    return {reason: float(n) for reason, n in found}


def own_gauge(address, name):
    """One of the exporter's own gauges from its /metrics; None when absent."""
    values = sample_values(get(f"http://{address}/metrics")[1], name)
    return values[0] if values else None


def prometheus_part(address, blackbox, endpoints, fleet, interval, minutes, lines, procs):
    exe = shutil.which("prometheus")
    if exe is None:
        lines.append("# prometheus not installed: no fleet run")
        return
    tmp = tempfile.TemporaryDirectory()
    web = f"127.0.0.1:{free_port()}"
    config = f"""
global:
  scrape_interval: {interval}s
  scrape_timeout: {TIMEOUT_S}s
scrape_configs:
""" + fleet_job("sorvane_fleet", address, endpoints[:fleet], {"rounds": ["1"]}, "(.*)")
    if blackbox is not None:
        config += fleet_job("blackbox_fleet", blackbox, endpoints[:fleet],
                            {"module": ["icmp"]}, "([^:]*):.*")
    with open(os.path.join(tmp.name, "prometheus.yml"), "w") as f:
        f.write(config)
    log = open(os.path.join(tmp.name, "prometheus.log"), "w")
    proc = subprocess.Popen([exe, f"--config.file={tmp.name}/prometheus.yml",
                             f"--storage.tsdb.path={tmp.name}/data",
                             f"--web.listen-address={web}"],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        # A minute to come up and reach its rhythm (and at least two
        # intervals), then the window measured.
        time.sleep(max(60, 2 * interval))
        cpu_before = {name: tree_cpu_seconds(p.pid) for name, p in procs.items()}
        for p in procs.values():
            reset_peak_memory(p.pid)
        refused_before = refusal_counts(address)
        loads = []
        peaks = {name: 0.0 for name in procs}
        gauges = {"sorvane_exporter_connections_open": 0.0,
                  "sorvane_exporter_requests_waiting": 0.0}
        end = time.monotonic() + 60 * minutes
        while time.monotonic() < end:
            time.sleep(min(15, max(0, end - time.monotonic())))
            loads.append(os.getloadavg()[0])
            for gauge in gauges:
                value = own_gauge(address, gauge)
                if value is not None:
                    gauges[gauge] = max(gauges[gauge], value)
            # Worker processes may be started again: their peaks are read
            # while they run.
            for name, p in procs.items():
                peaks[name] = max(peaks[name], peak_memory_mb(p.pid))
        at = time.time()
        refused = {reason: n - refused_before.get(reason, 0)
                   for reason, n in refusal_counts(address).items()}
        # A scrape's samples are stored when it ends, stamped with its start:
        # those begun in the window's last seconds are waited for.
        time.sleep(TIMEOUT_S + 1)
        window = f"{minutes}m"
        lines.append(f"# prometheus: job targets scrapes up successful targets_never_down "
                     f"scrape_p50_s p90_s p99_s max_s exporter_cpu_s peak_rss_mb "
                     f"({fleet} one-target scrapes a job, {interval} s interval, "
                     f"{TIMEOUT_S} s timeout, {minutes} min after a first minute; CPU and "
                     f"peak resident memory of the exporter with its workers over the window)")
        for job, name, metric in (("sorvane_fleet", "sorvane", "sorvane_probe_success"),
                                  ("blackbox_fleet", "blackbox", "probe_success")):
            if name not in procs:
                continue
            cpu = tree_cpu_seconds(procs[name].pid) - cpu_before[name]
            lines.append(f"prometheus {job} {fleet_figures(web, job, metric, window, at)} "
                         f"{cpu:.1f} {peaks[name]:.1f}")
            print(lines[-1], flush=True)
        refused_text = ",".join(f"{r}={n:.0f}" for r, n in refused.items()) or "none"
        lines.append(f"# prometheus: load 1 min over the window: mean {sum(loads) / len(loads):.2f}"
                     f", max {max(loads):.2f}; sorvane refusals in the window: {refused_text}")
        lines.append("# prometheus: sorvane's own gauges, the most of those read every 15 s: " +
                     ", ".join(f"{g} {v:.0f}" for g, v in gauges.items()))
    finally:
        proc.terminate()
        proc.wait(60)
        log.close()
        tmp.cleanup()


def fleets_of(text):
    """"1000x15,2000x30": (jobs, interval s) pairs."""
    return [tuple(int(n) for n in each.split("x")) for each in text.split(",")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--out", default="bench/results/exporter-fleet.txt")
    parser.add_argument("--scrape-seconds", type=float, default=30)
    parser.add_argument("--clients", default="10,100,400,1000")
    parser.add_argument("--fleets", default="1000x15",
                        help="JOBSxINTERVAL[,...]: a Prometheus run each, one after the other")
    parser.add_argument("--prometheus-minutes", type=int, default=5)
    parser.add_argument("--parts", default="sequential,concurrent,refusals,prometheus")
    parser.add_argument("--sources", type=int, default=32)
    parser.add_argument("--run-workers", type=int, default=4)
    args = parser.parse_args()
    parts = args.parts.split(",")
    clients = [int(c) for c in args.clients.split(",")]
    binaries = os.path.join(args.build, "bin")
    fleets = fleets_of(args.fleets)
    wanted = clients + [jobs for jobs, _ in fleets] + [1000]
    if "refusals" in parts:
        wanted.append(REFUSAL_CLIENTS)
    echo, endpoints = start_echo(binaries, max(wanted))
    exporter = subprocess.Popen([os.path.join(binaries, "sorvane-probe"), "--serve", "0",
                                 "--run-workers", str(args.run_workers)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    address = re.search(r"http://(\S+)", read_line(exporter.stderr, 10)).group(1)
    blackbox_proc, blackbox = start_blackbox()
    procs = {"sorvane": exporter}
    if blackbox_proc is not None:
        procs["blackbox"] = blackbox_proc
    lines = [
        "# sorvane-probe --serve on loopback, against sorvane-echo listeners; "
        "prometheus-blackbox-exporter icmp beside it",
        f"# date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} cpus; "
        f"{platform.platform()}; load {load_text()} at start",
        f"# command: python3 bench/bench_exporter.py {' '.join(sys.argv[1:])}",
    ]
    try:
        if "sequential" in parts:
            sequential(address, endpoints, lines)
        if "concurrent" in parts:
            concurrent(os.path.join(binaries, "bench_http_load"), address, blackbox, endpoints,
                       clients, args.scrape_seconds, args.sources, exporter, lines)
        if "refusals" in parts:
            refusals(os.path.join(binaries, "bench_http_load"), address, endpoints,
                     args.scrape_seconds, exporter, lines)
        if "prometheus" in parts:
            for jobs, interval in fleets:
                prometheus_part(address, blackbox, endpoints, jobs, interval,
                                args.prometheus_minutes, lines, procs)
    finally:
        lines.append(f"# load {load_text()} at end")
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
        for proc in [exporter, echo] + ([blackbox_proc] if blackbox_proc else []):
            proc.terminate()
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print(f"wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
