#!/usr/bin/env python3
"""sorvane-probe --serve and --watch, driven as an operator would: a real
Prometheus scraping the exporter and its stored series read back through
the query API; the HTTP interface's edge cases; the --watch stream.

Echo responders of known delay are sorvane-echo listeners on 127.0.0.2,
127.0.0.3 ...; a port bound and closed again on 127.0.0.4 stays silent.

    probe_exporter_test.py --exe PROBE [--echo ECHO] [--emulator RUNNER]
                           [--prometheus P --promtool T] [unittest args]

Without --echo the responders are the Python UDP echo of tests/support. With
--emulator (the Windows build under Wine) only --watch is tested, and stopped
with Ctrl-C (SIGINT, which Wine turns into the console's Ctrl-C event):
Windows has no SIGTERM and no --serve.
"""
import argparse
import glob
import http.client
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, os.pardir, "tests", "support"))
from udp_peers import UdpEcho, closed_port  # noqa: E402

PROMETHEUS_DIR = os.path.join(HERE, os.pardir, "exporter", "prometheus")
README = os.path.join(HERE, os.pardir, "README.md")
# The derived figures as the prober's table of figures lists them.
with open(os.path.join(HERE, os.pardir, os.pardir, os.pardir, "tests", "data",
                       "probe_figures.json"), encoding="utf-8") as listed:
    LISTED_FIGURES = json.load(listed)["figures"]

EXE = ECHO = EMULATOR = PROMETHEUS = PROMTOOL = None
SANITIZED = False  # a sanitizer build: no memory bounds


def read_line(stream, timeout):
    """One line from a pipe, or None when none came within `timeout`."""
    line = b""
    limit = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = limit - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        byte = os.read(stream.fileno(), 1)
        if not byte:
            return None
        line += byte
    return line.decode()


def command(args):
    return ([EMULATOR] if EMULATOR else []) + [EXE] + list(args)


