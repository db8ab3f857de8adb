#!/usr/bin/env python3
"""Drives the sorvane-probe program as a user would: bad input and the input
limits, the three outputs read back, every kind of target (answered, silent,
unresolved, repeated, several ports on one address, long names), exit
statuses and the progress bar.

Stdlib UDP echoes on 127.0.0.2 answer; a port on 127.0.0.3 that was bound
and closed again stays silent (Linux and Wine drop the ICMP error on an
unconnected socket, so that target simply gets no reply). Names other than
localhost come from a hosts file named by SORVANE_PROBE_HOSTS, so that no
name server is ever asked.

    probe_cli_test.py --exe PATH [--emulator RUNNER] [unittest args]
"""
import argparse
import concurrent.futures
import csv
import io
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, os.pardir, os.pardir, "tests", "support"))
from udp_peers import UdpEcho, closed_port  # noqa: E402

EXE = None
EMULATOR = None

ECHO_HOST = "127.0.0.2"
SILENT_HOST = "127.0.0.3"
SLOW_DELAY_S = 0.3

EXIT_ANSWERED, EXIT_NO_ANSWER, EXIT_BAD_INPUT, EXIT_NO_USABLE, EXIT_RUN_FAILED = 0, 1, 2, 3, 4

TARGET_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name",
                 "status_text", "run", "duplicate_of", "replies", "mean_ms", "rms_ms",
                 "stddev_ms", "loss_percent", "score"]
RUN_FIELDS = ["version", "rounds", "runs", "status", "status_name", "status_text",
              "expected_replies", "answered", "mean_ms", "rms_ms", "stddev_ms", "loss_percent",
              "score", "targets"]
CSV_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name", "replies",
              "expected_replies", "mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score",
              "run", "duplicate_of"]
FIGURES = ["mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"]

LONG_NAME = "echo-with-a-name-longer-than-fifteen-characters.test"
HOSTS_FILE_TEXT = f"""# test names: no name server is asked
{ECHO_HOST} echo.test {LONG_NAME}
::1 v6only.test
"""


def command(args):
    return ([EMULATOR] if EMULATOR else []) + [EXE] + list(args)


