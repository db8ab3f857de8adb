#!/usr/bin/env python3
"""Drives the sorvane-probe program as a user would: bad input, the three
outputs read back, exit statuses and the progress bar.

A stdlib UDP echo on 127.0.0.2 answers; a port on 127.0.0.3 that was bound
and closed again stays silent (Linux and Wine drop the ICMP error on an
unconnected socket, so that target simply gets no reply).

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

EXIT_ANSWERED, EXIT_NO_ANSWER, EXIT_BAD_INPUT, EXIT_NO_USABLE, EXIT_RUN_FAILED = 0, 1, 2, 3, 4

TARGET_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name",
                 "status_text", "replies", "mean_ms", "rms_ms", "stddev_ms", "loss_percent",
                 "score"]
RUN_FIELDS = ["version", "rounds", "status", "status_name", "status_text", "expected_replies",
              "answered", "mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score", "targets"]
CSV_FIELDS = ["rank", "id", "host", "port", "address", "status", "status_name", "replies",
              "expected_replies", "mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"]


def command(args):
    return ([EMULATOR] if EMULATOR else []) + [EXE] + list(args)


def run_probe(args, timeout=120, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    proc = subprocess.run(command(args), stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)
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

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.tmp.cleanup()

    def test_rejected_command_lines(self):
        good = self.good
        missing = os.path.join(self.tmp.name, "missing.txt")
        cases = [
            ("host_of_16_characters", [good, "1234567890123456"],
             "host '1234567890123456' is 16 characters long; a target's host holds at most 15"),
            ("long_host_with_port", [good, "a-very-long-hostname:7"],
             "is 20 characters long"),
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
        ]
        for name, args, message in cases:
            with self.subTest(name):
                before = self.listener.count()
                code, out, err = run_probe(args)
                self.assertEqual(code, EXIT_BAD_INPUT, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("sorvane-probe: "), err)
                self.assertIn(message, lines[0])
                self.assertEqual(self.listener.count(), before, "a probe was sent")


class RunTest(unittest.TestCase):
    """Real runs against the echo and a silent port: the outputs read back,
    ranked as the library ranked them; the exit statuses. Runs go in
    parallel, each in its own process."""

    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.silent = f"{SILENT_HOST}:{closed_port(SILENT_HOST)}"
        cls.answering = f"{ECHO_HOST}:{cls.echo.port}"
        # The silent target first: the ranking must move it behind.
        pair = ["--rounds", str(cls.ROUNDS), cls.silent, cls.answering]
        runs = {
            "table": pair,
            "json": pair + ["--format", "json"],
            "csv": pair + ["--format", "csv"],
            "silent": ["--rounds", "1", "--format", "json", cls.silent],
            # The one text that names no address without a look-up.
            "unusable": ["--format", "json", "255.255.255.255", "255.255.255.255:9"],
        }
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            futures = {name: pool.submit(run_probe, args) for name, args in runs.items()}
            cls.results = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()

    def expect_pair(self, rows):
        """rows, best first: (rank, host, port, status, replies)."""
        best, worst = rows
        self.assertEqual(best, (1, ECHO_HOST, self.echo.port, 0, self.ROUNDS * 5))
        self.assertEqual(worst, (2, SILENT_HOST, int(self.silent.split(":")[1]), 8, 0))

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
        self.assertTrue(lines[3].startswith("run: PROBE_OK (completed), 2 targets, 1 answered"),
                        lines[3])
        self.assertIn("loss 0 %", lines[3])

    def test_json(self):
        code, out, err = self.results["json"]
        self.assertEqual((code, err), (EXIT_ANSWERED, ""))
        run = json.loads(out)
        self.assertEqual(list(run), RUN_FIELDS)
        self.assertEqual((run["status"], run["status_name"], run["rounds"], run["answered"],
                          run["expected_replies"]), (0, "PROBE_OK", self.ROUNDS, 1, self.ROUNDS * 5))
        for target in run["targets"]:
            self.assertEqual(list(target), TARGET_FIELDS)
        self.expect_pair([(t["rank"], t["host"], t["port"], t["status"], t["replies"])
                          for t in run["targets"]])
        self.assertEqual([t["id"] for t in run["targets"]], [2, 1])  # ids in the order given
        best, worst = run["targets"]
        self.assertEqual((best["address"], best["loss_percent"]), (ECHO_HOST, 0.0))
        self.assertGreater(best["mean_ms"], 0.0)
        self.assertLessEqual(best["mean_ms"], best["rms_ms"])
        self.assertEqual((worst["status_name"], worst["loss_percent"], worst["score"]),
                         ("PROBE_ERR_NO_REPLY", 0.0, 0.0))
        # The run's figures cover the targets that answered: here the one.
        for field in ("mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"):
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

    def test_no_target_answered_exits_1(self):
        code, out, err = self.results["silent"]
        self.assertEqual(code, EXIT_NO_ANSWER)
        self.assertEqual(err, "sorvane-probe: no target answered\n")
        run = json.loads(out)
        self.assertEqual((run["status"], run["answered"]), (0, 0))
        self.assertEqual([t["status"] for t in run["targets"]], [8])

    def test_no_usable_target_exits_3(self):
        code, out, err = self.results["unusable"]
        self.assertEqual(code, EXIT_NO_USABLE, err)
        self.assertIn("no usable target", err)
        run = json.loads(out)
        self.assertEqual(run["status"], 4)
        self.assertEqual([(t["port"], t["status"], t["address"]) for t in run["targets"]],
                         [(7, 101, None), (9, 101, None)])


@unittest.skipIf(os.name != "posix", "needs a pseudo terminal")
class ProgressTest(unittest.TestCase):
    """The bar appears only on a terminal, and never with --no-progress."""

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.target = f"{ECHO_HOST}:{cls.echo.port}"

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()

    def run_on_terminal(self, extra):
        leader, follower = os.openpty()
        try:
            proc = subprocess.Popen(command(["--rounds", "1", "--format", "csv", self.target] + extra),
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
        # Wine's console adds cursor controls around what the program writes.
        seen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", seen.decode(errors="replace"))
        return code, out.decode(), seen

    def test_bar_on_terminal_finishes_full(self):
        code, out, seen = self.run_on_terminal([])
        self.assertEqual(code, EXIT_ANSWERED, seen)
        self.assertIn("\r[", seen)
        final = seen.rstrip("\r\n").split("\r")[-1]
        # The last draw is a full bar against 10 + 15 + 1500 ms.
        self.assertRegex(final, r"^\[#+\] ?\d+\.\d/1\.5 s$")
        self.assertEqual(len(list(csv.reader(io.StringIO(out)))), 2)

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