class EchoFleet:
    """One sorvane-echo process with a listener per (address, delay in ms);
    Python echoes when no sorvane-echo was given."""

    def __init__(self, listeners):
        self.proc = None
        if ECHO is None:
            self.peers = [UdpEcho(address, delay=delay / 1000) for address, delay in listeners]
            self.targets = [f"{address}:{peer.port}"
                            for (address, _), peer in zip(listeners, self.peers)]
            return
        args = [ECHO, "--rate-limit", "0"]
        for address, delay in listeners:
            args += ["--listen", f"{address}:0,delay={delay}"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.targets = []
        for _ in listeners:
            line = read_line(self.proc.stdout, 10)
            match = re.search(r"listening on (\S+:\d+)", line or "")
            if not match:
                self.close()
                raise RuntimeError(f"sorvane-echo did not start: {line!r}")
            self.targets.append(match.group(1))

    def close(self):
        if self.proc is None:
            for peer in self.peers:
                peer.close()
            return
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Exporter:
    """sorvane-probe --serve on a free loopback port, read back from stderr."""

    def __init__(self, listen="127.0.0.1:0", extra=(), env=None, limit_descriptors=None):
        def limit():
            if limit_descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_descriptors, limit_descriptors))
        self.proc = subprocess.Popen([EXE, "--serve", listen, *extra], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=None if env is None else {**os.environ, **env},
                                     preexec_fn=limit)
        line = read_line(self.proc.stderr, 10)
        match = re.search(r"listening on http://([\d.]+):(\d+)$", (line or "").strip())
        if not match:
            self.proc.kill()
            raise RuntimeError(f"exporter did not start: {line!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        self.address = f"{self.host}:{self.port}"

    def get(self, path, headers=None, timeout=60, method="GET", data=None, source=None):
        """(status, content type, body) of a GET, or of another method; from
        the loopback address `source` when given (the exporter's limits are
        per client address)."""
        if source is None:
            request = urllib.request.Request(f"http://{self.address}{path}",
                                             headers=headers or {}, method=method, data=data)
            try:
                with urllib.request.urlopen(request, timeout=timeout) as response:
                    return (response.status, response.headers["Content-Type"],
                            response.read().decode())
            except urllib.error.HTTPError as error:
                return error.code, error.headers["Content-Type"], error.read().decode()
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout,
                                                source_address=(source, 0))
        try:
            connection.request(method, path, body=data, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            connection.close()

    def probe(self, targets, rounds=None, headers=None, timeout=60, source=None):
        query = [("target", t) for t in targets]
        if rounds is not None:
            query.append(("rounds", str(rounds)))
        return self.get("/probe?" + urllib.parse.urlencode(query), headers, timeout,
                        source=source)

    def own_metric(self, name):
        return parse_exposition(self.get("/metrics")[2]).get(name, {})

    def wait_for(self, name, value, timeout=20):
        limit = time.monotonic() + timeout
        while time.monotonic() < limit:
            if self.own_metric(name).get("", None) == value:
                return
            time.sleep(0.02)
        raise AssertionError(f"{name} never became {value}")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout)
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, err

    def close(self):
        if self.proc.poll() is None:
            self.stop()

    def rss_bytes(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def timed_get(self, path, headers=None):
        """(seconds, status) of a GET on a new connection."""
        started = time.monotonic()
        status = self.get(path, headers, timeout=30)[0]
        return time.monotonic() - started, status


def parse_exposition(text):
    """{name: {label text: value}} of the samples; "" for no labels."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)", line)
        assert match, f"not a sample line: {line!r}"
        samples.setdefault(match.group(1), {})[match.group(2) or ""] = float(match.group(3))
    return samples


def by_target(samples, name):
    return {re.fullmatch(r'target="(.*)"', k).group(1): v for k, v in samples.get(name, {}).items()}


def promtool_check_metrics(test, text):
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=30)
    test.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
    test.assertEqual(check.stdout.decode() + check.stderr.decode(), "", "promtool has remarks")


def free_tcp_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def needs_exporter(cls):
    return unittest.skipIf(EMULATOR_GIVEN, "the exporter is built for Linux only")(cls)


EMULATOR_GIVEN = "--emulator" in sys.argv


@needs_exporter
class PrometheusTest(unittest.TestCase):
    """A real Prometheus scrapes the exporter with the configuration the
    README gives: a set in one measurement, endpoints one a scrape through the
    relabelling (an IPv6 one among them), the exporter's own counters, the
    README's rules. What it stored is compared with the responders' known
    delays."""

    FAST_MS, SLOW_MS, SHARED_FAST_MS, SHARED_SLOW_MS, IPV6_MS = 20, 60, 5, 40, 30
    SCRAPE_S = 10

    @classmethod
    def setUpClass(cls):
        # Two listeners share 127.0.0.5: the measurement needs two runs.
        # And a fleet of 30 prompt ones, scraped one a scrape.
        cls.echo = EchoFleet([("127.0.0.2", cls.FAST_MS), ("127.0.0.3", cls.SLOW_MS),
                              ("127.0.0.5", cls.SHARED_FAST_MS), ("127.0.0.5", cls.SHARED_SLOW_MS),
                              ("[::1]", cls.IPV6_MS)]
                             + [(f"127.0.3.{i}", 1) for i in range(1, 31)])
        cls.fast, cls.slow, cls.shared_fast, cls.shared_slow, cls.ipv6 = cls.echo.targets[:5]
        cls.fleet = cls.echo.targets[5:]
        cls.silent = f"127.0.0.4:{closed_port('127.0.0.4')}"
        cls.exporter = Exporter()
        cls.tmp = tempfile.TemporaryDirectory()
        config = os.path.join(cls.tmp.name, "prometheus.yml")
        rules = os.path.abspath(os.path.join(PROMETHEUS_DIR, "sorvane.rules.yml"))
        with open(config, "w") as f:
            f.write(f"""
global:
  scrape_interval: {cls.SCRAPE_S}s
  scrape_timeout: {cls.SCRAPE_S}s
  evaluation_interval: 1s
  external_labels:
    vantage: test
rule_files: ["{rules}"]
scrape_configs:
  - job_name: sorvane_set
    metrics_path: /probe
    params:
      target: ["{cls.fast}", "{cls.slow}", "{cls.silent}", "{cls.shared_fast}", "{cls.shared_slow}"]
      rounds: ["5"]
    static_configs:
      - targets: ["{cls.exporter.address}"]
        labels:
          set: test_set
  - job_name: sorvane_endpoints
    metrics_path: /probe
    params:
      rounds: ["5"]
    static_configs:
      - targets: ["{cls.fast}", "{cls.slow}", "{cls.ipv6}"]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "{cls.exporter.address}"
  - job_name: sorvane_fleet
    metrics_path: /probe
    params:
      rounds: ["1"]
    static_configs:
      - targets: {json.dumps(cls.fleet)}
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "{cls.exporter.address}"
  - job_name: sorvane_exporter
    static_configs:
      - targets: ["{cls.exporter.address}"]
""")
        cls.web = f"127.0.0.1:{free_tcp_port()}"
        cls.log = open(os.path.join(cls.tmp.name, "prometheus.log"), "w+")
        cls.prometheus = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(cls.tmp.name, 'data')}",
             f"--web.listen-address={cls.web}"],
            stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT)
        cls.wait_until_scraped()

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.terminate()
        cls.prometheus.wait(30)
        cls.log.close()
        cls.exporter.close()
        cls.echo.close()
        cls.tmp.cleanup()

    @classmethod
    def query(cls, expr):
        url = f"http://{cls.web}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    @classmethod
    def wait_until_scraped(cls):
        """Every job scraped at least once and the recording rule evaluated."""
        limit = time.monotonic() + 90
        while time.monotonic() < limit:
            try:
                jobs = {m["job"] for m, v in cls.query("up == 1")}
                if ({"sorvane_set", "sorvane_endpoints", "sorvane_exporter"} <= jobs
                        and len(cls.query('sorvane_probe_success{job="sorvane_fleet"}')) == 30
                        and len(cls.query('sorvane_probe_success{job="sorvane_endpoints"}')) == 3
                        and cls.query('set:sorvane_score_seconds:best{set="test_set"}')):
                    return
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            if cls.prometheus.poll() is not None:
                break
            time.sleep(0.5)
        cls.log.seek(0)
        raise RuntimeError("Prometheus did not scrape every job:\n" + cls.log.read()[-4000:])

    def series(self, name, job):
        return {m["target"]: v for m, v in self.query(f'{name}{{job="{job}"}}')}

    def assert_delay(self, seconds, delay_ms):
        # The responder holds each echo delay_ms; loopback and a loaded
        # machine add a little on top, never take any away.
        self.assertGreaterEqual(seconds, delay_ms / 1000)
        self.assertLess(seconds, delay_ms / 1000 + 0.025, f"{seconds} s for a {delay_ms} ms echo")

    def test_set_measured_together_and_ranked(self):
        job = "sorvane_set"
        delays = {self.fast: self.FAST_MS, self.slow: self.SLOW_MS,
                  self.shared_fast: self.SHARED_FAST_MS, self.shared_slow: self.SHARED_SLOW_MS}
        answered = set(delays)
        mean = self.series("sorvane_rtt_mean_seconds", job)
        self.assertEqual(set(mean), answered, "no figures for the silent target")
        for target, delay in delays.items():
            self.assert_delay(mean[target], delay)
        rms = self.series("sorvane_rtt_rms_seconds", job)
        stddev = self.series("sorvane_rtt_stddev_seconds", job)
        for target in answered:
            self.assertGreaterEqual(rms[target], mean[target])
            self.assertLess(stddev[target], 0.010)
        # One ranking across both runs, by delay.
        self.assertEqual(self.series("sorvane_rank", job),
                         {self.shared_fast: 1, self.fast: 2, self.shared_slow: 3, self.slow: 4})
        self.assertEqual(self.series("sorvane_loss_ratio", job), dict.fromkeys(answered, 0))
        self.assertEqual(self.series("sorvane_probe_success", job),
                         {**dict.fromkeys(answered, 1), self.silent: 0})
        self.assertEqual(self.series("sorvane_target_status", job),
                         {**dict.fromkeys(answered, 0), self.silent: 8})
        self.assertEqual(self.series("sorvane_replies", job),
                         {**dict.fromkeys(answered, 25), self.silent: 0})
        score = self.series("sorvane_score_seconds", job)
        self.assertLess(score[self.fast], score[self.slow])
        run = {m["__name__"]: v for m, v in self.query(
            '{job="sorvane_set", __name__=~"sorvane_(expected_replies|run_status|'
            'run_duration_seconds|library_runs)"}')}
        self.assertEqual(run["sorvane_expected_replies"], 25)
        self.assertEqual(run["sorvane_run_status"], 0)
        # 127.0.0.5 twice: two runs; a third (an IPv6 one) when a scrape of
        # sorvane_endpoints, which names ::1, shared the measurement, as a
        # loaded machine makes the scrapes meet.
        self.assertIn(run["sorvane_library_runs"], (2, 3), "127.0.0.5 twice: two runs")
        self.assertGreater(run["sorvane_run_duration_seconds"], 3.0)
        self.assertLess(run["sorvane_run_duration_seconds"], self.SCRAPE_S)

    def test_relabelled_endpoints_one_a_scrape(self):
        results = self.query('sorvane_rtt_mean_seconds{job="sorvane_endpoints"}')
        delays = {self.fast: self.FAST_MS, self.slow: self.SLOW_MS, self.ipv6: self.IPV6_MS}
        self.assertEqual({m["instance"] for m, _ in results}, set(delays))
        for metric, value in results:
            self.assertEqual(metric["target"], metric["instance"])
            self.assert_delay(value, delays[metric["target"]])
        self.assertEqual(self.series("sorvane_rank", "sorvane_endpoints"),
                         dict.fromkeys(delays, 1), "each alone in its measurement")

    def test_fleet_of_one_target_scrapes_shares_runs(self):
        # 30 scrapes in every 10 s interval, each about 1.5 s of run alone:
        # only shared runs answer them all.
        up = self.query('up{job="sorvane_fleet"}')
        self.assertEqual(len(up), 30)
        self.assertEqual({v for _, v in up}, {1.0}, "every scrape answered")
        self.assertEqual(set(self.series("sorvane_rtt_mean_seconds", "sorvane_fleet")),
                         set(self.fleet))
        self.assertEqual(set(self.series("sorvane_rank", "sorvane_fleet").values()), {1.0},
                         "each ranked among its own one target")
        # The exporter's own counters are those of its job's latest scrape,
        # which may have come just after the first run: they get a few
        # scrapes to show more than one run.
        limit = time.monotonic() + 4 * self.SCRAPE_S
        while True:
            runs = self.query('sorvane_exporter_runs_total{job="sorvane_exporter"}')[0][1]
            requests = self.query(
                'sorvane_exporter_run_requests_total{job="sorvane_exporter"}')[0][1]
            if requests > runs or time.monotonic() > limit:
                break
            time.sleep(0.5)
        self.assertGreater(requests, runs, "runs were shared")

    def test_recording_rule_names_the_best_target(self):
        best = self.query('set:sorvane_score_seconds:best{set="test_set"}')
        self.assertEqual(len(best), 1, best)
        self.assertEqual(best[0][0]["target"], self.shared_fast)

    def test_exporter_counters_scraped(self):
        # The exporter job may have been scraped before the first run ended.
        limit = time.monotonic() + 4 * self.SCRAPE_S
        while True:
            runs = self.query('sorvane_exporter_runs_total{job="sorvane_exporter"}')
            self.assertEqual(len(runs), 1)
            if runs[0][1] >= 1 or time.monotonic() > limit:
                break
            time.sleep(0.5)
        self.assertGreaterEqual(runs[0][1], 1)
        info = self.query("sorvane_exporter_build_info")
        version = subprocess.run([EXE, "--version"], capture_output=True).stdout.decode().split()[-1]
        self.assertEqual(info[0][0]["version"], version)


@needs_exporter
class HttpTest(unittest.TestCase):
    """The HTTP interface: refused requests, the queue, the scrape timeout,
    clients that go away, loopback by default, a clean stop."""

    def setUp(self):
        self.echo = EchoFleet([("127.0.0.2", 2), ("127.0.0.2", 2)])
        self.target, self.same_address = self.echo.targets
        self.exporter = Exporter()

    def tearDown(self):
        self.exporter.close()
        self.echo.close()

    def test_bad_requests_get_400_and_one_line(self):
        t = self.target
        cases = [
            ("no_target", "/probe", {}, "no target"),
            ("only_rounds", "/probe?rounds=5", {}, "no target"),
            ("bad_port", f"/probe?target={t}&target=127.0.0.3:0", {}, "port must be a number"),
            ("no_host", "/probe?target=:7", {}, "has no host"),
            ("host_too_long", "/probe?target=" + "a" * 254, {}, "characters long"),
            ("ipv6_unclosed", "/probe?target=%5B%3A%3A1", {}, "has '[' without ']'"),
            ("ipv6_or_port", "/probe?target=%3A%3A1%3A7", {}, "reads two ways"),
            ("family_both", f"/probe?target={t}&family=both", {}, "family=4 and family=6"),
            ("family_unknown", f"/probe?target={t}&family=5", {}, "family must be 4 or 6"),
            ("blank_in_host", "/probe?target=127.0.0.2%20x", {}, "printable characters"),
            ("rounds_0", f"/probe?target={t}&rounds=0", {}, "from 1 to 1000, not '0'"),
            ("rounds_1001", f"/probe?target={t}&rounds=1001", {}, "not '1001'"),
            ("rounds_text", f"/probe?target={t}&rounds=many", {}, "not 'many'"),
            ("too_many_targets",
             "/probe?" + "&".join(f"target=127.0.0.{2 + p % 200}:{1000 + p}" for p in range(2001)),
             {}, "more than 2000 targets"),
            ("too_costly", f"/probe?target={t}&target=127.0.0.3&rounds=1000&target=127.0.0.5"
             "&target=127.0.0.6&target=127.0.0.7&target=127.0.0.8&target=127.0.0.9"
             "&target=127.0.0.10&target=127.0.0.11&target=127.0.0.12&target=127.0.0.13", {},
             "more than this exporter allows for one request (50.0 s, --max-run-seconds)"),
            ("rounds_twice_alike", f"/probe?target={t}&rounds=2&rounds=2", {},
             "rounds is given twice"),
            ("encoded_ampersand", f"/probe?target={t}%26rounds=1000", {},
             "port must be a number"),
            ("bad_escape", f"/probe?target={t}%2", {}, "percent escape"),
            ("multicast", "/probe?target=224.0.0.1:7", {}, "multicast"),
            ("this_network", "/probe?target=0.0.0.0:7", {}, "0.0.0.0/8"),
            ("loopback_broadcast", "/probe?target=127.255.255.255:7", {}, "broadcast"),
            ("unknown_parameter", f"/probe?target={t}&module=udp", {}, "unknown parameter"),
            ("bad_timeout_header", f"/probe?target={t}",
             {"X-Prometheus-Scrape-Timeout-Seconds": "soon"}, "positive number"),
        ]
        for name, path, headers, reason in cases:
            with self.subTest(name):
                status, _, body = self.exporter.get(path, headers)
                self.assertEqual(status, 400, body)
                self.assertIn(reason, body)
                self.assertEqual(body.count("\n"), 1, body)
                self.assertTrue(body.endswith("\n"))
        refused = self.exporter.own_metric("sorvane_exporter_refused_requests_total")
        self.assertEqual(refused['reason="bad_request"'], len(cases))
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], 0,
                         "nothing was measured for a bad request")

    def test_other_methods_and_paths_are_refused_with_a_reason(self):
        cases = [
            # (method, path, body, status, reason)
            ("POST", "/probe", b"target=127.0.0.2:7", 405, "only GET"),
            ("PUT", "/metrics", b"x", 405, "only GET"),
            ("DELETE", "/probe", None, 405, "only GET"),
            ("POST", "/metrics", None, 405, "only GET"),  # no body, no Content-Length
            ("GET", "/nothing", None, 404, "GET /probe and GET /metrics"),
            ("POST", "/nothing", b"x", 404, "GET /probe and GET /metrics"),
        ]
        for method, path, data, code, reason in cases:
            with self.subTest(f"{method} {path}"):
                status, _, body = self.exporter.get(path, method=method, data=data)
                self.assertEqual(status, code, body)
                self.assertIn(reason, body)
                self.assertEqual(body.count("\n"), 1, body)
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], 0)

    def test_answer_is_clean_exposition(self):
        unresolvable = "255.255.255.255"  # names no address, without a look-up
        status, content_type, body = self.exporter.probe([self.target, unresolvable], rounds=2)
        self.assertEqual(status, 200, body)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        promtool_check_metrics(self, body)
        samples = parse_exposition(body)
        self.assertEqual(by_target(samples, "sorvane_probe_success"),
                         {self.target: 1, unresolvable: 0})
        status_codes = by_target(samples, "sorvane_target_status")
        self.assertEqual(status_codes[self.target], 0)
        self.assertNotEqual(status_codes[unresolvable], 0)
        for name in ("sorvane_rtt_mean_seconds", "sorvane_rtt_rms_seconds",
                     "sorvane_rtt_stddev_seconds", "sorvane_loss_ratio", "sorvane_score_seconds",
                     "sorvane_rank"):
            self.assertEqual(set(by_target(samples, name)), {self.target}, name)
        status, _, own = self.exporter.get("/metrics")
        self.assertEqual(status, 200)
        promtool_check_metrics(self, own)
        self.assertEqual(parse_exposition(own)["sorvane_exporter_runs_total"][""], 1)

    def test_ipv6_targets_are_labelled_as_the_request_gave_them(self):
        # Prometheus sends the brackets and a zone's '%' percent-encoded.
        v6 = "[::1]:7"
        status, _, body = self.exporter.get(
            "/probe?" + urllib.parse.urlencode([("target", v6), ("target", self.target),
                                                ("rounds", "1")]))
        self.assertEqual(status, 200, body)
        promtool_check_metrics(self, body)
        samples = parse_exposition(body)
        self.assertEqual(set(by_target(samples, "sorvane_target_status")), {v6, self.target})
        self.assertEqual(by_target(samples, "sorvane_probe_success")[self.target], 1)
        # family=6 chooses a name's address: an IPv4 literal is measured as written.
        status, _, body = self.exporter.get(
            "/probe?" + urllib.parse.urlencode([("target", self.target), ("family", "6")]))
        self.assertEqual(status, 200, body)
        samples = parse_exposition(body)
        self.assertEqual(by_target(samples, "sorvane_target_status"), {self.target: 0})

    def test_shared_address_and_duplicates(self):
        # Two ports of one address take two runs; "localhost" names the
        # address and port of an earlier target: a duplicate, not probed again.
        # (sorvane-echo does not answer 127.0.0.1's own datagrams, so that
        # port is a silent one.)
        port = closed_port("127.0.0.1")
        silent = f"127.0.0.1:{port}"
        duplicate = f"localhost:{port}"
        targets = [self.target, self.same_address, silent, duplicate]
        status, _, body = self.exporter.probe(targets, rounds=2)
        self.assertEqual(status, 200, body)
        promtool_check_metrics(self, body)
        samples = parse_exposition(body)
        self.assertEqual(by_target(samples, "sorvane_probe_success"),
                         {self.target: 1, self.same_address: 1, silent: 0, duplicate: 0})
        self.assertEqual(set(by_target(samples, "sorvane_rtt_mean_seconds")),
                         {self.target, self.same_address})
        self.assertEqual(sorted(by_target(samples, "sorvane_rank").values()), [1, 2])
        self.assertEqual(by_target(samples, "sorvane_replies"),
                         {self.target: 10, self.same_address: 10, silent: 0})
        self.assertEqual(by_target(samples, "sorvane_target_status"),
                         {self.target: 0, self.same_address: 0, silent: 8, duplicate: 102})
        self.assertEqual(samples["sorvane_library_runs"][""], 2)
        self.assertEqual(samples["sorvane_timestamps_info"], {'timestamps="user"': 1})

    def test_kernel_timestamps_are_asked_for_every_run_and_shown(self):
        exporter = Exporter(extra=["--timestamps", "kernel"])
        try:
            status, _, body = exporter.probe([self.target, self.same_address], rounds=1)
            self.assertEqual(status, 200, body)
            promtool_check_metrics(self, body)
            samples = parse_exposition(body)
            self.assertEqual(samples["sorvane_timestamps_info"], {'timestamps="kernel"': 1})
            self.assertEqual(by_target(samples, "sorvane_replies"),
                             {self.target: 5, self.same_address: 5})
        finally:
            exporter.close()

    def test_listens_on_loopback_only_by_default(self):
        exporter = Exporter(listen="0")  # only a port: 127.0.0.1
        try:
            self.assertEqual(exporter.host, "127.0.0.1")
            self.assertEqual(exporter.get("/")[0], 200)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.2", exporter.port), timeout=5).close()
        finally:
            exporter.close()

    def start(self, targets, rounds, headers=None):
        """A /probe request on a thread of its own; its answer in the list."""
        answer = []
        thread = threading.Thread(
            target=lambda: answer.append(self.exporter.probe(targets, rounds, headers)))
        thread.start()
        return thread, answer

    def test_stop_answers_everyone_and_ends_within_a_second(self):
        # A run of about 2.5 s under way; requests with other rounds wait
        # behind it. SIGTERM: the run is abandoned, everyone is answered 503
        # and the process ends at once, with status 0.
        running, first = self.start([self.target], 100)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        waiters = []
        for count in range(1, 4):
            waiters.append(self.start([self.target], 1))
            self.exporter.wait_for("sorvane_exporter_requests_waiting", count)
        idle = socket.create_connection((self.exporter.host, self.exporter.port))
        started = time.monotonic()
        code, err = self.exporter.stop()
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - started, 1.5, "a second, and slack for a loaded machine")
        for thread, answer in [(running, first)] + waiters:
            thread.join(30)
            self.assertEqual(answer[0][:1] + answer[0][2:], (503, "shutting down\n"))
        idle.close()

    def test_a_stop_right_after_the_start_ends_it(self):
        # SIGTERM as soon as the exporter says it listens, before its accept
        # loop may have run: the stop must not be lost. On one CPU with this
        # process the exporter's threads start late, as on a loaded machine.
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(mask)})
        try:
            for attempt in range(20):
                exporter = Exporter()
                try:
                    code, err = exporter.stop(timeout=10)
                except subprocess.TimeoutExpired:
                    exporter.proc.kill()
                    exporter.proc.wait()
                    self.fail(f"attempt {attempt}: still serving 10 s after SIGTERM")
                self.assertEqual(code, 0, err)
        finally:
            os.sched_setaffinity(0, mask)

    def test_scrape_timeout_limits_the_wait(self):
        timeout = {"X-Prometheus-Scrape-Timeout-Seconds": "3"}
        running, first = self.start([self.target], 100)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        # 3 s less 0.5 s for the answer leaves a 1.5 s run about 1 s of wait,
        # less than the 2.5 s the run under way still takes.
        started = time.monotonic()
        status, _, body = self.exporter.probe([self.target], 1, timeout)
        waited = time.monotonic() - started
        self.assertEqual(status, 503, body)
        self.assertIn("would come too late", body)
        self.assertGreater(waited, 0.8)
        self.assertLess(waited, 2.0)
        # A run that cannot fit the timeout at all is refused at once.
        status, _, body = self.exporter.probe([self.target], 1, {
            "X-Prometheus-Scrape-Timeout-Seconds": "1"})
        self.assertEqual(status, 503, body)
        self.assertIn("more than the scrape timeout leaves", body)
        # A timeout however long is a wait the clock can hold: this one waits
        # for the run under way, then is answered.
        status, _, body = self.exporter.probe([self.target], 1, {
            "X-Prometheus-Scrape-Timeout-Seconds": "9" * 16})
        self.assertEqual(status, 200, body)
        running.join(30)
        self.assertEqual(first[0][0], 200)
        status, _, body = self.exporter.probe([self.target], 1, timeout)
        self.assertEqual(status, 200, body)
        refused = self.exporter.own_metric("sorvane_exporter_refused_requests_total")
        self.assertEqual(refused['reason="timeout"'], 2)

    def test_client_gone_mid_run(self):
        request = (f"GET /probe?target={self.target}&rounds=20 HTTP/1.1\r\n"
                   f"Host: {self.exporter.address}\r\n\r\n").encode()
        for reset in (False, True):
            with self.subTest("reset" if reset else "closed"):
                runs = self.exporter.own_metric("sorvane_exporter_runs_total")[""]
                sock = socket.create_connection((self.exporter.host, self.exporter.port))
                sock.sendall(request)
                self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
                if reset:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                self.exporter.wait_for("sorvane_exporter_runs_total", runs + 1)
                self.exporter.wait_for("sorvane_exporter_run_in_progress", 0)
                time.sleep(0.2)  # the answer written to the closed connection
                self.assertIsNone(self.exporter.proc.poll(), "the exporter ended")
                status, _, body = self.exporter.probe([self.target], 1)
                self.assertEqual(status, 200, body)


def connect_from(source, exporter):
    """A connection to the exporter from the loopback address `source`."""
    return socket.create_connection((exporter.host, exporter.port), timeout=30,
                                    source_address=(source, 0))


def raise_descriptor_limit(wanted):
    """This process's descriptors, and so the exporters' it starts, raised
    towards `wanted` as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def start_request(exporter, targets, rounds, headers=None, source=None):
    """A /probe request on a thread of its own; its answer in the list."""
    answer = []
    thread = threading.Thread(
        target=lambda: answer.append(exporter.probe(targets, rounds, headers, source=source)))
    thread.start()
    return thread, answer


@needs_exporter
class SharedRunTest(unittest.TestCase):
    """Requests that wait together are measured in one shared run, each
    answered with its own targets and ranks; a target's figures do not
    depend on what shares its run."""

    @classmethod
    def setUpClass(cls):
        # Five endpoints of known delay, then 100 prompt ones on 127.0.1.x.
        cls.delays = {"A": 2, "B": 10, "C": 5, "D": 2, "far": 20}
        others = [(f"127.0.1.{i}", 1) for i in range(1, 101)]
        cls.echo = EchoFleet([("127.0.0.2", 2), ("127.0.0.3", 10), ("127.0.0.5", 5),
                              ("127.0.0.6", 2), ("127.0.0.7", 20), ("127.0.0.8", 1)] + others)
        names = ["A", "B", "C", "D", "far", "busy"]
        cls.at = dict(zip(names, cls.echo.targets))
        cls.others = cls.echo.targets[len(names):]
        cls.exporter = Exporter()

    @classmethod
    def tearDownClass(cls):
        cls.exporter.close()
        cls.echo.close()

    def counters(self):
        return (self.exporter.own_metric("sorvane_exporter_runs_total")[""],
                self.exporter.own_metric("sorvane_exporter_run_requests_total")[""])

    def keep_busy(self, rounds=150):
        """A run sending (1.5 s at 150 rounds, then 1.5 s of waiting for late
        replies), so that what comes next waits: a run starts beside another
        only once that one has sent its last probe."""
        busy = start_request(self.exporter, [self.at["busy"]], rounds)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        return busy

    def test_waiting_requests_share_a_run_each_with_its_own_targets(self):
        at = self.at
        runs, requests = self.counters()
        busy = self.keep_busy()
        # B in two requests; D asks for other rounds.
        wanted = [([at["A"], at["B"]], 2), ([at["B"], at["C"]], 2), ([at["D"]], 3)]
        started = []
        for count, (targets, rounds) in enumerate(wanted, 1):
            started.append(start_request(self.exporter, targets, rounds))
            self.exporter.wait_for("sorvane_exporter_requests_waiting", count)
        for thread, _ in [busy] + started:
            thread.join(60)
        answers = [parse_exposition(answer[0][2]) for _, answer in started]
        for (_, answer), (targets, _) in zip(started, wanted):
            self.assertEqual(answer[0][0], 200, answer)
        for samples, (targets, rounds) in zip(answers, wanted):
            self.assertEqual(set(by_target(samples, "sorvane_probe_success")), set(targets))
            self.assertEqual(by_target(samples, "sorvane_replies"),
                             dict.fromkeys(targets, rounds * 5), "each probed once, in full")
        # Ranked among its own targets: B is second in both, C first in its own.
        self.assertEqual(by_target(answers[0], "sorvane_rank"), {at["A"]: 1, at["B"]: 2})
        self.assertEqual(by_target(answers[1], "sorvane_rank"), {at["C"]: 1, at["B"]: 2})
        self.assertEqual(by_target(answers[2], "sorvane_rank"), {at["D"]: 1})
        # The busy run, one shared by the two requests of 2 rounds, one for D.
        self.assertEqual(self.counters(), (runs + 3, requests + 4))

    def test_figures_alone_and_among_a_hundred_others_agree(self):
        far = self.at["far"]
        status, _, body = self.exporter.probe([far], 5)
        self.assertEqual(status, 200, body)
        alone = parse_exposition(body)
        runs, requests = self.counters()
        busy = self.keep_busy(rounds=400)  # 5.5 s: time for 101 requests to queue, also slowed
        # From 26 client addresses: one may have only so many requests waiting.
        crowd = [start_request(self.exporter, [far], 5)]
        crowd += [start_request(self.exporter, [other], 5, source=f"127.0.8.{1 + i % 25}")
                  for i, other in enumerate(self.others)]
        self.exporter.wait_for("sorvane_exporter_requests_waiting", len(crowd))
        for thread, _ in [busy] + crowd:
            thread.join(60)
        answer = crowd[0][1][0]
        self.assertEqual(answer[0], 200, answer)
        shared = parse_exposition(answer[2])
        self.assertEqual(self.counters(), (runs + 2, requests + 102), "one run for all 101")
        mean_alone = by_target(alone, "sorvane_rtt_mean_seconds")[far]
        mean_shared = by_target(shared, "sorvane_rtt_mean_seconds")[far]
        self.assertAlmostEqual(mean_alone, mean_shared, delta=0.001)
        self.assertEqual(by_target(alone, "sorvane_loss_ratio"),
                         by_target(shared, "sorvane_loss_ratio"))
        self.assertEqual(by_target(shared, "sorvane_rank"), {far: 1})
        for _, others in crowd[1:]:
            self.assertEqual(others[0][0], 200)
            self.assertEqual(list(by_target(parse_exposition(others[0][2]),
                                            "sorvane_probe_success").values()), [1])


@needs_exporter
class Ipv6Test(unittest.TestCase):
    """IPv6 targets through the exporter: literals, a name's address by
    family, runs shared across families, --allow-target's IPv6 blocks."""

    @classmethod
    def setUpClass(cls):
        cls.echo = EchoFleet([("127.0.0.2", 2), ("[::1]", 20), ("127.0.0.3", 2), ("127.0.0.4", 1)])
        cls.v4, cls.v6, cls.v4b, cls.busy = cls.echo.targets
        cls.v4_port = cls.v4.rsplit(":", 1)[1]
        cls.v6_port = cls.v6.rsplit(":", 1)[1]
        cls.hosts = tempfile.NamedTemporaryFile("w", suffix=".hosts")
        cls.hosts.write("127.0.0.2 both.test\n::1 both.test v6only.test\n")
        cls.hosts.flush()
        cls.exporter = Exporter(env={"SORVANE_PROBE_HOSTS": cls.hosts.name})

    @classmethod
    def tearDownClass(cls):
        cls.exporter.close()
        cls.echo.close()
        cls.hosts.close()

    def answered(self, exporter, targets, family=None, rounds=2):
        query = [("target", t) for t in targets] + [("rounds", str(rounds))]
        if family is not None:
            query.append(("family", family))
        status, _, body = exporter.get("/probe?" + urllib.parse.urlencode(query))
        self.assertEqual(status, 200, body)
        promtool_check_metrics(self, body)
        return parse_exposition(body)

    def test_literals_and_names_by_family(self):
        cases = [
            ("literal", [self.v6], None),
            ("literal, whatever the family", [self.v6], "4"),
            ("both families, family=6", [f"both.test:{self.v6_port}"], "6"),
            ("both families, IPv4 by default", [f"both.test:{self.v4_port}"], None),
            ("IPv6 only, IPv6 by default", [f"v6only.test:{self.v6_port}"], None),
        ]
        for name, targets, family in cases:
            with self.subTest(name):
                samples = self.answered(self.exporter, targets, family)
                self.assertEqual(by_target(samples, "sorvane_probe_success"),
                                 dict.fromkeys(targets, 1))
                self.assertEqual(by_target(samples, "sorvane_replies"), dict.fromkeys(targets, 10))
        # family=4: the IPv6-only name has no address of that family.
        target = f"v6only.test:{self.v6_port}"
        samples = self.answered(self.exporter, [target], "4")
        self.assertEqual(by_target(samples, "sorvane_target_status"), {target: 101})

    def test_requests_of_both_families_share_a_run(self):
        runs = self.exporter.own_metric("sorvane_exporter_runs_total")[""]
        busy = start_request(self.exporter, [self.busy], 150)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        # ::1 in both; each request ranked among its own targets.
        wanted = [[self.v4, self.v6], [self.v6, self.v4b]]
        started = []
        for count, targets in enumerate(wanted, 1):
            started.append(start_request(self.exporter, targets, 2))
            self.exporter.wait_for("sorvane_exporter_requests_waiting", count)
        for thread, _ in [busy] + started:
            thread.join(60)
        for (_, answer), targets in zip(started, wanted):
            self.assertEqual(answer[0][0], 200, answer)
            samples = parse_exposition(answer[0][2])
            self.assertEqual(by_target(samples, "sorvane_replies"), dict.fromkeys(targets, 10))
            self.assertEqual(sorted(by_target(samples, "sorvane_rank").values()), [1, 2])
        # 20 ms on ::1 ranks it behind either 2 ms IPv4 echo, by more than a
        # loaded machine delays an echo.
        first = parse_exposition(started[0][1][0][2])
        self.assertEqual(by_target(first, "sorvane_rank"), {self.v4: 1, self.v6: 2})
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], runs + 2,
                         "the busy run, then one shared by both requests")

    def test_ipv6_destinations_are_held_to_allow_target(self):
        # The library measures no IPv4-mapped address (not one host): 400
        # under any block, ::/0 included.
        mapped_v4 = f"[::ffff:127.0.0.2]:{self.v4_port}"
        cases = [
            (["127.0.0.2/32", "::1/128"], self.v6, 200),
            (["127.0.0.2/32", "::1/128"], "[::2]:7", 403),
            (["127.0.0.2/32", "::1/128"], f"v6only.test:{self.v6_port}", 200),
            (["127.0.0.2/32"], f"v6only.test:{self.v6_port}", 403),  # by the address named
            (["127.0.0.2/32", "::1/128"], mapped_v4, 400),
            (["::/0"], mapped_v4, 400),
            (["::/0"], self.v6, 200),
            (["::/0"], self.v4, 403),
        ]
        exporters = {}
        try:
            for blocks, target, expected in cases:
                with self.subTest(blocks=blocks, target=target):
                    key = tuple(blocks)
                    if key not in exporters:
                        extra = [arg for block in blocks for arg in ("--allow-target", block)]
                        exporters[key] = Exporter(extra=extra,
                                                  env={"SORVANE_PROBE_HOSTS": self.hosts.name})
                    status, _, body = exporters[key].probe([target], rounds=1)
                    self.assertEqual(status, expected, body)
                    if expected == 403:
                        self.assertIn("outside the addresses this exporter may measure", body)
                    if expected == 400:
                        self.assertIn("not the address of one host", body)
        finally:
            for exporter in exporters.values():
                exporter.close()


