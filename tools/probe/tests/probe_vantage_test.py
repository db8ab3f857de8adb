#!/usr/bin/env python3
"""The exporter at several vantage points, end to end, in network namespaces
this test makes (root, iproute2, vde2 and vde-wirefilter):

    probe_vantage_test.py --exe sorvane-probe --echo sorvane-echo
                          --prometheus prometheus --promtool promtool [unittest args]

- VantageConfigurationTest: the example configurations of every role pass
  `promtool check config` (the agent's in agent mode, where `rule_files` is
  refused), the agent's starts for real in agent mode, the vantage rules pass
  their promtool tests, and the README shows each file as it is.
- RemoteWriteTest: three vantages, each a namespace with an exporter on its
  own loopback (the same 127.0.0.1 address and port in each, as the shipped
  agent configuration has it) and a Prometheus agent started from
  agent.yml; each reaches the same three sorvane-echo endpoints (0, 25 and
  50 ms of their own) over a wire of its own: 2 ms, 10 ms, and 4 ms with
  20 % loss. The agents remote-write over a clean management network into a
  central Prometheus started from central-receiver.yml, with the shipped
  rules (their `for:` shortened in a copy). From the central Prometheus's
  API: every vantage ranks the endpoints by their delay, the quick clean
  vantage is the best for every endpoint, the loss rule evaluates without
  error and its alert fires for the lossy vantage's three paths and for no
  other.

          central Prometheus (sw: brm 10.82.0.1)
           ^ remote write      ^                ^
   vN: agent -> exporter 127.0.0.1:9470, m0 10.82.0.1N ── brm
       d0 10.81.0.1N ── brN ── vde hub ⇄ wirefilter N ⇄ br0 ── e0 (ep: 10.81.0.2-4, sorvane-echo)
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                os.pardir, "tests", "support"))
from wire_lab import WireLab, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROMETHEUS_DIR = os.path.join(HERE, os.pardir, "exporter", "prometheus")
README = os.path.join(HERE, os.pardir, "README.md")

EXE = ECHO = PROMETHEUS = PROMTOOL = None

# The three wires: round trip and loss (in one direction, so once a round
# trip). wirefilter's delays are whole milliseconds each way.
WIRES = {"v1": "-d 1", "v2": "-d 5", "v3": "-d 2 -l LR20"}
LOSSY = "v3"
# The endpoints, best first: the delay each echo adds of its own. The steps
# are wide enough that a probe or two lost on a loaded machine (6 points of
# score each at 50 probes) cannot reorder them.
ENDPOINTS = [("10.81.0.2:7007", 0), ("10.81.0.3:7007", 25), ("10.81.0.4:7007", 50)]
CENTRAL = "10.82.0.1:9090"
# The agents' rhythm, short so the test stays short; the timeout leaves room
# for a scrape that waits for the run under way on a loaded machine.
SCRAPE_INTERVAL, SCRAPE_TIMEOUT = "8s", "7s"
ALERT_FOR = "10s"


def load_yaml(name):
    with open(os.path.join(PROMETHEUS_DIR, name)) as f:
        return yaml.safe_load(f)


def missing_tools():
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ("ip", "vde_switch", "wirefilter", "curl"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return None


def vantages_up(lab):
    """The namespaces, links and wires of the module docstring."""
    lab.ep = lab.namespace("ep")
    lab.vantages = {name: lab.namespace(name) for name in WIRES}
    lab.bridge("br0")
    lab.bridge("brm", "10.82.0.1/24")
    lab.veth(lab.ep, "e0", "br0", [address.split(":")[0] + "/24" for address, _ in ENDPOINTS])
    for n, (name, ns) in enumerate(lab.vantages.items(), start=1):
        lab.bridge(f"br{n}")
        lab.veth(ns, "d0", f"br{n}", [f"10.81.0.1{n}/24"], peer=f"d{n}p")
        lab.veth(ns, "m0", "brm", [f"10.82.0.1{n}/24"], peer=f"m{n}p")
        lab.wire(n, f"br{n}", "br0", WIRES[name])


class VantageConfigurationTest(unittest.TestCase):
    """The example configuration of every role, checked by promtool, and
    shown by the README as it is."""

    def promtool(self, *args):
        check = subprocess.run([PROMTOOL, *args], cwd=PROMETHEUS_DIR, capture_output=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

    def test_configurations_check(self):
        self.promtool("check", "config", "central-scrape.yml")
        self.promtool("check", "config", "central-receiver.yml")
        self.promtool("check", "config", "--agent", "agent.yml")
        self.promtool("check", "rules", "sorvane.vantage.rules.yml")
        self.promtool("test", "rules", "sorvane.vantage.rules.test.yml")

    def test_agent_starts_in_agent_mode(self):
        with tempfile.TemporaryDirectory() as tmp:
            web = f"127.0.0.1:{free_port()}"
            proc = subprocess.Popen(
                [PROMETHEUS, "--enable-feature=agent",
                 f"--config.file={os.path.join(PROMETHEUS_DIR, 'agent.yml')}",
                 f"--storage.agent.path={tmp}/data", f"--web.listen-address={web}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                wait_for(lambda: http_status(f"http://{web}/-/ready") == 200, 60,
                         "the agent to be ready", every=1)
                self.assertIsNone(proc.poll())
            finally:
                proc.terminate()
                _, err = proc.communicate(timeout=30)
            self.assertNotIn("level=error", err.decode().split("Received SIG")[0])

    def test_readme_shows_the_files(self):
        with open(README) as f:
            readme = f.read()
        for name in ("agent.yml", "central-receiver.yml", "central-scrape.yml",
                     "sorvane.vantage.rules.yml"):
            with self.subTest(name):
                with open(os.path.join(PROMETHEUS_DIR, name)) as f:
                    self.assertTrue("```yaml\n" + f.read() + "```" in readme,
                                  f"README.md does not show {name} as it is")


def free_port():
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def http_status(url):
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url],
                          capture_output=True, timeout=30)
    return int(done.stdout or 0)


class RemoteWriteTest(unittest.TestCase):
    """Three vantages remote-writing into one Prometheus: per-vantage rankings
    and the loss alert for the lossy path only."""

    def setUp(self):
        reason = missing_tools()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="sorvane-vantage-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.net = WireLab(self.tmp, "svv")
        self.addCleanup(self.net.close)
        vantages_up(self.net)

    def api(self, path, **params):
        """The central Prometheus's API, asked from inside its namespace."""
        url = f"http://{CENTRAL}/api/v1/{path}?" + urllib.parse.urlencode(params)
        done = subprocess.run(["ip", "netns", "exec", self.net.switch, "curl", "-s", "-m", "20",
                               url], capture_output=True, timeout=30)
        try:
            return json.loads(done.stdout)["data"]
        except (ValueError, KeyError):
            return None

    def query(self, expr):
        """{(vantage, target): value} of an instant query."""
        data = self.api("query", query=expr) or {"result": []}
        return {(r["metric"].get("vantage"), r["metric"].get("target")): float(r["value"][1])
                for r in data["result"]}

    def start_central(self):
        config = load_yaml("central-receiver.yml")
        config["global"]["evaluation_interval"] = "2s"
        config["scrape_configs"] = []
        # The shipped rules with their waits shortened to the test's.
        config["rule_files"] = []
        for name in ("sorvane.rules.yml", "sorvane.vantage.rules.yml"):
            with open(os.path.join(PROMETHEUS_DIR, name)) as f:
                text = re.sub(r"^(\s+for:) \S+$", rf"\1 {ALERT_FOR}", f.read(), flags=re.M)
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                f.write(text)
            config["rule_files"].append(path)
        path = self.write_config("central.yml", config)
        self.net.start(self.net.switch, [PROMETHEUS, f"--config.file={path}",
                                     f"--storage.tsdb.path={self.tmp}/central",
                                     f"--web.listen-address={CENTRAL}",
                                     "--web.enable-remote-write-receiver"], "central")

    def start_vantage(self, name, ns):
        config = load_yaml("agent.yml")
        config["global"].update(scrape_interval=SCRAPE_INTERVAL, scrape_timeout=SCRAPE_TIMEOUT)
        config["global"]["external_labels"]["vantage"] = name
        jobs = {job["job_name"]: job for job in config["scrape_configs"]}
        jobs["sorvane_game_servers"]["static_configs"][0]["targets"] = [a for a, _ in ENDPOINTS]
        exporter = jobs["sorvane_exporter"]["static_configs"][0]["targets"][0]
        config["remote_write"] = [{"url": f"http://{CENTRAL}/api/v1/write",
                                   "queue_config": {"batch_send_deadline": "1s"}}]
        path = self.write_config(f"agent-{name}.yml", config)
        self.net.start(ns, [EXE, "--serve", exporter], f"exporter-{name}")
        self.net.start(ns, [PROMETHEUS, "--enable-feature=agent", f"--config.file={path}",
                            f"--storage.agent.path={self.tmp}/agent-{name}",
                            "--web.listen-address=127.0.0.1:9090"], f"agent-{name}")

    def write_config(self, name, config):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        return path

    def ranking_faults(self, targets):
        """What the central Prometheus shows against the wires and endpoints."""
        faults = []
        scores = self.query("sorvane_score_seconds")
        losses = self.query("sorvane_loss_ratio")
        means = self.query("sorvane_rtt_mean_seconds")
        # The clean vantages rank the endpoints by their own delay; the lossy
        # one sees every endpoint lossy (its ranking there is the luck of the
        # draw), the others below the alert's 5 %.
        for vantage in WIRES:
            if vantage == LOSSY:
                continue
            ranked = sorted(targets, key=lambda t: scores.get((vantage, t), float("inf")))
            if ranked != targets:
                faults.append(f"{vantage} ranks {ranked}: scores {scores}")
            best = self.query(f'set:sorvane_score_seconds:best{{vantage="{vantage}"}}')
            if [t for _, t in best] != targets[:1]:
                faults.append(f"{vantage}'s best endpoint is {best}")
        for target in targets:
            if not losses.get((LOSSY, target), 0) > 0.05:
                faults.append(f"{LOSSY} sees no loss to {target}: {losses}")
            for vantage in set(WIRES) - {LOSSY}:
                if not losses.get((vantage, target), 1) < 0.05:
                    faults.append(f"{vantage} sees loss to {target}: {losses}")
        # Across vantages: the 2 ms wire is the best vantage for every
        # endpoint, the 10 ms one adds about 8 ms to every round trip.
        best_vantage = sorted(self.query("target:sorvane_score_seconds:best_vantage"))
        if best_vantage != [("v1", t) for t in targets]:
            faults.append(f"best vantages {best_vantage}: scores {scores}")
        for target in targets:
            extra = means.get(("v2", target), 0) - means.get(("v1", target), 0)
            if not 0.004 < extra < 0.012:
                faults.append(f"the 10 ms wire adds {extra} s to {target}: {means}")
        spread = self.query("target:sorvane_rtt_mean_seconds:vantage_spread")
        if sorted(t for _, t in spread) != targets:
            faults.append(f"round-trip spreads {spread}")
        return faults

    def test_rankings_per_vantage_and_the_loss_alert_on_the_lossy_path_only(self):
        listeners = []
        for address, delay in ENDPOINTS:
            listeners += ["--listen", f"{address},delay={delay}" if delay else address]
        self.net.start(self.net.ep, [ECHO, "--rate-limit", "0"] + listeners, "echo")
        self.start_central()
        for name, ns in self.net.vantages.items():
            self.start_vantage(name, ns)
        targets = [address for address, _ in ENDPOINTS]
        every = {(v, t) for v in WIRES for t in targets}

        # Every vantage measured every endpoint, and they all answered.
        wait_for(lambda: set(self.query("sorvane_probe_success == 1")) >= every, 150,
                 "every vantage's measurements at the central Prometheus", every=1)

        # The rankings, once every vantage's latest measurements and the
        # recording rules evaluated on them agree (a first scrape may still
        # pay for the address resolution across its wire).
        limit = time.monotonic() + 90
        while True:
            faults = self.ranking_faults(targets)
            if not faults or time.monotonic() > limit:
                break
            time.sleep(2)
        self.assertEqual(faults, [])

        # The loss alert: firing for the lossy vantage's three paths, for no
        # other, and its rule evaluates without error over three vantages.
        lossy = {(LOSSY, t) for t in targets}

        def loss_alerts(state):
            alerts = (self.api("alerts") or {"alerts": []})["alerts"]
            return {(a["labels"].get("vantage"), a["labels"].get("target")) for a in alerts
                    if a["labels"]["alertname"] == "SorvaneTargetLoss" and a["state"] == state}

        wait_for(lambda: loss_alerts("firing") == lossy, 90, "the loss alert for the lossy path",
                 every=1)
        groups = self.api("rules")["groups"]
        rules = {r["name"]: r for g in groups for r in g["rules"]}
        for name, rule in rules.items():
            with self.subTest(rule=name):
                self.assertEqual(rule["health"], "ok", rule.get("lastError"))
        # A few evaluations later still none for the clean paths.
        time.sleep(6)
        self.assertEqual(loss_alerts("firing") | loss_alerts("pending"), lossy)
        down = self.query('ALERTS{alertname=~"SorvaneTargetDown|SorvaneScrapeFailed"}')
        self.assertEqual(down, {})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--prometheus", default="prometheus")
    parser.add_argument("--promtool", default="promtool")
    known, rest = parser.parse_known_args()
    EXE, ECHO = known.exe, known.echo
    PROMETHEUS, PROMTOOL = known.prometheus, known.promtool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
