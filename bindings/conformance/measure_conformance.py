#!/usr/bin/env python3
"""Runs every case of tests/data/measure_conformance.json through each
implementation given and checks what each reports against the table.

    measure_conformance.py --table tests/data/measure_conformance.json --echo build/linux/bin/sorvane-echo \\
        --prober build/linux/bin/sorvane-probe [--adapter NAME=COMMAND ...] [--only CASE]

The runner starts the table's sorvane-echo listeners (port 0, read back),
finds a closed port for each 'closed' echo, writes the hosts file, then feeds
each case to:
  - the prober: `sorvane-probe --format json --no-progress --rounds R [-4|-6] HOST:PORT ...`
    (an IPv6 literal as [ADDR]:PORT) with SORVANE_PROBE_HOSTS naming the
    hosts file;
  - each adapter: COMMAND (split on spaces) reading one request on standard
    input, {"endpoints": [{"host", "port", "id"}], "rounds", "hosts_file",
    "family"} (family: null, 4 or 6, the case's choice for names),
    and writing the measurement to standard output in the prober's JSON
    form (the fields it reads are listed in normalised()).
Every implementation must meet the same exact expectations, so they agree
with each other on statuses, ranks, runs and every count. Prints one line a
case and implementation; exit 0 when all pass, 1 otherwise.
"""
import argparse
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile

TIMED = ("mean_ms", "rms_ms", "stddev_ms", "score", "min_ms", "median_ms", "p90_ms", "p99_ms", "max_ms")
PROBER_EXIT = {"PROBE_OK": (0, 1), "PROBE_ERR_NO_TARGETS": (3,)}


class Echoes:
    """The table's listeners: one sorvane-echo per address, with a listener
    per echo name; closed ports bound and released."""

    def __init__(self, echo_binary, echoes):
        self.ports = {}
        self.processes = []
        by_address = {}
        for name, echo in echoes.items():
            if echo.get("closed"):
                family = socket.AF_INET6 if ":" in echo["address"] else socket.AF_INET
                with socket.socket(family, socket.SOCK_DGRAM) as s:
                    s.bind((echo["address"], 0))
                    self.ports[name] = s.getsockname()[1]
            else:
                by_address.setdefault(echo["address"], []).append((name, echo.get("settings")))
        for address, listeners in by_address.items():
            args = [echo_binary, "--seed", "1"]
            for _, settings in listeners:
                args += ["--listen", joined(address, 0) + ("," + settings if settings else "")]
            process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.processes.append(process)
            for name, _ in listeners:
                line = process.stdout.readline()
                match = re.search(r"listening on (?:[0-9.]+|\[[0-9a-fA-F:.%]+\]):([0-9]+)", line)
                if not match:
                    raise RuntimeError("sorvane-echo said: %r" % line)
                self.ports[name] = int(match.group(1))

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()


def joined(host, port):
    """HOST:PORT as the prober and the responder read it: an IPv6 literal in brackets."""
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def long_name(length):
    labels, left = [], length
    while left > 0:
        size = min(63, left)
        labels.append(chr(ord("a") + len(labels)) * size)
        left -= size + 1
    name = ".".join(labels)
    return name[:length]


def endpoints_of(case, echoes, names):
    out = []
    for e in case["endpoints"]:
        port = echoes.ports[e["echo"]] if "echo" in e else e["port"]
        out.append({"id": e["id"], "host": names.get(e["host"], e["host"]), "port": port})
    return out


def run_prober(prober, endpoints, rounds, hosts_file, family):
    args = [prober, "--format", "json", "--no-progress", "--rounds", str(rounds)]
    args += ["-%d" % family] if family else []
    args += [joined(e["host"], e["port"]) for e in endpoints]
    env = dict(os.environ, SORVANE_PROBE_HOSTS=hosts_file)
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=120)
    result = json.loads(done.stdout) if done.stdout.strip() else None
    if result is not None:
        # The prober numbers targets 1, 2 ... in the order given.
        for target in result["targets"]:
            target["id"] = endpoints[target["id"] - 1]["id"]
            if target.get("duplicate_of") is not None:
                target["duplicate_of"] = endpoints[target["duplicate_of"] - 1]["id"]
    return done.returncode, result, done.stderr


def run_adapter(command, endpoints, rounds, hosts_file, family):
    request = json.dumps({"endpoints": endpoints, "rounds": rounds, "hosts_file": hosts_file, "family": family})
    done = subprocess.run(shlex.split(command), input=request, capture_output=True, text=True, timeout=120)
    result = json.loads(done.stdout) if done.returncode == 0 and done.stdout.strip() else None
    return done.returncode, result, done.stderr