def children(pid):
    """The process ids of a process's children."""
    found = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        with open(path) as f:
            found += [int(child) for child in f.read().split()]
    return sorted(found)


def process_exists(pid):
    """True while `pid` is a process, also one that has ended but was not
    waited for (a zombie)."""
    return os.path.exists(f"/proc/{pid}")


@needs_exporter
class WorkerTest(unittest.TestCase):
    """Runs in worker processes: a request that comes while a run waits for
    its late replies starts a run of its own; an endpoint is never in two
    runs at once; a worker that ends is replaced, its requests answered with
    an error; nothing outlives the exporter."""

    def setUp(self):
        self.echo = EchoFleet([("127.0.0.2", 1), ("127.0.0.3", 1)])
        self.first, self.second = self.echo.targets
        self.exporter = Exporter()
        self.exporter.get("/metrics")

    def tearDown(self):
        self.exporter.close()
        self.echo.close()

    def workers(self, count=4, replacing=()):
        """The exporter's worker processes once there are `count`, none of
        them one of `replacing` (ended workers stay its children until it
        has waited for them, which a loaded machine delays)."""
        limit = time.monotonic() + 10
        while True:
            found = children(self.exporter.proc.pid)
            if len(found) == count and not set(found) & set(replacing):
                return found
            self.assertLess(time.monotonic(), limit, found)
            time.sleep(0.02)

    def timed_probe(self, targets, rounds):
        """A request on a thread of its own; its answer and when it came."""
        answer = []

        def run():
            status, _, body = self.exporter.probe(targets, rounds)
            answer.append((status, body, time.monotonic()))
        thread = threading.Thread(target=run)
        thread.start()
        return thread, answer

    def test_a_request_during_another_runs_wait_starts_a_run_of_its_own(self):
        # rounds 1 and one target: a few milliseconds of sending, then 1.5 s
        # of waiting for late replies; the second comes 0.4 s into it.
        first, first_answer = self.timed_probe([self.first], 1)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        time.sleep(0.4)
        started = time.monotonic()
        status, _, body = self.exporter.probe([self.second], 1)
        took = time.monotonic() - started
        first.join(30)
        self.assertEqual(status, 200, body)
        self.assertEqual(first_answer[0][0], 200, first_answer)
        duration = parse_exposition(body)["sorvane_run_duration_seconds"][""]
        # Waiting for the first run to end and then its own would be 1.1 s
        # more than its own run.
        self.assertLess(took, 1.2 * duration + 0.5, "it waited for the first run")
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], 2)

    def test_an_endpoint_is_never_probed_by_two_runs_at_once(self):
        # The same endpoint, then the same address on another port, while
        # the first run waits for its late replies: each waits for it to end.
        for again in (self.first, self.first.rsplit(":", 1)[0] + ":9"):
            first, first_answer = self.timed_probe([self.first], 1)
            self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
            time.sleep(0.4)
            second, second_answer = self.timed_probe([again], 1)
            first.join(30)
            second.join(30)
            self.assertEqual(first_answer[0][0], 200, first_answer)
            self.assertEqual(second_answer[0][0], 200, second_answer)
            duration = parse_exposition(second_answer[0][1])["sorvane_run_duration_seconds"][""]
            self.assertGreaterEqual(second_answer[0][2] - first_answer[0][2], 0.9 * duration,
                                    f"{again}: its run started before the first had ended")

    def test_a_worker_that_ends_is_replaced_and_its_request_answered(self):
        before = self.workers()
        probe, answer = self.timed_probe([self.first], 100)  # about 2.5 s
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        for pid in before:
            os.kill(pid, signal.SIGKILL)
        probe.join(30)
        self.assertFalse(probe.is_alive(), "the request hung")
        status, body, _ = answer[0]
        self.assertEqual((status, body), (500, "the measurement failed: its worker process ended\n"))
        after = self.workers(replacing=before)
        self.assertFalse(set(after) & set(before))
        for pid in before:
            self.assertFalse(process_exists(pid), f"worker {pid} was not waited for")
        status, _, body = self.exporter.probe([self.first], 1)
        self.assertEqual(status, 200, body)
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_failed_runs_total")[""], 1)

    def test_a_worker_whose_run_hangs_is_replaced_and_its_request_answered(self):
        # A run of 1.5 s whose worker is stopped: 10 s past its length the
        # worker is ended and started again, and the request gets 500.
        before = self.workers()
        probe, answer = self.timed_probe([self.first], 1)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        for pid in before:
            os.kill(pid, signal.SIGSTOP)
        try:
            probe.join(40)
            self.assertFalse(probe.is_alive(), "the request hung")
            self.assertEqual(answer[0][:2],
                             (500, "the measurement failed: its worker process ended\n"))
            ended = [pid for pid in before if not process_exists(pid)]
            self.assertEqual(len(ended), 1, "the worker of the run, and only it")
        finally:
            for pid in before:
                if process_exists(pid):
                    os.kill(pid, signal.SIGCONT)
        self.workers()
        status, _, body = self.exporter.probe([self.first], 1)
        self.assertEqual(status, 200, body)

    def test_a_stop_ends_every_worker(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            workers = self.workers()
            probe, _ = self.timed_probe([self.first], 400)  # a run of 5.5 s under way
            self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
            code, err = self.exporter.stop(sig)
            probe.join(30)
            self.assertEqual(code, 0, err)
            for pid in workers:
                self.assertFalse(process_exists(pid), f"worker {pid} outlived the exporter")
            self.exporter = Exporter()

    def test_without_workers_runs_are_made_one_at_a_time(self):
        self.exporter.close()
        self.exporter = Exporter(extra=["--run-workers", "0"])
        self.assertEqual(children(self.exporter.proc.pid), [])
        first, first_answer = self.timed_probe([self.first], 1)
        self.exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        time.sleep(0.4)
        started = time.monotonic()
        status, _, body = self.exporter.probe([self.second], 1)
        took = time.monotonic() - started
        first.join(30)
        self.assertEqual(status, 200, body)
        self.assertEqual(first_answer[0][0], 200, first_answer)
        duration = parse_exposition(body)["sorvane_run_duration_seconds"][""]
        self.assertGreater(took, duration + 0.8, "after the first run, then its own")
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], 2)


