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
import fcntl
import io
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib
from xml.etree import ElementTree

TESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                         os.pardir, "tests")
sys.path.insert(0, os.path.join(TESTS_DIR, "support"))
from udp_peers import UdpEcho, closed_port  # noqa: E402

EXE = None
EMULATOR = None
RSVG_CONVERT = None
DEFAULT_PORT = 7
# The picture's rows, as tools/probe/output/plot.h lays them out.
PLOT_TOP, PLOT_ROW, PLOT_BOTTOM = 64, 28, 44
PLOT_AXIS_LEFT, PLOT_AXIS_RIGHT = 230, 640

ECHO_HOST = "127.0.0.2"
SILENT_HOST = "127.0.0.3"
SLOW_DELAY_S = 0.3

EXIT_ANSWERED, EXIT_NO_ANSWER, EXIT_BAD_INPUT, EXIT_NO_USABLE, EXIT_RUN_FAILED = 0, 1, 2, 3, 4

# The derived figures as the prober's table of figures lists them.
with open(os.path.join(TESTS_DIR, "data", "probe_figures.json"), encoding="utf-8") as listed:
    FIGURE_LIST = json.load(listed)
LISTED_FIGURES = FIGURE_LIST["figures"]
DERIVED_FIELDS = [figure["key"] for figure in LISTED_FIGURES]
TARGET_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name",
                 "status_text", "run", "duplicate_of", "replies", "mean_ms", "rms_ms",
                 "stddev_ms", "loss_percent", "score"] + DERIVED_FIELDS
RUN_FIELDS = ["version", "rounds", "runs", "timestamps", "send_timestamps", "status", "status_name", "status_text",
              "expected_replies", "answered", "mean_ms", "rms_ms", "stddev_ms", "loss_percent",
              "score"] + DERIVED_FIELDS + ["targets"]
CSV_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name", "replies",
              "expected_replies", "mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score",
              "run", "duplicate_of"] + DERIVED_FIELDS