def run_probe(args, timeout=120, stdin_text=None, hosts_file=None, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    env = dict(os.environ)
    env.pop("SORVANE_PROBE_HOSTS", None)
    if hosts_file:
        env["SORVANE_PROBE_HOSTS"] = hosts_file
    if stdin_text is None:
        kwargs["stdin"] = subprocess.DEVNULL
    else:
        kwargs["input"] = stdin_text.encode()
    proc = subprocess.run(command(args), timeout=timeout, env=env, **kwargs)
    out = proc.stdout.decode().replace("\r\n", "\n") if proc.stdout is not None else ""
    err = proc.stderr.decode().replace("\r\n", "\n") if proc.stderr is not None else ""
    return proc.returncode, out, err


class BadInputTest(unittest.TestCase):
    """Every rejected command line exits 2 with one line on stderr, and sends
    nothing, also to the good target given beside the bad one."""

    @classmethod
    def setUpClass(cls):
        cls.listener = UdpEcho(ECHO_HOST, echo=False)
        cls.good = f"{ECHO_HOST}:{cls.listener.port}"
        cls.tmp = tempfile.TemporaryDirectory()
        cls.bad_file = os.path.join(cls.tmp.name, "bad.txt")
        with open(cls.bad_file, "w") as f:
            f.write(f"# endpoints\n{cls.good}\n\n127.0.0.4:70000\n")
        cls.comments_file = os.path.join(cls.tmp.name, "comments.txt")
        with open(cls.comments_file, "w") as f:
            f.write("# nothing here\n\n   # still nothing\n")
        cls.long_line_file = os.path.join(cls.tmp.name, "long_line.txt")
        with open(cls.long_line_file, "w") as f:
            f.write(f"{cls.good}\n{'x' * 10_000_000}\n")
        cls.large_file = os.path.join(cls.tmp.name, "large.txt")
        with open(cls.large_file, "w") as f:
            f.write("# padding\n" * 500_000)
        cls.many_file = os.path.join(cls.tmp.name, "many.txt")
        with open(cls.many_file, "w") as f:
            f.write("".join(f"127.0.0.4:{1 + i % 65535}\n" for i in range(100_001)))

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.tmp.cleanup()

    def test_rejected_command_lines(self):
        good = self.good
        missing = os.path.join(self.tmp.name, "missing.txt")
        long_host = "h" * 300
        cases = [
            # (name, arguments, part of the message[, standard input])
            ("host_longer_than_any_name", [good, long_host + ":7"],
             f"host '{'h' * 60}...' is 300 characters long; a host name has at most 253"),
            ("ipv6_with_port", [good, "[::1]:7"],
             "target '[::1]:7' is an IPv6 address; sorvane measures IPv4 only"),
            ("ipv6_bare", [good, "::1"], "'::1' is an IPv6 address; sorvane measures IPv4 only"),
            ("ipv6_in_a_file", ["--file", "-"], "standard input:2: target '[2001:db8::1]:7' is an "
             "IPv6 address", f"{good}\n[2001:db8::1]:7\n"),
            ("port_zero", [good, "127.0.0.4:0"], "port must be a number from 1 to 65535"),
            ("port_65536", [good, "127.0.0.4:65536"], "port must be a number from 1 to 65535"),
            ("port_not_a_number", [good, "127.0.0.4:echo"], "port must be a number"),
            ("port_missing", [good, "127.0.0.4:"], "port must be a number"),
            ("host_missing", [good, ":7"], "has no host"),
            ("two_colons", [good, "127.0.0.4:7:7"], "more than one ':'"),
            ("rounds_zero", ["--rounds", "0", good], "--rounds must be a whole number from 1 to 1000"),
            ("rounds_1001", ["--rounds", "1001", good], "from 1 to 1000, not '1001'"),
            ("rounds_text", ["--rounds", "ten", good], "not 'ten'"),
            ("format_unknown", ["--format", "xml", good], "--format"),
            ("unknown_option", ["--colour", good], "--colour"),
            ("unreadable_file", [good, "--file", missing], f"cannot read target file '{missing}'"),
            ("bad_line_in_file", ["--file", self.bad_file], f"{self.bad_file}:4: target"),
            ("no_targets", [], "no targets"),
            ("file_of_comments_only", ["--file", self.comments_file], "no targets"),
            ("empty_standard_input", ["--file", "-"], "no targets", ""),
            ("line_of_10_MB", ["--file", self.long_line_file],
             f"{self.long_line_file}:2: line is longer than 4096 bytes"),
            ("file_over_4_MiB", ["--file", self.large_file], "is larger than 4 MiB"),
            ("more_than_100000_targets", ["--file", self.many_file],
             f"{self.many_file}:100001: more than 100000 targets"),
            ("dev_zero", ["--file", "/dev/zero"], "/dev/zero:1: line is longer than 4096 bytes"),
            # Groups and networks: every host in them would answer.
            ("multicast", [good, "224.0.0.1:7"], "target '224.0.0.1' is a multicast address"),
            ("this_network", [good, "0.0.0.0"], "target '0.0.0.0' is in 0.0.0.0/8"),
            ("loopback_broadcast", [good, "127.255.255.255:9"], "loopback broadcast"),
            ("multicast_in_watch", ["--watch", "1", "239.255.255.250:1900"], "multicast"),
            ("allow_target_without_serve", ["--allow-target", "10.0.0.0/8", good],
             "--allow-target applies to --serve only"),
        ]
        for name, args, message, *stdin_text in cases:
            if name == "dev_zero" and not os.path.exists("/dev/zero"):
                continue
            with self.subTest(name):
                before = self.listener.count()
                code, out, err = run_probe(args, timeout=30,
                                           stdin_text=stdin_text[0] if stdin_text else None)
                self.assertEqual(code, EXIT_BAD_INPUT, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("sorvane-probe: "), err)
                self.assertIn(message, lines[0])
                self.assertLess(len(lines[0]), 300, "bad text is quoted cut short")
                self.assertEqual(self.listener.count(), before, "a probe was sent")


class RunTest(unittest.TestCase):
    """Real runs against the echoes and a silent port: the outputs read back,
    every listed target once with its outcome, the exit statuses. Runs go in
    parallel, each in its own process."""

    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        # The same address, another port; slower than the prompt echo by more
        # than a loaded machine adds to a round trip under Wine.
        cls.slow = UdpEcho(ECHO_HOST, delay=SLOW_DELAY_S)
        cls.silent_port = closed_port(SILENT_HOST)
        cls.silent = f"{SILENT_HOST}:{cls.silent_port}"
        cls.answering = f"{ECHO_HOST}:{cls.echo.port}"
        cls.slow_target = f"{ECHO_HOST}:{cls.slow.port}"
        cls.tmp = tempfile.TemporaryDirectory()
        hosts = os.path.join(cls.tmp.name, "hosts")
        with open(hosts, "w") as f:
            f.write(HOSTS_FILE_TEXT)
        local_port = closed_port("127.0.0.1")
        rounds = ["--rounds", str(cls.ROUNDS)]
        # The silent target first: the ranking must move it behind.
        pair = rounds + [cls.silent, cls.answering]
        # One of each: answered, repeated by name and by number, a long name
        # at another port of the same address, unresolvable, IPv6 only, silent.
        names = rounds + [f"echo.test:{cls.echo.port}", cls.answering,
                          f"2130706434:{cls.echo.port}", f"{LONG_NAME}:{cls.slow.port}",
                          "nosuch.invalid", "v6only.test", cls.silent]
        runs = {
            "table": (pair, None),
            "json": (pair + ["--format", "json"], None),
            "csv": (pair + ["--format", "csv"], None),
            "silent": (["--rounds", "1", "--format", "json", cls.silent], None),
            # The one text that names no address without a look-up.
            "unusable": (["--format", "json", "255.255.255.255", "255.255.255.255:9"], None),
            "mixed_ports": (rounds + ["--format", "json", cls.slow_target, cls.answering], None),
            "mixed_ports_swapped": (rounds + ["--format", "json", cls.answering, cls.slow_target],
                                    None),
            "names_json": (names + ["--format", "json"], hosts),
            "names_table": (names, hosts),
            "names_csv": (names + ["--format", "csv"], hosts),
            "only_unresolved": (["--format", "json", "nosuch.invalid", "v6only.test:9"], hosts),
            # The system's resolver, with a name from /etc/hosts.
            "localhost": (["--rounds", "1", "--format", "json", f"localhost:{local_port}",
                           f"127.0.0.1:{local_port}"], None),
        }
        with concurrent.futures.ThreadPoolExecutor(len(runs) + 1) as pool:
            futures = {name: pool.submit(run_probe, args, hosts_file=hosts_file)
                       for name, (args, hosts_file) in runs.items()}
            futures["stdin"] = pool.submit(run_probe, ["--rounds", "1", "--file", "-"],
                                           stdin_text=f"# from a pipe\n{cls.answering}\n")
            cls.results = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()
        cls.slow.close()
        cls.tmp.cleanup()

    def expect_pair(self, rows):
        """rows, best first: (rank, host, port, status, replies)."""
        best, worst = rows
        self.assertEqual(best, (1, ECHO_HOST, self.echo.port, 0, self.ROUNDS * 5))
        self.assertEqual(worst, (2, SILENT_HOST, self.silent_port, 8, 0))

    def test_table(self):
        code, out, err = self.results["table"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 4, out)
        header = lines[0].split()
        for unit_header in ("(ms)", "(%)", "replies/expected"):
            self.assertIn(unit_header, header)
        rows = []
        for line in lines[1:3]:
            cells = line.split()
            # rank host port address status (text...) replies/expected mean rms stddev loss score
            replies, expected = cells[-6].split("/")
            self.assertEqual(int(expected), self.ROUNDS * 5)
            status = {"PROBE_OK": 0, "PROBE_ERR_NO_REPLY": 8}[cells[4]]
            rows.append((int(cells[0]), cells[1], int(cells[2]), status, int(replies)))
            self.assertEqual(cells[3], cells[1])  # dotted text resolves to itself
        self.expect_pair(rows)
        self.assertIn("PROBE_OK (answered)", lines[1])
        self.assertIn("PROBE_ERR_NO_REPLY (no reply)", lines[2])
        self.assertEqual(lines[2].split()[-5:], ["-"] * 5, "a silent target has no figures")
        self.assertTrue(lines[3].startswith(
            "run: PROBE_OK (completed), 2 targets in 1 run, 1 answered, 10 replies expected"),
            lines[3])
        self.assertIn("loss 0 %", lines[3])

    def test_json(self):
        code, out, err = self.results["json"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        run = json.loads(out)
        self.assertEqual(list(run), RUN_FIELDS)
        self.assertEqual((run["status"], run["status_name"], run["rounds"], run["runs"],
                          run["answered"], run["expected_replies"]),
                         (0, "PROBE_OK", self.ROUNDS, 1, 1, self.ROUNDS * 5))
        for target in run["targets"]:
            self.assertEqual(list(target), TARGET_FIELDS)
        self.expect_pair([(t["rank"], t["host"], t["port"], t["status"], t["replies"])
                          for t in run["targets"]])
        self.assertEqual([t["id"] for t in run["targets"]], [2, 1])  # ids in the order given
        best, worst = run["targets"]
        self.assertEqual((best["address"], best["loss_percent"], best["run"]), (ECHO_HOST, 0.0, 1))
        self.assertGreater(best["mean_ms"], 0.0)
        self.assertLessEqual(best["mean_ms"], best["rms_ms"])
        self.assertEqual(worst["status_name"], "PROBE_ERR_NO_REPLY")
        self.assertEqual([worst[f] for f in FIGURES], [None] * 5)
        # The run's figures cover the targets that answered: here the one.
        for field in FIGURES:
            self.assertEqual(run[field], best[field], field)
        self.assertEqual(subprocess.run([sys.executable, "-m", "json.tool"], input=out.encode(),
                                        stdout=subprocess.DEVNULL).returncode, 0)

    def test_csv(self):
        code, out, err = self.results["csv"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        reader = csv.DictReader(io.StringIO(out))
        self.assertEqual(reader.fieldnames, CSV_FIELDS)
        rows = list(reader)
        self.expect_pair([(int(r["rank"]), r["host"], int(r["port"]), int(r["status"]),
                           int(r["replies"])) for r in rows])
        self.assertEqual([r["id"] for r in rows], ["2", "1"])
        self.assertEqual(rows[0]["address"], ECHO_HOST)
        self.assertEqual(int(rows[0]["expected_replies"]), self.ROUNDS * 5)
        self.assertGreater(float(rows[0]["mean_ms"]), 0.0)
        self.assertEqual([rows[1][f] for f in FIGURES], [""] * 5)

    def test_no_target_answered_exits_1(self):
        code, out, err = self.results["silent"]
        self.assertEqual(code, EXIT_NO_ANSWER)
        self.assertEqual(err, "sorvane-probe: no target answered\n")
        run = json.loads(out)
        self.assertEqual((run["status"], run["answered"], run["expected_replies"]), (0, 0, 5))
        self.assertEqual([run[f] for f in FIGURES], [None] * 5)
        self.assertEqual([(t["status"], t["replies"]) for t in run["targets"]], [(8, 0)])

    def test_no_usable_target_exits_3(self):
        for name in ("unusable", "only_unresolved"):
            with self.subTest(name):
                code, out, err = self.results[name]
                self.assertEqual(code, EXIT_NO_USABLE, err)
                self.assertIn("no usable target", err)
                run = json.loads(out)
                self.assertEqual((run["status"], run["runs"], run["expected_replies"]),
                                 (4, 0, None))
                self.assertEqual([(t["status"], t["address"], t["replies"], t["score"])
                                  for t in run["targets"]], [(101, None, None, None)] * 2)
        _, out, err = self.results["only_unresolved"]
        self.assertIn("sorvane-probe: host 'v6only.test' has IPv6 addresses only; sorvane "
                      "measures IPv4 only\n", err)
        self.assertEqual([t["status_text"] for t in json.loads(out)["targets"]],
                         ["unresolved", "unresolved (IPv6 only)"])

    def test_ports_of_one_address_are_all_measured(self):
        for name in ("mixed_ports", "mixed_ports_swapped"):
            with self.subTest(name):
                code, out, err = self.results[name]
                self.assertEqual((code, err), (EXIT_ANSWERED, ""))
                run = json.loads(out)
                self.assertEqual((run["runs"], run["answered"]), (2, 2))
                # The prompt echo ranks first whichever order they were given in.
                self.assertEqual([(t["port"], t["replies"]) for t in run["targets"]],
                                 [(self.echo.port, 10), (self.slow.port, 10)])
                self.assertEqual(sorted(t["run"] for t in run["targets"]), [1, 2])
                prompt, slow = run["targets"]
                self.assertGreater(slow["mean_ms"], SLOW_DELAY_S * 1000 - 0.001)
                self.assertLess(prompt["score"], slow["score"])
                self.assertGreater(run["mean_ms"], prompt["mean_ms"])
                self.assertLess(run["mean_ms"], slow["mean_ms"])

    def test_every_listed_target_once_with_its_outcome(self):
        code, out, err = self.results["names_json"]
        self.assertEqual(code, EXIT_ANSWERED, err)
        self.assertEqual(err, "sorvane-probe: host 'v6only.test' has IPv6 addresses only; "
                              "sorvane measures IPv4 only\n")
        run = json.loads(out)
        self.assertEqual((run["runs"], run["answered"]), (2, 2))
        by_id = {t["id"]: t for t in run["targets"]}
        self.assertEqual(sorted(by_id), list(range(1, 8)))
        echo_port = self.echo.port
        expected = {
            # id: host, address, status, status_text, run, duplicate_of
            1: ("echo.test", ECHO_HOST, 0, "answered", 1, None),
            2: (ECHO_HOST, ECHO_HOST, 102, f"duplicate of echo.test:{echo_port}", None, 1),
            3: ("2130706434", ECHO_HOST, 102, f"duplicate of echo.test:{echo_port}", None, 1),
            4: (LONG_NAME, ECHO_HOST, 0, "answered", 2, None),
            5: ("nosuch.invalid", None, 101, "unresolved", None, None),
            6: ("v6only.test", None, 101, "unresolved (IPv6 only)", None, None),
            7: (SILENT_HOST, SILENT_HOST, 8, "no reply", 1, None),
        }
        for target_id, row in expected.items():
            t = by_id[target_id]
            self.assertEqual((t["host"], t["address"], t["status"], t["status_text"], t["run"],
                              t["duplicate_of"]), row, t)
            answered = t["status"] == 0
            self.assertEqual(t["replies"] is None, t["status"] not in (0, 8), t)
            for f in FIGURES:
                self.assertEqual(t[f] is None, not answered, (f, t))
        # Answered by score, then the rest in the order given.
        self.assertEqual([t["id"] for t in run["targets"]][2:], [2, 3, 5, 6, 7])
        self.assertEqual({run["targets"][0]["id"], run["targets"][1]["id"]}, {1, 4})

        code, out, _ = self.results["names_table"]
        self.assertEqual(code, EXIT_ANSWERED)
        lines = out.splitlines()
        self.assertEqual(len(lines), 9, out)
        self.assertTrue(lines[-1].startswith("run: PROBE_OK (completed), 7 targets in 2 runs, "
                                             "2 answered, 10 replies expected per target probed; "
                                             "mean "), lines[-1])
        for line in lines[3:8]:  # not answered: every figure is "-"
            self.assertEqual(line.split()[-5:], ["-"] * 5, line)
        self.assertTrue(any(line.split()[1] == LONG_NAME for line in lines[1:3]), out)

        code, out, _ = self.results["names_csv"]
        self.assertEqual(code, EXIT_ANSWERED)
        rows = {int(r["id"]): r for r in csv.DictReader(io.StringIO(out))}
        self.assertEqual(len(rows), 7)
        for target_id in (2, 3, 5, 6):
            self.assertEqual([rows[target_id][f] for f in ["replies", "expected_replies"] + FIGURES],
                             [""] * 7, rows[target_id])
        self.assertEqual((rows[7]["replies"], rows[7]["expected_replies"], rows[7]["score"]),
                         ("0", "10", ""))
        self.assertEqual((rows[2]["duplicate_of"], rows[4]["run"]), ("1", "2"))

    def test_localhost_and_its_number_are_one_target(self):
        code, out, err = self.results["localhost"]
        self.assertEqual(code, EXIT_NO_ANSWER, err)
        first, repeat = sorted(json.loads(out)["targets"], key=lambda t: t["id"])
        self.assertEqual((first["host"], first["address"], first["status"]),
                         ("localhost", "127.0.0.1", 8))
        self.assertEqual((repeat["address"], repeat["status"], repeat["duplicate_of"]),
                         ("127.0.0.1", 102, 1))

    def test_targets_from_standard_input(self):
        code, out, err = self.results["stdin"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        self.assertIn("PROBE_OK (answered)", out.splitlines()[1])


@unittest.skipIf(os.name != "posix", "needs a pseudo terminal")
class ProgressTest(unittest.TestCase):
    """The bar appears only on a terminal, and never with --no-progress; it
    ends full at 100 % on a line of its own and never shows more time elapsed
    than its total, also across several runs."""

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.other = UdpEcho(ECHO_HOST)
        cls.target = f"{ECHO_HOST}:{cls.echo.port}"

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()
        cls.other.close()

    def run_on_terminal(self, extra, targets=None):
        leader, follower = os.openpty()
        targets = targets or [self.target]
        try:
            proc = subprocess.Popen(command(["--rounds", "1", "--format", "csv"] + targets + extra),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=follower)
            os.close(follower)
            follower = None
            seen = b""
            while True:
                ready, _, _ = select.select([leader], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal closed with the program
                    break
                if not chunk:
                    break
                seen += chunk
            out, _ = proc.communicate(timeout=60)
            code = proc.returncode
        finally:
            os.close(leader)
            if follower is not None:
                os.close(follower)
        # Wine's console adds cursor controls around what the program writes,
        # and moves the cursor forward over runs of blanks.
        seen = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1),
                      seen.decode(errors="replace"))
        seen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", seen)
        return code, out.decode(), seen

    def check_bar(self, seen):
        self.assertIn("\r[", seen)
        self.assertTrue(seen.endswith("\n"), repr(seen[-80:]))
        self.assertEqual(seen.count("\n"), 1, "one line, ended once")
        draws = [d for d in seen.rstrip("\r\n").split("\r") if d]
        for draw in draws:
            match = re.search(r"\] +(\d+) % (\d+\.\d)/(\d+\.\d) s$", draw)
            self.assertTrue(match, draw)
            self.assertLessEqual(float(match.group(2)), float(match.group(3)), draw)
        # The last draw is a full bar: what the runs took, of themselves.
        self.assertRegex(draws[-1], r"^\[#+\] 100 % (\d+\.\d)/\1 s$")
        return draws

    def test_bar_on_terminal_finishes_full(self):
        code, out, seen = self.run_on_terminal([])
        self.assertEqual(code, EXIT_ANSWERED, seen)
        draws = self.check_bar(seen)
        # Expected: 10 + 15 + 1500 ms.
        self.assertRegex(draws[0], r" 0 % 0\.\d/1\.5 s$")
        self.assertEqual(len(list(csv.reader(io.StringIO(out)))), 2)

    def test_one_bar_across_runs(self):
        code, out, seen = self.run_on_terminal(
            [], [self.target, f"{ECHO_HOST}:{self.other.port}"])
        self.assertEqual(code, EXIT_ANSWERED, seen)
        draws = self.check_bar(seen)
        self.assertRegex(draws[0], r" 0 % 0\.\d/3\.[01] s$")  # two runs of 1.525 s
        self.assertEqual(len(list(csv.reader(io.StringIO(out)))), 3)

    def test_no_bar_with_no_progress(self):
        code, _, seen = self.run_on_terminal(["--no-progress"])
        self.assertEqual(code, EXIT_ANSWERED, seen)
        self.assertEqual(seen, "")

    def test_no_bar_on_a_pipe(self):
        code, _, err = run_probe(["--rounds", "1", self.target])
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--emulator")
    known, rest = parser.parse_known_args()
    EXE, EMULATOR = known.exe, known.emulator
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