@needs_exporter
class LimitsTest(unittest.TestCase):
    """What a client sends cannot grow the exporter, hold it or aim it:
    bodies, header floods, slow and idle connections, web pages, targets
    outside --allow-target, slow names."""

    def setUp(self):
        self.echo = EchoFleet([("127.0.0.2", 1)])
        self.target = self.echo.targets[0]
        self.exporter = None

    def tearDown(self):
        if self.exporter:
            self.exporter.close()
        self.echo.close()

    def start(self, *args, **kwargs):
        self.exporter = Exporter(*args, **kwargs)
        return self.exporter

    def flood(self, head, chunk, total):
        """Sends `head`, then `chunk` until `total` bytes or the exporter
        closes; (bytes sent, the answer's status line)."""
        exporter = self.exporter
        sock = socket.create_connection((exporter.host, exporter.port), timeout=30)
        sent = 0
        try:
            sock.sendall(head)
            while sent < total:
                sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        answer = b""
        try:
            while b"\r\n" not in answer:
                more = sock.recv(4096)
                if not more:
                    break
                answer += more
        except OSError:
            pass
        sock.close()
        return sent, answer.split(b"\r\n")[0].decode()

    def test_bodies_and_header_floods_are_refused_unread(self):
        exporter = self.start()
        exporter.get("/metrics")
        before = exporter.rss_bytes()
        gib = 1 << 30
        cases = [
            # (name, head, chunk, total, status)
            ("body_of_1_GiB",
             f"GET /probe?target={self.target} HTTP/1.1\r\nHost: x\r\n"
             f"Content-Length: {gib}\r\n\r\n".encode(), b"x" * (1 << 20), gib, "413"),
            ("chunked_body",
             b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"100000\r\n" + b"x" * 0x100000 + b"\r\n", gib, "413"),
            ("200000_header_lines", b"GET /metrics HTTP/1.1\r\nHost: x\r\n",
             b"X-Filler: a\r\n" * 1000, 200_000 * 13, "431"),
            ("request_line_of_1_MiB", b"GET /probe?target=", b"a" * 65536, 1 << 20, "414"),
        ]
        for name, head, chunk, total, status in cases:
            with self.subTest(name):
                started = time.monotonic()
                sent, line = self.flood(head, chunk, total)
                self.assertIn(f" {status} ", line + " ", line)
                self.assertLess(time.monotonic() - started, 10)
                self.assertLess(exporter.rss_bytes() - before, 20 << 20,
                                f"{sent} bytes sent grew the exporter")
        self.assertEqual(exporter.own_metric("sorvane_exporter_runs_total")[""], 0)
        self.assertEqual(exporter.get("/metrics")[0], 200, "still answering")

    def test_header_limits_are_where_the_documentation_says(self):
        self.start()  # self.flood talks to the exporter started here

        def status_of(lines):
            head = "GET /metrics HTTP/1.1\r\n" + "".join(f"X-{i}: y\r\n" for i in range(lines))
            return self.flood(head.encode() + b"\r\n", b"", 0)[1].split(" ")[1]
        self.assertEqual(status_of(100), "200")
        self.assertEqual(status_of(101), "431")
        long_value = "GET /metrics HTTP/1.1\r\nX-Long: " + "v" * 16500 + "\r\n\r\n"
        self.assertEqual(self.flood(long_value.encode(), b"", 0)[1].split(" ")[1], "431")

    def test_slow_and_idle_connections_hold_only_themselves(self):
        # From four client addresses, 50 each: within each one's share.
        exporter = self.start()
        idle = [connect_from(f"127.0.7.{1 + i % 4}", exporter) for i in range(100)]
        slow = [connect_from(f"127.0.7.{1 + i % 4}", exporter) for i in range(100)]
        for sock in slow:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        stop = threading.Event()

        def trickle():  # a header byte every half second on each slow one
            while not stop.wait(0.5):
                for sock in slow:
                    try:
                        sock.sendall(b"a")
                    except OSError:
                        pass
        dripping = threading.Thread(target=trickle)
        dripping.start()
        try:
            time.sleep(1)
            for _ in range(3):
                seconds, status = exporter.timed_get("/metrics")
                self.assertEqual(status, 200)
                self.assertLess(seconds, 1.0)
                seconds, status = exporter.timed_get(f"/probe?target={self.target}&rounds=1")
                self.assertEqual(status, 200)
                self.assertLess(seconds, 1.6 + 1.0, "one run of 1.6 s, then under a second")
        finally:
            stop.set()
            dripping.join()
            for sock in idle + slow:
                sock.close()

    def test_connections_beyond_the_limit_are_refused_and_idle_ones_end(self):
        # 512 from eight client addresses, each one's share of 64: the limit
        # under 512 + 32 descriptors and the workers' pipes (4 x 2).
        exporter = self.start(limit_descriptors=512 + 32 + 8)
        held = [connect_from(f"127.0.7.{1 + i % 8}", exporter) for i in range(512)]
        try:
            status, _, body = exporter.get("/metrics", timeout=10)
            self.assertEqual((status, body), (503, "busy: too many open connections\n"))
            # Idle connections end after 5 s, and the exporter answers again.
            limit = time.monotonic() + 15
            while exporter.get("/metrics", timeout=10)[0] != 200:
                self.assertLess(time.monotonic(), limit, "idle connections were not closed")
                time.sleep(0.2)
            self.assertEqual(held[0].recv(1), b"", "closed by the exporter")
        finally:
            for sock in held:
                sock.close()

    def test_one_address_borrows_beyond_its_share_of_requests_but_never_the_reserve(self):
        # One address alone: its share of the 1,536 requests is 192, and it
        # may borrow beyond it while 384 stay free for others, so of 1,160
        # requests 1,152 are admitted and 8 answered 429 at once. All name one
        # address, so the others wait for the first, a run of about 6.5 s
        # (rounds 500), and have other rounds each: no two share a run. A
        # request from another address, within its own share, is admitted
        # and leads the next run: it is answered after the run under way and
        # its own, not after the first address's 1,151. When the 1,160 close
        # their connections, those waiting leave at once.
        raise_descriptor_limit(4096)
        exporter = self.start()
        socks = []
        for rounds in [500] + [1 + i % 499 for i in range(1, 1160)]:
            sock = connect_from("127.0.7.9", exporter)
            sock.sendall(f"GET /probe?target={self.target}&rounds={rounds} HTTP/1.1\r\n"
                         "Host: x\r\n\r\n".encode())
            socks.append(sock)
            if rounds == 500:
                exporter.wait_for("sorvane_exporter_run_in_progress", 1)
        try:
            exporter.wait_for("sorvane_exporter_requests_waiting", 1151)
            started = time.monotonic()
            status, _, body = exporter.probe([self.target], 1, source="127.0.0.1")
            self.assertEqual(status, 200, body)
            self.assertLess(time.monotonic() - started, 6.6 + 1.6 + 3.0,
                            "after the run under way and its own, not after the other "
                            "address's 1,151")
            refused = []
            poller = select.poll()  # select() takes no descriptor past 1,023
            by_fd = {sock.fileno(): sock for sock in socks}
            for fd in by_fd:
                poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll(0):
                refused.append(by_fd[fd].recv(4096).split(b"\r\n")[0])
            # Beside them, the first run's answer and those that shared the
            # other address's run.
            self.assertEqual(refused.count(b"HTTP/1.1 429 Too Many Requests"), 8, refused)
            self.assertEqual(set(refused) - {b"HTTP/1.1 429 Too Many Requests"},
                             {b"HTTP/1.1 200 OK"})
        finally:
            for sock in socks:
                sock.close()
        exporter.wait_for("sorvane_exporter_requests_waiting", 0, timeout=10)
        # Out of the line at once; each request's thread counts it when it
        # wakes, which 1,151 threads take a while to do on a loaded machine.
        limit = time.monotonic() + 20
        while True:
            gone = exporter.own_metric("sorvane_exporter_refused_requests_total")
            if gone['reason="client_gone"'] >= 1140 or time.monotonic() > limit:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(gone['reason="client_gone"'], 1140)
        self.assertEqual(gone['reason="source_busy"'], 8)
        self.assertEqual(gone['reason="queue_full"'], 0)

    def test_one_address_borrows_beyond_its_share_of_connections_but_never_the_reserve(self):
        # 64 connections under 64 + 32 descriptors and the workers' pipes (4
        # x 2): a share of 8 an address, a reserve of 16. The first address
        # holds 48 and its 49th is answered 429; a second, beyond its own
        # share while the reserve is in use, gets its 8 and 429 for the 9th;
        # a third gets its 8, the last of the limit; a fourth finds the limit
        # reached (503). Each refusal is counted by its reason.
        exporter = self.start(limit_descriptors=64 + 32 + 8)
        plan = [("127.0.7.1", 49), ("127.0.7.2", 9), ("127.0.7.3", 8), ("127.0.7.4", 1)]
        socks = [(source, connect_from(source, exporter))
                 for source, count in plan for _ in range(count)]
        try:
            # Admitted or refused on one thread in the order they came: once
            # the last is answered, every refusal before it has been sent.
            last = socks[-1][1]
            last.settimeout(10)
            self.assertTrue(last.recv(4096).startswith(b"HTTP/1.1 503 "))
            answered = {}
            for source, sock in socks[:-1]:
                if select.select([sock], [], [], 0)[0]:
                    line = sock.recv(4096).split(b"\r\n")[0]
                    answered.setdefault(source, []).append(line)
            self.assertEqual(answered, {"127.0.7.1": [b"HTTP/1.1 429 Too Many Requests"],
                                        "127.0.7.2": [b"HTTP/1.1 429 Too Many Requests"]})
        finally:
            for _, sock in socks:
                sock.close()
        limit = time.monotonic() + 10
        while exporter.get("/metrics", timeout=10)[0] != 200:
            self.assertLess(time.monotonic(), limit, "closed connections were not let go")
            time.sleep(0.1)
        refused = exporter.own_metric("sorvane_exporter_refused_connections_total")
        self.assertEqual((refused['reason="source_connections"'], refused['reason="connections"']),
                         (2, 1))

    def test_no_wait_longer_than_two_minutes_whatever_the_scrape_timeout(self):
        # 30 targets at 1000 rounds: about 152 s of run, within a
        # --max-run-seconds of 200 but not within the 120 s any request may
        # take, an hour's scrape timeout or not: 503 at once.
        exporter = self.start(extra=["--max-run-seconds", "200"])
        targets = [f"127.0.5.{i}:7" for i in range(1, 31)]
        status, _, body = exporter.probe(targets, 1000,
                                         {"X-Prometheus-Scrape-Timeout-Seconds": "3600"},
                                         timeout=10)
        self.assertEqual(status, 503, body)
        self.assertIn("more than the scrape timeout leaves (120.0 s)", body)
        self.assertEqual(exporter.own_metric("sorvane_exporter_runs_total")[""], 0)

    def test_requests_from_web_pages_are_forbidden(self):
        exporter = self.start()
        probe = f"/probe?target={self.target}&rounds=1"
        cases = [
            # (name, path, headers, status)
            ("origin_on_probe", probe, {"Origin": "http://attacker.test"}, 403),
            ("origin_on_metrics", "/metrics", {"Origin": "null"}, 403),
            ("cross_site", probe, {"Sec-Fetch-Site": "cross-site"}, 403),
            ("same_site", probe, {"Sec-Fetch-Site": "same-site"}, 403),
            ("same_origin", "/metrics", {"Sec-Fetch-Site": "same-origin"}, 200),
            ("typed_in_the_address_bar", "/metrics", {"Sec-Fetch-Site": "none"}, 200),
            ("foreign_host_alone", "/metrics", {"Host": "attacker.test"}, 200),
        ]
        for name, path, headers, code in cases:
            with self.subTest(name):
                status, _, body = exporter.get(path, headers)
                self.assertEqual(status, code, body)
                if code == 403:
                    self.assertIn("web page", body)
        self.assertEqual(exporter.own_metric("sorvane_exporter_runs_total")[""], 0)
        refused = exporter.own_metric("sorvane_exporter_refused_requests_total")
        self.assertEqual(refused['reason="forbidden"'], 4)

    def test_allowed_targets_and_the_cost_limit(self):
        hosts = os.path.join(self.echo_tmp(), "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.9 outside.test\n127.0.0.2 inside.test\n")
        exporter = self.start(extra=["--allow-target", "127.0.0.2/32",
                                     "--allow-target", "127.0.2.0/24",
                                     "--max-run-seconds", "2"],
                              env={"SORVANE_PROBE_HOSTS": hosts})
        port = self.target.split(":")[1]
        cases = [
            # (name, targets, rounds, status, part of the answer)
            ("inside", [self.target], 1, 200, "sorvane_probe_success"),
            ("inside_by_name", [f"inside.test:{port}"], 1, 200, "sorvane_probe_success"),
            ("inside_block", ["127.0.2.200:7"], 1, 200, "sorvane_probe_success"),
            ("outside", [self.target, "127.0.0.3:7"], 1, 403, "127.0.0.3"),
            ("outside_by_name", ["outside.test:7"], 1, 403, "(127.0.0.9) is outside"),
            ("too_costly", [self.target], 100, 400, "(2.0 s, --max-run-seconds)"),
        ]
        for name, targets, rounds, code, text in cases:
            with self.subTest(name):
                status, _, body = exporter.probe(targets, rounds)
                self.assertEqual(status, code, body)
                self.assertIn(text, body)

    def echo_tmp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        return tmp.name

    def test_slow_names_hold_only_their_own_requests(self):
        # The hosts file is a pipe nobody writes to yet: every look-up of a
        # name blocks until it is opened for writing.
        fifo = os.path.join(self.echo_tmp(), "hosts")
        os.mkfifo(fifo)
        exporter = self.start(env={"SORVANE_PROBE_HOSTS": fifo})
        timeout = {"X-Prometheus-Scrape-Timeout-Seconds": "3"}
        slow = [start_request(exporter, [f"slow{i}.test:7"], 1, timeout) for i in range(12)]
        try:
            time.sleep(0.3)
            seconds, status = exporter.timed_get("/metrics")
            self.assertEqual(status, 200)
            self.assertLess(seconds, 1.0)
            seconds, status = exporter.timed_get(f"/probe?target={self.target}&rounds=1")
            self.assertEqual(status, 200)
            self.assertLess(seconds, 1.6 + 1.0)
            # Eight look-ups at a time: those beyond them are refused at once.
            answers = []
            for thread, answer in slow:
                thread.join(10)
                self.assertEqual(answer[0][0], 503)
                answers.append(answer[0][2])
            self.assertEqual(sum("looking up the names took longer" in a for a in answers), 8,
                             answers)
            self.assertEqual(sum("8 name look-ups already under way" in a for a in answers), 4,
                             answers)
        finally:
            # Lets the blocked look-ups go.
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(writer)


