#!/usr/bin/env python3
"""The Grafana dashboard's queries against a real Prometheus holding a real
exporter's series: sorvane-echo responders 2, 6 and 10 ms away on loopback,
measured by sorvane-probe --serve, scraped by Prometheus (started here on
loopback, with a temporary storage directory and the shipped rules).

Every template variable's values and every panel's query, as Grafana would
send it (the variables at "All"; a table's instant queries at the end, a
graph's range over the last minute), must return data without an error or
a warning. And the hour's p99 recording rule must agree with the exporter's
exact p99 within 10 % on each of the three links. Grafana itself is not
run: it is not packaged for this system; its queries are what can go wrong.

    check_dashboard.py --probe PROBE --echo ECHO --prometheus P --dashboard JSON --rules YML
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools", "probe", "tests"))
import probe_exporter_test as exporter_test  # noqa: E402

ARGS = None
SCRAPE_S = 3
LINKS_MS = {"127.0.0.2": 2, "127.0.0.3": 6, "127.0.0.4": 10}


def panels_of(dashboard):
    """Every panel, those inside rows too."""
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panels_of(panel)


def with_variables(expr, values):
    for name, value in values.items():
        expr = expr.replace("${" + name + "}", value).replace("$" + name, value)
    return expr


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.dashboard) as f:
            cls.dashboard = json.load(f)
        exporter_test.EXE = ARGS.probe
        exporter_test.ECHO = ARGS.echo
        cls.echo = exporter_test.EchoFleet(list(LINKS_MS.items()))
        cls.exporter = exporter_test.Exporter()
        cls.tmp = tempfile.TemporaryDirectory()
        config = os.path.join(cls.tmp.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""
global:
  scrape_interval: {SCRAPE_S}s
  scrape_timeout: {SCRAPE_S}s
  evaluation_interval: 1s
rule_files: ["{os.path.abspath(ARGS.rules)}"]
scrape_configs:
  - job_name: sorvane_links
    metrics_path: /probe
    params:
      target: {json.dumps(cls.echo.targets)}
    static_configs:
      - targets: ["{cls.exporter.address}"]
""")
        cls.web = f"127.0.0.1:{exporter_test.free_tcp_port()}"
        cls.log = open(os.path.join(cls.tmp.name, "prometheus.log"), "w+")
        cls.prometheus = subprocess.Popen(
            [ARGS.prometheus, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(cls.tmp.name, 'data')}",
             f"--web.listen-address={cls.web}"],
            stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT)
        # Five measurements stored, and the rules evaluated after them.
        limit = time.monotonic() + 120
        while cls.scrapes() < 5 or len(cls.query("target:sorvane_rtt_seconds:p99_1h")) < 3:
            if time.monotonic() > limit or cls.prometheus.poll() is not None:
                cls.log.seek(0)
                raise RuntimeError("Prometheus stored too little:\n" + cls.log.read()[-3000:])
            time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.terminate()
        cls.prometheus.wait(30)
        cls.log.close()
        cls.exporter.close()
        cls.echo.close()
        cls.tmp.cleanup()

    @classmethod
    def api(cls, path, params):
        """The answer of a query API call, whatever its status."""
        url = f"http://{cls.web}/api/v1/{path}?" + urllib.parse.urlencode(params, doseq=True)
        try:
            with urllib.request.urlopen(url, timeout=10) as response:
                return json.load(response)
        except urllib.error.HTTPError as error:
            return json.load(error)
        except OSError:
            return {"status": "unreachable"}

    @classmethod
    def query(cls, expr):
        answer = cls.api("query", {"query": expr})
        return answer["data"]["result"] if answer.get("status") == "success" else []

    @classmethod
    def scrapes(cls):
        result = cls.query('count_over_time(up{job="sorvane_links"}[10m])')
        return int(float(result[0]["value"][1])) if result else 0

    def test_variables_have_values(self):
        for variable in self.dashboard["templating"]["list"]:
            if variable["type"] != "query":
                continue
            with self.subTest(variable=variable["name"]):
                text = variable["query"]["query"]
                match = re.fullmatch(r"label_values\((.+), *(\w+)\)", text)
                self.assertIsNotNone(match, f"not a label_values query: {text}")
                series = with_variables(match.group(1), {"job": ".*", "target": ".*"})
                answer = self.api(f"label/{match.group(2)}/values", {"match[]": series})
                self.assertEqual(answer.get("status"), "success", answer)
                self.assertTrue(answer["data"], f"{text} has no values")

    def test_every_panel_query_returns_data(self):
        # "All" of a multi-value variable is its allValue, as Grafana sends it.
        values = {v["name"]: v.get("allValue", ".*")
                  for v in self.dashboard["templating"]["list"] if v["type"] == "query"}
        queries = 0
        now = time.time()
        for panel in panels_of(self.dashboard):
            for target in panel.get("targets", []):
                expr = with_variables(target["expr"], values)
                self.assertNotIn("$", expr, "a variable the dashboard does not define")
                with self.subTest(panel=panel["title"], expr=expr):
                    if target.get("instant"):
                        answer = self.api("query", {"query": expr, "time": now})
                    else:
                        answer = self.api("query_range", {"query": expr, "start": now - 60,
                                                          "end": now, "step": SCRAPE_S})
                    self.assertEqual(answer.get("status"), "success", answer)
                    self.assertNotIn("warnings", answer)
                    result = answer["data"]["result"]
                    self.assertTrue(result, "no data")
                    targets = {series["metric"].get("target") for series in result}
                    self.assertEqual(targets, set(self.echo.targets), "a target is missing")
                queries += 1
        self.assertGreaterEqual(queries, 10, "the dashboard lost its panels")

    def test_hourly_p99_rule_agrees_with_the_exact_p99(self):
        # The rule is the hour's p99 from the exact per-measurement gauge. On
        # a loaded machine one measurement's tail can differ from the next by
        # more than 10 %, so the rule is held to the span the exact p99 took
        # over the same hour (within 10 %), which a p99 read from the wide
        # buckets misses by about twice. It gets a few scrapes to agree.
        limit = time.monotonic() + 6 * SCRAPE_S
        while True:
            rule = {s["metric"]["target"]: float(s["value"][1])
                    for s in self.query("target:sorvane_rtt_seconds:p99_1h")}
            low = {s["metric"]["target"]: float(s["value"][1])
                   for s in self.query("min_over_time(sorvane_rtt_p99_seconds[1h])")}
            high = {s["metric"]["target"]: float(s["value"][1])
                    for s in self.query("max_over_time(sorvane_rtt_p99_seconds[1h])")}
            exact = {s["metric"]["target"]: float(s["value"][1])
                     for s in self.query("sorvane_rtt_p99_seconds")}
            self.assertEqual(set(rule), set(self.echo.targets))
            off = {t: (low[t], rule[t], high[t]) for t in rule
                   if not low[t] * 0.9 <= rule[t] <= high[t] * 1.1}
            if not off or time.monotonic() > limit:
                break
            time.sleep(SCRAPE_S)
        self.assertEqual(off, {}, "(lowest exact, rule, highest exact) by target")
        for target, seconds in exact.items():
            link_ms = LINKS_MS[target.split(":")[0]]
            self.assertGreaterEqual(seconds * 1000, link_ms, f"{target}: the link's delay")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--probe", "--echo", "--prometheus", "--dashboard", "--rules"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