def figure_problems(rule, t, expected_replies):
    """What breaks a figure rule in one target's reported figures."""
    problems = []

    def need(condition, what):
        if not condition:
            problems.append(what)

    replies, probes = t.get("replies"), t.get("probes")
    if rule == "none":
        need(all(t.get(f) is None for f in TIMED + ("loss_percent", "jitter_ms", "ipdv_ms")),
             "figures not all null")
        need(replies in (0, None) and t.get("unique_replies") in (0, None), "replies %r" % replies)
        return problems
    if rule == "silent":
        need(all(t.get(f) is None for f in TIMED + ("loss_percent", "jitter_ms", "ipdv_ms")),
             "figures not all null")
        need(replies == 0 and probes == expected_replies and t.get("lost") == expected_replies and
             t.get("unique_loss_percent") == 100, "counts %r/%r lost %r" % (replies, probes, t.get("lost")))
        return problems
    need(all(isinstance(t.get(f), (int, float)) for f in TIMED + ("jitter_ms", "ipdv_ms")),
         "a timed figure missing: %s" % {f: t.get(f) for f in TIMED})
    need(probes == expected_replies, "probes %r of %d" % (probes, expected_replies))
    unique = t.get("unique_replies")
    if rule == "all":
        need(replies == unique == expected_replies and t.get("lost") == 0 and t.get("duplicates") == 0,
             "replies %r unique %r" % (replies, unique))
        need(t.get("loss_percent") == 0 and t.get("unique_loss_percent") == 0, "loss %r" % t.get("loss_percent"))
    elif rule == "lossy":
        need(isinstance(unique, int) and 0 < unique < expected_replies and replies == unique and
             t.get("duplicates") == 0, "replies %r unique %r" % (replies, unique))
        if isinstance(replies, int):
            need(t.get("loss_percent") == 100 - replies * 100 // expected_replies, "loss %r" % t.get("loss_percent"))
            need(t.get("lost") == expected_replies - unique and
                 abs(t.get("unique_loss_percent") - 100.0 * (expected_replies - unique) / expected_replies) < 1e-9,
                 "unique loss %r" % t.get("unique_loss_percent"))
    elif rule == "duplicated":
        need(replies == 2 * expected_replies and unique == expected_replies and
             t.get("duplicates") == expected_replies and t.get("lost") == 0,
             "replies %r unique %r duplicates %r" % (replies, unique, t.get("duplicates")))
        need(t.get("loss_percent") == -100 and t.get("unique_loss_percent") == 0, "loss %r" % t.get("loss_percent"))
    else:
        problems.append("unknown figure rule %r" % rule)
    return problems


def check(case, result, rounds):
    expected = case["expected"]
    problems = []
    for field in ("status", "runs", "answered"):
        got = result.get("status_name") if field == "status" else result.get(field)
        if got != expected[field]:
            problems.append("%s %r, expected %r" % (field, got, expected[field]))
    expected_replies = rounds * 5
    if expected["runs"] > 0 and result.get("expected_replies") != expected_replies:
        problems.append("expected_replies %r" % result.get("expected_replies"))
    if expected["answered"] > 0 and not all(isinstance(result.get(f), (int, float)) for f in TIMED):
        problems.append("the list's figures are missing")
    targets = {t["id"]: t for t in result.get("targets", [])}
    if sorted(targets) != sorted(int(i) for i in expected["targets"]):
        problems.append("targets %s" % sorted(targets))
        return problems
    for ident, want in expected["targets"].items():
        t = targets[int(ident)]
        where = "target %s: " % ident
        if t.get("status_name") != want["status"]:
            problems.append(where + "status %r, expected %r" % (t.get("status_name"), want["status"]))
        if t.get("run") != want["run"]:
            problems.append(where + "run %r, expected %r" % (t.get("run"), want["run"]))
        if t.get("duplicate_of") != want.get("duplicate_of"):
            problems.append(where + "duplicate_of %r" % t.get("duplicate_of"))
        ranks = [want["rank"]] if "rank" in want else want["rank_in"]
        if t.get("rank") not in ranks:
            problems.append(where + "rank %r, expected one of %s" % (t.get("rank"), ranks))
        rule = want["figures"]
        if rule == "none" and want["run"] is not None:
            rule = "silent"  # probed, unanswered: its probes are counted, all lost
        problems += [where + p for p in figure_problems(rule, t, expected_replies)]
    if sorted(t.get("rank") for t in targets.values()) != list(range(1, len(targets) + 1)):
        problems.append("ranks %s are not 1..%d" % (sorted(t.get("rank") for t in targets.values()), len(targets)))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--prober")
    parser.add_argument("--adapter", action="append", default=[], help="NAME=COMMAND")
    parser.add_argument("--only")
    args = parser.parse_args()
    table = json.load(open(args.table, encoding="utf-8"))
    names = {key: long_name(length) for key, length in table.get("long_names", {}).items()}
    implementations = []
    if args.prober:
        implementations.append(("prober", None))
    for adapter in args.adapter:
        name, command = adapter.split("=", 1)
        implementations.append((name, command))
    echoes = Echoes(args.echo, table["echoes"])
    failed = passed = 0
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False) as hosts:
            for address, name in table["hosts"]:
                hosts.write("%s %s\n" % (address, names.get(name, name)))
        for case in table["cases"]:
            if args.only and case["name"] != args.only:
                continue
            rounds = case.get("rounds", table["rounds"])
            endpoints = endpoints_of(case, echoes, names)
            family = case.get("family")
            for name, command in implementations:
                if command is None:
                    code, result, stderr = run_prober(args.prober, endpoints, rounds, hosts.name, family)
                    if "prober_exit" in case:
                        problems = [] if code == case["prober_exit"] else ["exit %d, expected %d" % (code, case["prober_exit"])]
                        result = None
                    else:
                        problems = [] if code in PROBER_EXIT.get(case["expected"]["status"], (0,)) else ["exit %d" % code]
                else:
                    code, result, stderr = run_adapter(command, endpoints, rounds, hosts.name, family)
                    problems = [] if code == 0 else ["exit %d" % code]
                if result is not None:
                    problems += check(case, result, rounds)
                elif "prober_exit" not in case or command is not None:
                    problems.append("no result: %s" % stderr.strip()[-400:])
                if problems:
                    failed += 1
                    print("FAIL %s via %s:\n  %s" % (case["name"], name, "\n  ".join(problems)))
                else:
                    passed += 1
                    print("ok   %s via %s" % (case["name"], name))
    finally:
        echoes.close()
        os.unlink(hosts.name)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