def exchange(exporter, data, source="127.0.0.1", timeout=15):
    """Sends `data` on one connection and reads until the exporter closes it
    (or `timeout`); (the answers' status codes, seconds until closed or None)."""
    sock = connect_from(source, exporter)
    sock.settimeout(timeout)
    started = time.monotonic()
    sock.sendall(data)
    received = b""
    closed_after = None
    try:
        while True:
            more = sock.recv(65536)
            if not more:
                closed_after = time.monotonic() - started
                break
            received += more
    except (socket.timeout, ConnectionResetError):
        pass
    sock.close()
    return re.findall(rb"HTTP/1\.1 (\d{3}) ", received), closed_after


@needs_exporter
class FramingTest(unittest.TestCase):
    """Request heads are framed by stricter rules than the HTTP library's:
    nothing sent after a refused or ambiguous head is ever served, and the
    kept-alive and head time limits hold."""

    @classmethod
    def setUpClass(cls):
        cls.echo = EchoFleet([("127.0.0.2", 1)])
        cls.exporter = Exporter()

    @classmethod
    def tearDownClass(cls):
        cls.exporter.close()
        cls.echo.close()

    def smuggled(self):
        return (f"GET /probe?target={self.echo.targets[0]}&rounds=1 HTTP/1.1\r\n"
                "Host: x\r\n\r\n").encode()

    def test_no_smuggled_request_is_ever_served(self):
        inner = self.smuggled()
        n = len(inner)
        cases = [
            # (name, head before the smuggled request, status of the one answer)
            ("bare_line_feed", f"GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: 1\nContent-Length: {n}"
             "\r\n\r\n", b"400"),
            ("bare_line_feed_alone", "GET /metrics HTTP/1.1\nHost: x\n\n", b"400"),
            ("bare_carriage_return", f"GET /metrics HTTP/1.1\r\nX-A: 1\rContent-Length: {n}"
             "\r\n\r\n", b"400"),
            ("blank_before_colon", f"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length : {n}"
             "\r\n\r\n", b"400"),
            ("folded_length", f"GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Content-Length: {n}"
             "\r\n\r\n", b"400"),
            ("two_lengths", f"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: {n}"
             "\r\n\r\n", b"400"),
            ("length_and_chunked", f"GET /metrics HTTP/1.1\r\nContent-Length: {n}\r\n"
             "Transfer-Encoding: chunked\r\n\r\n", b"400"),
            ("two_codings", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
             "Transfer-Encoding: identity\r\n\r\n", b"400"),
            ("chunked", "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"413"),
            ("chunked_any_case", "GET /metrics HTTP/1.1\r\ntRANSFER-eNCODING: chunked\r\n\r\n",
             b"413"),
            ("length", f"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: {n}\r\n\r\n",
             b"413"),
            ("length_with_leading_zero", f"GET /metrics HTTP/1.1\r\nContent-Length: 0{n}\r\n\r\n",
             b"413"),
        ]
        for name, head, status in cases:
            with self.subTest(name):
                statuses, closed_after = exchange(self.exporter, head.encode() + inner)
                self.assertEqual(statuses, [status], "one answer, for the first head only")
                self.assertIsNotNone(closed_after, "the connection is closed")
        self.assertEqual(self.exporter.own_metric("sorvane_exporter_runs_total")[""], 0,
                         "the smuggled measurement never ran")
        refused = self.exporter.own_metric("sorvane_exporter_refused_connections_total")
        self.assertEqual(refused['reason="malformed_head"'], 8)
        self.assertEqual(
            self.exporter.own_metric("sorvane_exporter_refused_requests_total")['reason="body"'], 4)

    def test_a_length_of_zero_is_no_body(self):
        # Two requests on one connection, the first with Content-Length: 0:
        # both answered, and the connection stays open for a third.
        heads = (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                 b"GET / HTTP/1.1\r\nHost: x\r\ncontent-length: 00\r\n\r\n"
                 b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        statuses, closed_after = exchange(self.exporter, heads)
        self.assertEqual(statuses, [b"200", b"200", b"200"])

    def test_header_names_and_tokens_in_any_case(self):
        cases = [
            ("cross_site_capitals", {"Sec-Fetch-Site": "Cross-Site"}, 403),
            ("same_site_capitals", {"Sec-Fetch-Site": "SAME-SITE"}, 403),
            ("name_in_lower_case", {"sec-fetch-site": "cross-site"}, 403),
            ("origin_in_capitals", {"ORIGIN": "http://attacker.test"}, 403),
            ("same_origin_capitals", {"Sec-Fetch-Site": "Same-Origin"}, 200),
        ]
        for name, headers, code in cases:
            with self.subTest(name):
                self.assertEqual(self.exporter.get("/metrics", headers)[0], code)

    def test_kept_alive_connection_ends_after_five_idle_seconds(self):
        sock = connect_from("127.0.0.1", self.exporter)
        sock.settimeout(30)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while b"sorvane-probe exporter" not in answer or not answer.endswith(b"\n"):
            answer += sock.recv(65536)
        answered = time.monotonic()
        self.assertEqual(sock.recv(1), b"", "closed by the exporter")
        idle = time.monotonic() - answered
        sock.close()
        self.assertGreater(idle, 4.0)
        self.assertLess(idle, 8.0, "the kept-alive idle limit is 5 s")

    def test_a_head_trickled_a_byte_at_a_time_ends_after_ten_seconds(self):
        sock = connect_from("127.0.0.1", self.exporter)
        sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        started = time.monotonic()
        answer = b""
        sock.setblocking(False)
        while time.monotonic() - started < 25 and b"\r\n" not in answer:
            try:
                sock.send(b"a")
            except OSError:
                pass
            readable = select.select([sock], [], [], 0.3)[0]
            if readable:
                try:
                    more = sock.recv(4096)
                except OSError:
                    break
                if not more:
                    break
                answer += more
        took = time.monotonic() - started
        sock.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)
        self.assertGreater(took, 9.0)
        self.assertLess(took, 14.0, "a whole head within 10 s, from its first byte")


def send_and_close(source, exporter, data):
    """A request on a connection closed as soon as it is sent."""
    try:
        with connect_from(source, exporter) as sock:
            sock.sendall(data)
    except OSError:
        pass


class Sampler:
    """The exporter's threads and resident memory, sampled on a thread."""

    def __init__(self, exporter):
        self.exporter, self.threads, self.rss = exporter, [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.1):
            with open(f"/proc/{self.exporter.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        self.threads.append(int(line.split()[1]))
                    elif line.startswith("VmRSS:"):
                        self.rss.append(int(line.split()[1]) * 1024)

    def close(self):
        self.stop.set()
        self.thread.join()


@needs_exporter
class AttackTest(unittest.TestCase):
    """One client address attacks; a second one scrapes as Prometheus would,
    and is served every time, within the usual time."""

    ATTACKER = "127.0.6.1"
    SCRAPER = "127.0.6.2"
    SECONDS = 15

    def setUp(self):
        self.echo = EchoFleet([("127.0.0.2", 1)])
        self.target = self.echo.targets[0]
        self.exporter = None
        self.stop = threading.Event()
        self.attackers = []

    def tearDown(self):
        self.stop.set()
        for thread in self.attackers:
            thread.join(30)
        if self.exporter:
            self.exporter.close()
        self.echo.close()

    def attack(self, target, copies=1):
        for _ in range(copies):
            thread = threading.Thread(target=target)
            thread.start()
            self.attackers.append(thread)

    def fire_and_forget(self):
        """Requests of every rounds with an hour's scrape timeout, each on a
        connection closed at once, 384 at a time, again and again."""
        while not self.stop.is_set():
            for rounds in range(1, 385):
                if self.stop.is_set():
                    return
                request = (f"GET /probe?target={self.target}&rounds={rounds} HTTP/1.1\r\n"
                           "Host: x\r\nX-Prometheus-Scrape-Timeout-Seconds: 3600\r\n\r\n")
                send_and_close(self.ATTACKER, self.exporter, request.encode())

    def slots_held(self):
        """A byte sent on each of 512 connections, each opened again as soon
        as the exporter answers or closes it."""
        socks = {}
        poller = select.poll()
        while not self.stop.is_set():
            while len(socks) < 512 and not self.stop.is_set():
                try:
                    sock = connect_from(self.ATTACKER, self.exporter)
                    sock.setblocking(False)
                    sock.send(b"G")
                    socks[sock.fileno()] = sock
                    poller.register(sock, select.POLLIN)
                except OSError:
                    time.sleep(0.001)
            for fd, _ in poller.poll(50):
                poller.unregister(fd)
                socks.pop(fd).close()
        for sock in socks.values():
            sock.close()

    def scrape_beside(self):
        """/metrics and a one-target /probe every 0.5 s from the second
        address for SECONDS; the share of each served within its usual time."""
        results = {"metrics": [], "probe": []}
        timeout = {"X-Prometheus-Scrape-Timeout-Seconds": "10"}
        limit = time.monotonic() + self.SECONDS
        while time.monotonic() < limit:
            tick = time.monotonic()
            try:
                started = time.monotonic()
                status = self.exporter.get("/metrics", timeout=10, source=self.SCRAPER)[0]
                results["metrics"].append(status == 200 and time.monotonic() - started < 1.0)
            except OSError:
                results["metrics"].append(False)
            try:
                started = time.monotonic()
                status = self.exporter.probe([self.target], 1, timeout, timeout=10,
                                             source=self.SCRAPER)[0]
                # A run of 1.6 s, and one under way before it.
                results["probe"].append(status == 200 and time.monotonic() - started < 4.0)
            except OSError:
                results["probe"].append(False)
            time.sleep(max(0.0, 0.5 - (time.monotonic() - tick)))
        self.probes_sent = len(results["probe"])
        return {name: sum(ok) / len(ok) for name, ok in results.items()}

    def assert_served(self, shares):
        for name, share in shares.items():
            self.assertGreaterEqual(share, 0.99, f"{name}: {shares}")

    def test_fire_and_forget_requests(self):
        self.exporter = Exporter()
        self.attack(self.fire_and_forget)
        self.assert_served(self.scrape_beside())
        self.stop.set()
        self.attackers[0].join(30)
        # Requests whose clients were gone left without a run: every request
        # answered from a run was the scraper's.
        self.exporter.wait_for("sorvane_exporter_requests_waiting", 0)
        shared = self.exporter.own_metric("sorvane_exporter_run_requests_total")[""]
        # (A close that arrives just after the run took its request is too
        # late: a few such.)
        self.assertLessEqual(shared, self.probes_sent + 3,
                             "runs were made for clients that were gone")
        refused = self.exporter.own_metric("sorvane_exporter_refused_requests_total")
        self.assertGreater(refused['reason="client_gone"'], 0)

    def test_all_connection_slots_held(self):
        # 1,024 connections under 1,024 + 32 descriptors and the workers'
        # pipes: the attacker may hold 768 (its share of 128, and more while
        # 256 stay free) and tries for 1,024.
        self.exporter = Exporter(limit_descriptors=1024 + 32 + 8)
        self.attack(self.slots_held, copies=2)
        self.assert_served(self.scrape_beside())
        refused = self.exporter.own_metric("sorvane_exporter_refused_connections_total")
        self.assertGreater(refused['reason="source_connections"'], 0)

    def test_both_at_once(self):
        # Under the same 1,024-connection limit as the slots held alone: the
        # attacker holds all it may (768) while it sends and drops requests.
        self.exporter = Exporter(limit_descriptors=1024 + 32 + 8)
        self.attack(self.fire_and_forget)
        self.attack(self.slots_held, copies=2)
        self.assert_served(self.scrape_beside())

    def test_names_that_never_resolve(self):
        # The hosts file is a pipe nobody writes to: every look-up of a name
        # blocks. 265 requests a second, each with a name of its own.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fifo = os.path.join(tmp.name, "hosts")
        os.mkfifo(fifo)
        self.exporter = Exporter(env={"SORVANE_PROBE_HOSTS": fifo})
        self.exporter.get("/metrics")
        sampler = Sampler(self.exporter)

        def names():
            count = 0
            while not self.stop.is_set():
                tick = time.monotonic()
                for _ in range(53):
                    count += 1
                    request = (f"GET /probe?target=n{count}.test:7&rounds=1 HTTP/1.1\r\n"
                               "Host: x\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n")
                    send_and_close(self.ATTACKER, self.exporter, request.encode())
                time.sleep(max(0.0, 0.2 - (time.monotonic() - tick)))
        try:
            self.attack(names)
            shares = self.scrape_beside()
        finally:
            self.stop.set()
            sampler.close()
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # lets the look-ups go
            os.close(writer)
        self.assert_served(shares)
        # Main, listener and runner, 8 look-ups, the attacker's connections
        # (each closed at once: 64 of its share of 256 at most) and the
        # scraper's.
        self.assertLessEqual(max(sampler.threads), 3 + 8 + 64 + 2, sampler.threads)
        if not SANITIZED:
            self.assertLess(max(sampler.rss) - sampler.rss[0], 30 << 20)
        refused = self.exporter.own_metric("sorvane_exporter_refused_requests_total")
        self.assertGreater(refused['reason="look_ups_busy"'], 100)
        # Those whose client left while their names were looked up.
        self.assertGreater(refused['reason="client_gone"'], 0)

    def test_low_descriptor_limit_refuses_instead_of_stalling(self):
        # 64 descriptors: 32 connections; one address may hold 24 of them
        # (its share of 4, and more while 8 stay free). 100 slow connections
        # from one address each get an answer (most of them 429 at once, the
        # others 408 later); 20 requests from another are served.
        self.exporter = Exporter(limit_descriptors=64)
        slow = [connect_from(self.ATTACKER, self.exporter) for _ in range(100)]
        for sock in slow:
            try:
                sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            except OSError:
                pass
        try:
            for _ in range(20):
                status, _, body = self.exporter.probe([self.target], 1, timeout=10,
                                                      source=self.SCRAPER)
                self.assertEqual(status, 200, body)
            for sock in slow:
                sock.settimeout(20)
                try:
                    line = sock.recv(4096).split(b"\r\n")[0]
                except ConnectionResetError:
                    line = b"reset"
                self.assertRegex(line, rb"^HTTP/1\.1 (429|503|408) ", "an answer, never silence")
        finally:
            for sock in slow:
                sock.close()


@needs_exporter
class ListenTest(unittest.TestCase):
    """The listening socket is the exporter's alone."""

    def test_a_port_in_use_is_refused_with_the_reason(self):
        first = Exporter()
        try:
            done = subprocess.run([EXE, "--serve", first.address], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 4, done.stderr)
            self.assertIn("address already in use", done.stderr.decode().lower())
            self.assertEqual(first.get("/")[0], 200)
        finally:
            first.close()

    def test_every_address_may_be_measured_with_a_block_of_all(self):
        echo = EchoFleet([("127.0.0.2", 1)])
        exporter = Exporter(extra=["--allow-target", "0.0.0.0/0"])
        try:
            status, _, body = exporter.probe(echo.targets, 1)
            self.assertEqual(status, 200, body)
        finally:
            exporter.close()
            echo.close()


class WatchTest(unittest.TestCase):
    """--watch: one JSON object a line, start to start, a clean stop after the
    current measurement on SIGTERM and SIGINT; the table redrawn on a
    terminal."""

    # Under Wine, SIGINT is the console's Ctrl-C; SIGTERM ends Wine itself.
    STOP = signal.SIGINT if EMULATOR_GIVEN else signal.SIGTERM

    @classmethod
    def setUpClass(cls):
        cls.echo = EchoFleet([("127.0.0.2", 2)])
        cls.target = cls.echo.targets[0]
        cls.silent = f"127.0.0.4:{closed_port('127.0.0.4')}"

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()

    def watch(self, args, stdout=subprocess.PIPE):
        return subprocess.Popen(command(["--no-progress", *args]), stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE)

    def read_json_line(self, proc, timeout=20):
        line = read_line(proc.stdout, timeout)
        self.assertIsNotNone(line, "no line")
        return json.loads(line)

    def finish(self, proc, timeout=20):
        code = proc.wait(timeout)
        rest = proc.stdout.read().decode()
        err = proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        return code, rest, err

    def test_stop_after_the_current_measurement(self):
        for sig in (signal.SIGINT,) if EMULATOR else (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                # 0.2 s is shorter than a measurement: each follows the last at once.
                proc = self.watch(["--watch", "0.2", "--rounds", "1", "--format", "json",
                                   self.target, self.silent])
                objects = [self.read_json_line(proc), self.read_json_line(proc)]
                time.sleep(0.3)  # the third measurement is under way
                proc.send_signal(sig)
                code, rest, err = self.finish(proc)
                self.assertEqual(code, 0, err)
                self.assertEqual(err, "")
                self.assertTrue(rest.endswith("\n"), rest)
                lines = rest.splitlines()
                self.assertEqual(len(lines), 1, "the measurement under way is printed whole")
                objects.append(json.loads(lines[0]))
                self.assertEqual([o["sequence"] for o in objects], [1, 2, 3])
                stamps = [datetime.strptime(o["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
                          for o in objects]
                for before, after, earlier in zip(stamps, stamps[1:], objects):
                    # Never overlapping: the next starts after the last ended.
                    self.assertGreaterEqual((after - before).total_seconds(),
                                            earlier["duration_s"] - 0.005)
                for o in objects:
                    self.assertEqual(list(o)[0], "timestamp")
                    self.assertEqual(o["status"], 0)
                    self.assertEqual([(t["host"], t["status"]) for t in o["targets"]],
                                     [("127.0.0.2", 0), ("127.0.0.4", 8)])

    def test_start_to_start(self):
        proc = self.watch(["--watch", "3", "--rounds", "1", "--format", "json", self.target])
        first = self.read_json_line(proc)
        second = self.read_json_line(proc)
        proc.send_signal(self.STOP)
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        gap = (datetime.strptime(second["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
               - datetime.strptime(first["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")).total_seconds()
        self.assertGreater(gap, 2.9)
        self.assertLess(gap, 3.5)

    def test_stop_while_waiting_ends_at_once(self):
        proc = self.watch(["--watch", "60", "--rounds", "1", "--format", "json", self.target])
        self.read_json_line(proc)
        time.sleep(0.3)  # waiting for the next start, a minute away
        stopped = time.monotonic()
        proc.send_signal(self.STOP)
        code, rest, err = self.finish(proc)
        self.assertEqual((code, rest, err), (0, "", ""))
        self.assertLess(time.monotonic() - stopped, 10, "the wait is cut short")

    @unittest.skipIf(EMULATOR_GIVEN, "SIGSTOP would stop the Wine loader, not the program")
    def test_no_made_up_starts_after_a_stop(self):
        proc = self.watch(["--watch", "3", "--rounds", "1", "--format", "json", self.target])
        self.read_json_line(proc)
        time.sleep(0.3)  # waiting for the second start
        proc.send_signal(signal.SIGSTOP)
        time.sleep(10)  # three starts missed
        proc.send_signal(signal.SIGCONT)
        second = self.read_json_line(proc)
        third = self.read_json_line(proc)
        proc.send_signal(self.STOP)
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        gap = (datetime.strptime(third["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
               - datetime.strptime(second["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")).total_seconds()
        # One start at once after the pause, the next 3 s later; made-up
        # starts would follow one another as each measurement ends.
        self.assertGreater(gap, 2.9)
        self.assertLess(gap, 3.5)

    @unittest.skipIf(EMULATOR_GIVEN, "Wine's console rewrites what is written to a terminal")
    def test_table_redrawn_on_a_terminal(self):
        controller, terminal = pty.openpty()
        proc = self.watch(["--watch", "0.2", "--rounds", "1", self.target], stdout=terminal)
        os.close(terminal)
        seen = b""
        limit = time.monotonic() + 30
        while seen.count(b"measurement ") < 2 and time.monotonic() < limit:
            if select.select([controller], [], [], 1)[0]:
                try:
                    seen += os.read(controller, 4096)
                except OSError:
                    break
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(20), 0)
        proc.stderr.close()
        os.close(controller)
        text = seen.decode(errors="replace")
        redraws = text.count("\x1b[H\x1b[2J")
        self.assertGreaterEqual(redraws, 2, text)
        for part in text.split("\x1b[H\x1b[2J")[1:3]:
            self.assertRegex(part, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  measurement \d+ ")
            self.assertIn("rank", part)
            self.assertIn("127.0.0.2", part)


class ExampleConfigurationTest(unittest.TestCase):
    """The example configuration and rules are valid, the rules do what the
    README says, and the README shows the files as they are."""

    def promtool(self, *args):
        check = subprocess.run([PROMTOOL, *args], cwd=PROMETHEUS_DIR, capture_output=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

    def test_config_and_rules_check(self):
        self.promtool("check", "config", "prometheus.yml")
        self.promtool("check", "rules", "sorvane.rules.yml")
        self.promtool("test", "rules", "sorvane.rules.test.yml")

    def test_readme_configurations_check(self):
        top_readme = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "README.md")
        for path in (README, top_readme):
            with open(path) as f:
                blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
            configs = [b for b in blocks if "scrape_configs:" in b]
            self.assertTrue(configs, f"no scrape configuration in {path}")
            for number, block in enumerate(configs):
                name = os.path.basename(os.path.dirname(os.path.abspath(path)))
                with self.subTest(f"{name}/{number}"), tempfile.TemporaryDirectory() as tmp:
                    # Beside copies of the rules, which the configuration names.
                    for rules in glob.glob(os.path.join(PROMETHEUS_DIR, "*.rules.yml")):
                        shutil.copy(rules, tmp)
                    with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
                        f.write(block)
                    self.promtool("check", "config", os.path.join(tmp, "prometheus.yml"))

    @unittest.skipIf(EMULATOR_GIVEN, "the exporter is built for Linux only")
    def test_rules_name_only_series_the_exporter_serves(self):
        # Every sorvane_ name in a rule's expression (outside its quoted
        # label values) or annotations is one the exporter writes in /probe
        # or /metrics, or a rule records: an alert that names a series that
        # does not exist would never fire, or would send its reader nowhere.
        echo = EchoFleet([("127.0.0.2", 1)])
        exporter = Exporter()
        try:
            text = exporter.probe(echo.targets, 1)[2] + exporter.get("/metrics")[2]
        finally:
            exporter.close()
            echo.close()
        served = set()
        for line in text.splitlines():
            match = re.match(r"(?:# TYPE )?(sorvane_\w+)", line)
            if match:
                served.add(match.group(1))
        self.assertIn("sorvane_exporter_refused_requests_total", served)
        rules = []
        for path in glob.glob(os.path.join(PROMETHEUS_DIR, "*.rules.yml")):
            with open(path) as f:
                for group in yaml.safe_load(f)["groups"]:
                    rules += group["rules"]
        recorded = {r["record"] for r in rules if "record" in r}
        for rule in rules:
            expression = re.sub(r'"(?:[^"\\]|\\.)*"', '""', rule["expr"])
            words = " ".join([expression, *rule.get("annotations", {}).values()])
            for name in re.findall(r"(?<![\w:])sorvane_\w+", words):
                with self.subTest(rule.get("alert") or rule["record"], name=name):
                    self.assertTrue(name in served or name in recorded, name)

    def test_readme_shows_the_files(self):
        with open(README) as f:
            readme = f.read()
        for name in ("prometheus.yml", "sorvane.rules.yml"):
            with self.subTest(name):
                with open(os.path.join(PROMETHEUS_DIR, name)) as f:
                    self.assertTrue("```yaml\n" + f.read() + "```" in readme,
                                    f"README.md does not show {name} as it is")


def labelled(samples, name):
    """{(target, le or None): value} of one family."""
    out = {}
    for key, value in samples.get(name, {}).items():
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', key))
        out[(labels.get("target"), labels.get("le"))] = value
    return out


@needs_exporter
class DistributionTest(unittest.TestCase):
    """The distribution series of /probe against sorvane-echo listeners of
    known delay, duplication and loss: the histogram of each probe's first
    reply in the buckets --rtt-buckets gives, the quantiles, the copies, and
    the loss counted over unique replies beside the library's."""

    def setUp(self):
        if ECHO is None:
            self.skipTest("needs sorvane-echo for duplication and loss")
        listeners = ["127.0.17.2:0,delay=30", "127.0.17.3:0,delay=5,duplicate=100",
                     "127.0.17.4:0,delay=5,loss=40,duplicate=50"]
        self.echo = subprocess.Popen(
            [ECHO, "--rate-limit", "0"] + [a for l in listeners for a in ("--listen", l)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_echo)
        self.targets = []
        for _ in listeners:
            match = re.search(r"listening on (\S+:\d+)", read_line(self.echo.stdout, 10) or "")
            self.assertTrue(match, "sorvane-echo did not start")
            self.targets.append(match.group(1))
        self.silent = f"127.0.17.5:{closed_port('127.0.17.5')}"

    def stop_echo(self):
        self.echo.terminate()
        self.echo.wait(10)
        self.echo.stdout.close()

    def test_series_follow_the_impairments(self):
        exporter = Exporter(extra=["--rtt-buckets", "0.001,0.025,0.1"])
        self.addCleanup(exporter.close)
        status, _, body = exporter.probe(self.targets + [self.silent, "255.255.255.255:7"],
                                         rounds=4)
        self.assertEqual(status, 200, body)
        promtool_check_metrics(self, body)
        samples = parse_exposition(body)
        buckets = labelled(samples, "sorvane_rtt_seconds_bucket")
        count = by_target(samples, "sorvane_rtt_seconds_count")
        unique = by_target(samples, "sorvane_unique_replies")
        copies = by_target(samples, "sorvane_duplicate_replies")
        unique_loss = by_target(samples, "sorvane_unique_loss_ratio")
        replies = by_target(samples, "sorvane_replies")
        loss = by_target(samples, "sorvane_loss_ratio")
        slow, doubled, lossy = self.targets

        # Every probed target has its buckets as given, rising to +Inf = count.
        for target in self.targets + [self.silent]:
            with self.subTest(target):
                row = [buckets[(target, le)] for le in ("0.001", "0.025", "0.1", "+Inf")]
                self.assertEqual(row, sorted(row))
                self.assertEqual(row[-1], count[target])
                self.assertEqual(count[target], unique[target])
                self.assertEqual(replies[target], unique[target] + copies[target])
                self.assertAlmostEqual(unique_loss[target], 1 - unique[target] / 20)
        self.assertNotIn("255.255.255.255:7", count, "an unresolved target has no histogram")

        # 30 ms away: nothing at or under 25 ms, everything under 100 ms.
        self.assertEqual((buckets[(slow, "0.025")], buckets[(slow, "0.1")]), (0, 20))
        self.assertGreaterEqual(by_target(samples, "sorvane_rtt_min_seconds")[slow], 0.0299)
        quantiles = [by_target(samples, f["gauge"])[slow]
                     for f in LISTED_FIGURES if f["order_statistic"]]
        self.assertEqual(len(quantiles), 5)
        self.assertEqual(quantiles, sorted(quantiles))
        self.assertGreater(by_target(samples, "sorvane_rtt_seconds_sum")[slow], 20 * 0.0299)
        # Every echo twice: 40 replies and a library loss of -100 %, yet 20
        # probes answered, none lost, and 20 round trips in the histogram.
        self.assertEqual((replies[doubled], unique[doubled], copies[doubled]), (40, 20, 20))
        self.assertEqual((loss[doubled], unique_loss[doubled]), (-1, 0))
        self.assertEqual(count[doubled], 20)
        # Lossy with copies: the unique loss is never below the library's.
        self.assertGreaterEqual(unique_loss[lossy], loss[lossy])
        # Nobody listening: an empty histogram and everything lost.
        self.assertEqual((count[self.silent], unique_loss[self.silent]), (0, 1))
        self.assertNotIn(self.silent, by_target(samples, "sorvane_rtt_median_seconds"))

    def test_default_buckets(self):
        exporter = Exporter()
        self.addCleanup(exporter.close)
        status, _, body = exporter.probe(self.targets[:1], rounds=1)
        self.assertEqual(status, 200, body)
        bounds = [le for (_, le) in labelled(parse_exposition(body), "sorvane_rtt_seconds_bucket")]
        self.assertEqual(bounds, ["0.0005", "0.001", "0.002", "0.005", "0.01", "0.02", "0.05",
                                  "0.1", "0.2", "0.5", "1", "2", "+Inf"])

    def test_bad_bucket_list_refused(self):
        done = subprocess.run([EXE, "--serve", "127.0.0.1:0", "--rtt-buckets", "0.1,0.01"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--rtt-buckets", done.stderr.decode())

if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--echo")
    parser.add_argument("--emulator")
    parser.add_argument("--prometheus", default="prometheus")
    parser.add_argument("--promtool", default="promtool")
    parser.add_argument("--sanitized", action="store_true")
    known, rest = parser.parse_known_args()
    SANITIZED = known.sanitized
    EXE, ECHO, EMULATOR = known.exe, known.echo, known.emulator
    PROMETHEUS, PROMTOOL = known.prometheus, known.promtool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