FIGURES = ["mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"]
# The table's columns after the library's figures: by default, and with
# --all-figures.
BY_KEY = {f["key"]: f for f in LISTED_FIGURES}
DEFAULT_HEADINGS = [BY_KEY[key]["heading"] for key in FIGURE_LIST["default_table"]]
DEFAULT_COMPACT_HEADINGS = [BY_KEY[key]["compact_heading"] for key in FIGURE_LIST["default_table"]]
ALL_HEADINGS = [f["heading"] for f in LISTED_FIGURES if f["heading"] is not None]
DEFAULT_DERIVED_COLUMNS = len(DEFAULT_HEADINGS)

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
        missing_dir_file = os.path.join(self.tmp.name, "no-such-directory", "out")
        cases = [
            # (name, arguments, part of the message[, standard input])
            ("host_longer_than_any_name", [good, long_host + ":7"],
             f"host '{'h' * 60}...' is 300 characters long; a host name has at most 253"),
            ("ipv6_bracket_not_closed", [good, "[::1"],
             "target '[::1' has '[' without ']'; write [ADDR]:PORT or [ADDR]"),
            ("ipv6_or_port", [good, "::1:7"],
             "target '::1:7' reads two ways: write [::1]:7 for port 7 of ::1, or [::1:7]"),
            ("ipv6_in_a_file", ["--file", "-"], "standard input:2: target '2001:db8::1:7' reads "
             "two ways", f"{good}\n2001:db8::1:7\n"),
            ("ipv4_in_brackets", [good, "[127.0.0.4]:7"], "brackets hold an IPv6 address"),
            ("both_letters", ["-4", "-6", good], "-4 excludes -6"),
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
            ("timestamps_unknown", ["--timestamps", "hardware", good], "--timestamps"),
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
            # The output files are opened before anything is sent.
            ("samples_unwritable", ["--samples", missing_dir_file, good],
             f"cannot write --samples '{missing_dir_file}'"),
            ("plot_unwritable", ["--plot", missing_dir_file, good],
             f"cannot write --plot '{missing_dir_file}'"),
            ("samples_and_plot_one_file", ["--samples", "x.out", "--plot", "x.out", good],
             "name the same file"),
            ("plot_without_a_name", ["--plot", "", good], "need a file name"),
            ("plot_with_serve", ["--serve", "0", "--plot", "x.svg"], "--plot"),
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
        # -4: the IPv6-only name stays unresolved whatever the library
        # makes of IPv6 by default.
        names = rounds + ["-4", f"echo.test:{cls.echo.port}", cls.answering,
                          f"2130706434:{cls.echo.port}", f"{LONG_NAME}:{cls.slow.port}",
                          "nosuch.invalid", "v6only.test", cls.silent]
        runs = {
            "table": (pair, None),
            "json": (pair + ["--format", "json"], None),
            "csv": (pair + ["--format", "csv"], None),
            "kernel_stamps": (pair + ["--format", "json", "--timestamps", "kernel"], None),
            "silent": (["--rounds", "1", "--format", "json", cls.silent], None),
            # The one text that names no address without a look-up.
            "unusable": (["--format", "json", "255.255.255.255", "255.255.255.255:9"], None),
            "mixed_ports": (rounds + ["--format", "json", cls.slow_target, cls.answering], None),
            "mixed_ports_swapped": (rounds + ["--format", "json", cls.answering, cls.slow_target],
                                    None),
            "names_json": (names + ["--format", "json"], hosts),
            "names_table": (names, hosts),
            "names_csv": (names + ["--format", "csv"], hosts),
            "only_unresolved": (["-4", "--format", "json", "nosuch.invalid", "v6only.test:9"],
                                hosts),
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
            # and the derived figures shown by default
            replies, expected = cells[-6 - DEFAULT_DERIVED_COLUMNS].split("/")
            self.assertEqual(int(expected), self.ROUNDS * 5)
            status = {"PROBE_OK": 0, "PROBE_ERR_NO_REPLY": 8}[cells[4]]
            rows.append((int(cells[0]), cells[1], int(cells[2]), status, int(replies)))
            self.assertEqual(cells[3], cells[1])  # dotted text resolves to itself
        self.expect_pair(rows)
        self.assertIn("PROBE_OK (answered)", lines[1])
        self.assertIn("PROBE_ERR_NO_REPLY (no reply)", lines[2])
        self.assertEqual(lines[2].split()[-5 - DEFAULT_DERIVED_COLUMNS:],
                         ["-"] * (5 + DEFAULT_DERIVED_COLUMNS), "a silent target has no figures")
        self.assertTrue(lines[3].startswith(
            "run: PROBE_OK (completed), 2 targets in 1 run, 1 answered, 10 replies expected"),
            lines[3])
        self.assertIn("loss 0 %", lines[3])

    def test_timestamps_say_what_the_round_trips_were_stamped_with(self):
        # The library's clock by default; the system's receive and send
        # stamps when asked for, which only Linux gives (Windows, also under
        # Wine, falls back and says so).
        code, out, err = self.results["json"]
        run = json.loads(out)
        self.assertEqual((code, run["timestamps"], run["send_timestamps"]),
                         (EXIT_ANSWERED, "user", "user"), err)
        code, out, err = self.results["kernel_stamps"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        run = json.loads(out)
        self.assertEqual((run["timestamps"], run["send_timestamps"]),
                         ("user", "user") if EMULATOR else ("kernel", "kernel"))
        self.expect_pair([(t["rank"], t["host"], t["port"], t["status"], t["replies"])
                          for t in run["targets"]])
        self.assertGreater(run["targets"][0]["mean_ms"], 0.0)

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
        self.assertIn("sorvane-probe: host 'v6only.test' has IPv6 addresses only; no IPv4 "
                      "address to measure\n", err)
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
                              "no IPv4 address to measure\n")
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
            self.assertEqual(line.split()[-5 - DEFAULT_DERIVED_COLUMNS:],
                             ["-"] * (5 + DEFAULT_DERIVED_COLUMNS), line)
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


class PatternEcho(UdpEcho):
    """Answers the i-th datagram from each sender copies_of(i) times at once:
    0 drops it, 2 sends a copy right behind the echo."""

    def __init__(self, host, copies_of):
        self.copies_of = copies_of
        super().__init__(host)

    def _serve(self):
        received_from = {}
        while not self._stop.is_set():
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                continue
            with self._lock:
                self._received += 1
            index = received_from.get(sender, 0)
            received_from[sender] = index + 1
            for _ in range(self.copies_of(index)):
                try:
                    self.sock.sendto(data, sender)
                except OSError:
                    pass


def quantile(sorted_values, fraction):
    """Linear interpolation between the closest ranks, as the prober's figures."""
    h = (len(sorted_values) - 1) * fraction
    below = int(h)
    if below + 1 >= len(sorted_values):
        return sorted_values[-1]
    return sorted_values[below] + (h - below) * (sorted_values[below + 1] - sorted_values[below])


def png_pixels(data):
    """(width, height, rows of RGBA tuples) of an 8-bit RGB or RGBA PNG without
    interlacing, as rsvg-convert writes it."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    assert depth == 8 and color in (2, 6) and interlace == 0, header
    channels = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class FiguresTest(unittest.TestCase):
    """The distribution figures, --samples and --plot against echoes whose
    delay, loss and copies are known: a slow echo, one that answers every
    other probe twice (as many replies as probes, yet half the probes lost),
    a silent port and a name that does not resolve."""

    ROUNDS = 4
    PROBES = ROUNDS * 5
    DELAY_S = 0.04

    @classmethod
    def setUpClass(cls):
        cls.slow = UdpEcho(ECHO_HOST, delay=cls.DELAY_S)
        cls.doubling = PatternEcho("127.0.0.5", lambda i: 2 if i % 2 == 0 else 0)
        cls.silent_port = closed_port(SILENT_HOST)
        cls.targets = [f"127.0.0.5:{cls.doubling.port}", f"{ECHO_HOST}:{cls.slow.port}",
                       f"{SILENT_HOST}:{cls.silent_port}", "nosuch.invalid"]
        cls.tmp = tempfile.TemporaryDirectory()
        hosts = os.path.join(cls.tmp.name, "hosts")
        with open(hosts, "w") as f:
            f.write(HOSTS_FILE_TEXT)
        cls.samples_path = os.path.join(cls.tmp.name, "samples.jsonl")
        cls.plot_path = os.path.join(cls.tmp.name, "ranking.svg")
        rounds = ["--rounds", str(cls.ROUNDS)]
        runs = {
            "json": rounds + ["--format", "json", "--samples", cls.samples_path,
                              "--plot", cls.plot_path] + cls.targets,
            "table": rounds + cls.targets,
            "all": rounds + ["--all-figures", "--strips"] + cls.targets,
        }
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            futures = {name: pool.submit(run_probe, args, hosts_file=hosts)
                       for name, args in runs.items()}
            cls.results = {name: f.result() for name, f in futures.items()}
        code, out, err = cls.results["json"]
        cls.report = json.loads(out) if code == EXIT_ANSWERED else None
        cls.by_port = {t["port"]: t for t in cls.report["targets"]} if cls.report else {}

    @classmethod
    def tearDownClass(cls):
        cls.slow.close()
        cls.doubling.close()
        cls.tmp.cleanup()

    def setUp(self):
        code, out, err = self.results["json"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""), out)

    def test_figures_of_known_echoes(self):
        doubling = self.by_port[self.doubling.port]
        # The library counts the copies as replies: no loss in its figures.
        self.assertEqual((doubling["replies"], doubling["loss_percent"]), (self.PROBES, 0.0))
        self.assertEqual((doubling["probes"], doubling["unique_replies"], doubling["duplicates"],
                          doubling["lost"], doubling["unique_loss_percent"]),
                         (self.PROBES, self.PROBES // 2, self.PROBES // 2, self.PROBES // 2, 50.0))
        slow = self.by_port[self.slow.port]
        self.assertEqual((slow["probes"], slow["unique_replies"], slow["duplicates"], slow["lost"]),
                         (self.PROBES, self.PROBES, 0, 0))
        self.assertGreater(slow["min_ms"], self.DELAY_S * 1000 - 0.5)
        # The order statistics, in the table's order, rise.
        order = [slow[f["key"]] for f in LISTED_FIGURES if f["order_statistic"]]
        self.assertEqual(len(order), 5)
        self.assertEqual(order, sorted(order))
        self.assertLessEqual(slow["min_ms"], slow["mean_ms"])
        self.assertLessEqual(slow["mean_ms"], slow["max_ms"])
        self.assertIsNotNone(slow["jitter_ms"])
        self.assertIsNotNone(slow["ipdv_ms"])
        silent = self.by_port[self.silent_port]
        self.assertEqual((silent["probes"], silent["lost"], silent["unique_replies"],
                          silent["min_ms"], silent["jitter_ms"]), (self.PROBES, self.PROBES, 0,
                                                                   None, None))
        unresolved = self.by_port[DEFAULT_PORT]
        self.assertEqual([unresolved[f] for f in DERIVED_FIELDS], [None] * len(DERIVED_FIELDS))
        # The ranking stays the library's: answered targets by its score.
        answered = [t for t in self.report["targets"] if t["status"] == 0]
        self.assertEqual(answered, sorted(answered, key=lambda t: t["score"]))
        self.assertEqual(self.report["duplicates"], self.PROBES // 2)
        self.assertEqual(self.report["unique_replies"], self.PROBES + self.PROBES // 2)

    def test_samples_hold_every_probe_and_give_the_same_figures(self):
        with open(self.samples_path) as f:
            lines = [json.loads(line) for line in f]
        by_id = {}
        for line in lines:
            self.assertEqual(list(line), ["measurement", "id", "host", "port", "address",
                                          "sequence", "sent_us", "rtt_us", "lost", "copy",
                                          "arrival"])
            self.assertEqual(line["measurement"], 1)
            self.assertEqual(line["address"], line["host"])  # dotted hosts here
            by_id.setdefault(line["id"], []).append(line)
        self.assertEqual(sorted(by_id), [1, 2, 3], "every probed target, none other")
        for target in self.report["targets"]:
            if target["probes"] is None:
                continue
            samples = by_id[target["id"]]
            with self.subTest(target["port"]):
                self.assertEqual(sorted({s["sequence"] for s in samples}), list(range(self.PROBES)))
                self.assertEqual([(s["sequence"], s["copy"]) for s in samples],
                                 sorted((s["sequence"], s["copy"]) for s in samples))
                for s in samples:
                    self.assertEqual(s["lost"], s["copy"] == -1)
                    self.assertEqual(s["rtt_us"] is None, s["lost"])
                firsts = sorted(s["rtt_us"] / 1000 for s in samples if s["copy"] == 0)
                self.assertEqual(len(firsts), target["unique_replies"])
                self.assertEqual(sum(s["copy"] > 0 for s in samples), target["duplicates"])
                self.assertEqual(sum(s["lost"] for s in samples), target["lost"])
                if firsts:
                    self.assertAlmostEqual(quantile(firsts, 0.5), target["median_ms"], places=9)
                    self.assertAlmostEqual(quantile(firsts, 0.9), target["p90_ms"], places=9)
                    self.assertAlmostEqual(firsts[-1], target["max_ms"], places=9)

    def test_table_flags_the_duplicating_echo(self):
        code, out, err = self.results["table"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        lines = out.splitlines()
        for header in DEFAULT_HEADINGS:
            self.assertIn(header, lines[0])
        rows = {int(line.split()[2]): line for line in lines[1:5]}
        self.assertIn(f"{self.PROBES}/{self.PROBES} (DUP!)", rows[self.doubling.port])
        for port in (self.slow.port, self.silent_port, DEFAULT_PORT):
            self.assertNotIn("DUP!", rows[port])
        half = self.PROBES // 2
        self.assertIn(f"(DUP!) 127.0.0.5:{self.doubling.port}: {half} duplicate replies; {half} "
                      f"of {self.PROBES} probes answered, 50 % lost", lines)

        code, out, err = self.results["all"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        lines = out.splitlines()
        for header in ALL_HEADINGS + ["distribution "]:
            self.assertIn(header, lines[0])
        rows = {int(line.split()[2]): line for line in lines[1:5]}
        blocks = set("\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588")
        self.assertTrue(blocks & set(rows[self.slow.port]), rows[self.slow.port])
        self.assertFalse(blocks & set(rows[self.silent_port]), rows[self.silent_port])

    def test_plot_draws_every_target_in_rank_order(self):
        tree = ElementTree.parse(self.plot_path)
        ns = {"svg": "http://www.w3.org/2000/svg"}
        rows = tree.getroot().findall(".//svg:g[@class='row']", ns)
        self.assertEqual([(int(r.get("data-rank")), r.get("data-target")) for r in rows],
                         [(t["rank"], f"{t['host']}:{t['port']}") for t in self.report["targets"]])
        for row, target in zip(rows, self.report["targets"]):
            with self.subTest(target["port"]):
                self.assertEqual(row.get("data-outcome"),
                                 {0: "answered", 8: "no reply", 101: "unresolved"}[target["status"]])
                replies = row.findall("svg:circle[@class='reply']", ns)
                copies = row.findall("svg:circle[@class='copy']", ns)
                self.assertEqual(len(replies), target["unique_replies"] or 0)
                self.assertEqual(len(copies), target["duplicates"] or 0)
                texts = {t.get("class"): "".join(t.itertext()) for t in row.findall("svg:text", ns)}
                self.assertTrue(texts["label"].startswith(f"{target['rank']}. "), texts)
                if target["status"] == 0:
                    self.assertEqual(len(row.findall("svg:line[@class='median']", ns)), 1)
                    self.assertEqual(len(row.findall("svg:line[@class='p90']", ns)), 1)
                    self.assertIn(f"lost {target['lost']}/{self.PROBES}", texts["figures"])
                else:
                    self.assertIn(target["status_text"], texts["outcome"])
        doubling = rows[[t["port"] for t in self.report["targets"]].index(self.doubling.port)]
        figures = "".join(doubling.find("svg:text[@class='figures']", ns).itertext())
        self.assertIn(f"{self.PROBES // 2} dup", figures)
        # Points on one axis: the two echoes' first replies lie in the order
        # of their round trips. The order comes from the report, not from the
        # delay: under Wine on a busy machine a prompt echo can take longer
        # than the slow one's 40 ms.
        x = {t["port"]: [float(c.get("cx")) for c in r.findall("svg:circle[@class='reply']", ns)]
             for r, t in zip(rows, self.report["targets"])}
        slow, prompt = self.by_port[self.slow.port], self.by_port[self.doubling.port]
        slow_x, prompt_x = x[self.slow.port], x[self.doubling.port]
        self.assertEqual(min(slow_x) > max(prompt_x), slow["min_ms"] > prompt["max_ms"])
        self.assertEqual(max(slow_x) > min(prompt_x), slow["max_ms"] > prompt["min_ms"])
        self.assertEqual(min(slow_x) < min(prompt_x), slow["min_ms"] < prompt["min_ms"])

    def watch_until(self, args, measurements, marker):
        """Runs --watch until stdout has `measurements` lines holding
        `marker`, then stops it with Ctrl-C; returns its output."""
        proc = subprocess.Popen(command(["--watch", "0.1", "--rounds", "1"] + args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        seen, limit = b"", time.monotonic() + 60
        while seen.count(marker) < measurements and time.monotonic() < limit:
            if select.select([proc.stdout], [], [], 1)[0]:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))
        return (seen + rest).decode()

    def test_watch_appends_samples_and_draws_recent_means(self):
        if EMULATOR or os.name != "posix":
            self.skipTest("stops the program with SIGINT")
        samples = os.path.join(self.tmp.name, "watch.jsonl")
        plot = os.path.join(self.tmp.name, "watch.svg")
        target = f"{ECHO_HOST}:{self.slow.port}"
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            json_run = pool.submit(self.watch_until, ["--format", "json", "--samples", samples,
                                                      "--plot", plot, target], 2, b"\n")
            table_run = pool.submit(self.watch_until, [target], 2, b"run: ")
            json_out, table_out = json_run.result(), table_run.result()
        numbers = [json.loads(line)["sequence"] for line in json_out.splitlines()]
        with open(samples) as f:
            lines = [json.loads(line) for line in f]
        # Every measurement printed has its five probes in the file, in order.
        self.assertEqual([line["measurement"] for line in lines],
                         [n for n in numbers for _ in range(5)])
        self.assertGreaterEqual(len(numbers), 2)
        rows = ElementTree.parse(plot).getroot().findall(
            ".//{http://www.w3.org/2000/svg}g[@class='row']")
        self.assertEqual([r.get("data-target") for r in rows], [target])
        # The latest table's last column: one block a measurement so far.
        tables = table_out.split("  measurement ")
        self.assertGreaterEqual(len(tables), 3, table_out)
        header, row = tables[2].splitlines()[1:3]
        self.assertTrue(header.endswith("recent means"), header)
        strip = row[header.index("recent means"):].split()[0]
        self.assertEqual(len(strip), 2, row)
        self.assertTrue(set(strip) <= set("\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"), row)

    def test_plot_renders(self):
        png = os.path.join(self.tmp.name, "ranking.png")
        subprocess.run([RSVG_CONVERT, "-o", png, self.plot_path], check=True, timeout=60)
        with open(png, "rb") as f:
            width, height, pixels = png_pixels(f.read())
        rows = len(self.report["targets"])
        self.assertEqual((width, height), (960, PLOT_TOP + rows * PLOT_ROW + PLOT_BOTTOM))

        def coloured(band_top):
            # Pixels of the points and the p90 mark (blue, red, orange) in the
            # plot area of one row; labels, outcome texts, the median and the
            # grid are grey or black. Points at 0 ms reach a little left of it.
            return sum(1 for y in range(band_top, band_top + PLOT_ROW)
                       for pixel in pixels[y][PLOT_AXIS_LEFT - 6:PLOT_AXIS_RIGHT + 6]
                       if max(pixel) - min(pixel) > 60)
        ranks = {t["port"]: t["rank"] for t in self.report["targets"]}
        band = {port: PLOT_TOP + (rank - 1) * PLOT_ROW for port, rank in ranks.items()}
        counts = {port: coloured(top) for port, top in band.items()}
        self.assertGreater(counts[self.slow.port], 50, counts)
        self.assertGreater(counts[self.doubling.port], 20, counts)
        self.assertEqual(counts[self.silent_port], 0, counts)
        self.assertEqual(counts[DEFAULT_PORT], 0, counts)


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



class Ipv6Test(unittest.TestCase):
    """IPv6 targets end to end against an echo on ::1: literals in every
    output, -4/-6 choosing a name's address while literals are measured as
    written, and --family both giving a name a target for each family."""

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho("::1")
        cls.echo4 = UdpEcho(ECHO_HOST)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.hosts = os.path.join(cls.tmp.name, "hosts")
        with open(cls.hosts, "w") as f:
            f.write(f"{ECHO_HOST} dual.test\n::1 dual.test\n")

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()
        cls.echo4.close()
        cls.tmp.cleanup()

    def measure_json(self, args, **kwargs):
        code, out, err = run_probe(["--rounds", "1", "--no-progress", "--format", "json", *args],
                                   **kwargs)
        self.assertTrue(out, err)
        return code, json.loads(out), err

    def test_literals_measured_and_shown_in_their_usual_form(self):
        port = self.echo.port
        samples = os.path.join(self.tmp.name, "v6.jsonl")
        plot = os.path.join(self.tmp.name, "v6.svg")
        # The second spelling is the same address: a duplicate, named as given.
        code, run, err = self.measure_json([f"[::1]:{port}", f"[0:0::1]:{port}",
                                            "--samples", samples, "--plot", plot])
        self.assertEqual(code, EXIT_ANSWERED, err)
        first, repeat = sorted(run["targets"], key=lambda t: t["id"])
        self.assertEqual((first["host"], first["port"], first["address"], first["status"]),
                         ("::1", port, "::1", 0))
        self.assertEqual((repeat["status"], repeat["status_text"]),
                         (102, f"duplicate of [::1]:{port}"))
        with open(samples) as f:
            lines = [json.loads(line) for line in f]
        self.assertTrue(lines)
        self.assertEqual({(s["host"], s["address"]) for s in lines}, {("::1", "::1")})
        rows = ElementTree.parse(plot).getroot().iter("{http://www.w3.org/2000/svg}g")
        self.assertIn(f"[::1]:{port}", [g.get("data-target") for g in rows])
        code, out, err = run_probe(["--rounds", "1", "--no-progress", "--format", "csv",
                                    f"[::1]:{port}"])
        self.assertEqual(list(csv.DictReader(io.StringIO(out)))[0]["address"], "::1", err)

    def test_the_family_chooses_a_names_address_and_leaves_literals_as_written(self):
        for flag, address in (("-4", ECHO_HOST), ("-6", "::1")):
            with self.subTest(flag):
                code, run, err = self.measure_json([flag, f"[::1]:{self.echo.port}",
                                                    f"{ECHO_HOST}:{self.echo4.port}",
                                                    f"dual.test:{closed_port(address)}"],
                                                   hosts_file=self.hosts)
                self.assertEqual(code, EXIT_ANSWERED, err)
                by_host = {t["host"]: t for t in run["targets"]}
                self.assertEqual((by_host["::1"]["status"], by_host["::1"]["address"]), (0, "::1"))
                self.assertEqual((by_host[ECHO_HOST]["status"], by_host[ECHO_HOST]["address"]), (0, ECHO_HOST))
                self.assertEqual(by_host["dual.test"]["address"], address)

    def test_both_families_give_a_name_a_target_for_each(self):
        silent = closed_port("::1")
        code, run, err = self.measure_json(["--family", "both", f"dual.test:{silent}"],
                                           hosts_file=self.hosts)
        self.assertEqual(sorted((t["id"], t["address"]) for t in run["targets"]),
                         [(1, ECHO_HOST), (1, "::1")], err)


class TerminalTest(unittest.TestCase):
    """On a terminal the table and --help fit its width (COLUMNS, as a shell
    sets it); --wide keeps every column; a pipe gets the full table whatever
    COLUMNS says."""

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.targets = [f"{ECHO_HOST}:{cls.echo.port}", f"127.0.0.3:{closed_port('127.0.0.3')}"]

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()

    def run_with_stdout_on_terminal(self, args, columns):
        """(exit status, the lines the terminal showed) of the program with
        stdout on a pseudo-terminal."""
        leader, follower = os.openpty()
        # A terminal wider than anything printed here, so that nothing but
        # the program breaks the lines (Wine's console wraps at the
        # terminal's width); COLUMNS is the width the program is told.
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        env = {**os.environ, "COLUMNS": str(columns)}
        try:
            proc = subprocess.Popen(command(args), stdin=subprocess.DEVNULL, stdout=follower,
                                    stderr=subprocess.DEVNULL, env=env)
            os.close(follower)
            follower = None
            seen = b""
            while select.select([leader], [], [], 60)[0]:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal closed with the program
                    break
                if not chunk:
                    break
                seen += chunk
            code = proc.wait(60)
        finally:
            os.close(leader)
            if follower is not None:
                os.close(follower)
        text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1),
                      seen.decode(errors="replace"))
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
        return code, [line.rstrip("\r") for line in text.replace("\r\n", "\n").split("\n")
                      if line.strip("\r")]

    def test_table_fits_80_columns(self):
        code, lines = self.run_with_stdout_on_terminal(
            ["--rounds", "1", "--no-progress", *self.targets], 80)
        self.assertEqual(code, EXIT_ANSWERED, lines)
        self.assertEqual(lines[0].split(),
                         ["rank", "target", "status", "mean", "ms"]
                         + " ".join(DEFAULT_COMPACT_HEADINGS).split() + ["loss", "%", "score"])
        self.assertEqual([line.split()[1] for line in lines[1:3]], self.targets, lines)
        self.assertEqual(lines[2].split()[2:], ["no", "reply", "-", "-", "-", "-", "-"])
        # The run line broken between words, its rest indented.
        self.assertTrue(lines[3].startswith("run: "), lines)
        self.assertTrue(len(lines) > 4 and all(line.startswith("  ") for line in lines[4:]), lines)
        for line in lines:
            self.assertLessEqual(len(line), 80, line)

    def test_wide_and_pipes_keep_the_full_table(self):
        full_header = (["rank", "host", "port", "address", "status", "replies/expected", "mean",
                        "(ms)", "rms", "(ms)", "stddev", "(ms)", "loss", "(%)", "score"]
                       + " ".join(DEFAULT_HEADINGS).split())
        code, lines = self.run_with_stdout_on_terminal(
            ["--rounds", "1", "--no-progress", "--wide", *self.targets], 80)
        self.assertEqual(code, EXIT_ANSWERED, lines)
        self.assertEqual(lines[0].split(), full_header)
        self.assertGreater(max(len(line) for line in lines), 80)
        env = {**os.environ, "COLUMNS": "80"}
        proc = subprocess.run(command(["--rounds", "1", *self.targets]), env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, EXIT_ANSWERED)
        self.assertEqual(proc.stdout.decode().splitlines()[0].split(), full_header)

    def test_help_fits_the_terminal(self):
        for columns in (60, 100):
            with self.subTest(columns=columns):
                code, lines = self.run_with_stdout_on_terminal(["--help"], columns)
                self.assertEqual(code, 0)
                self.assertIn("--wide", "\n".join(lines))
                for line in lines:
                    self.assertTrue(len(line) <= columns or len(line.split()) == 1, line)
                self.assertGreater(max(len(line) for line in lines), columns - 12)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("--rsvg-convert", default="rsvg-convert")
    known, rest = parser.parse_known_args()
    EXE, EMULATOR, RSVG_CONVERT = known.exe, known.emulator, known.rsvg_convert
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
