"""Tests of the Python binding against the real library on loopback.

Run with SORVANE_LIBRARY naming the built libsorvane.so and the binding's
directory on PYTHONPATH: python3 -m unittest discover -s bindings/python/tests
"""

import ctypes
import importlib.util
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

import sorvane

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, os.pardir, os.pardir, "tests", "support"))
from udp_peers import UdpEcho, closed_port  # noqa: E402

ECHO_HOST = "127.0.0.2"
CLOSED_HOST = "127.0.0.3"


class CountingLibrary(sorvane.Library):
    """The real library, with calls of both exports and of the heap counted."""

    def __init__(self):
        super().__init__()
        self.runs = 0
        self.frees = 0
        self.released_blocks = 0
        real_sorvane, real_free, real_release = self.sorvane, self.sorvanefree, self.heap.release
        real_outcomes = self.sorvane_outcomes

        def counted_sorvane(*args):
            self.runs += 1
            return real_sorvane(*args)

        def counted_outcomes(*args):
            self.runs += 1
            return real_outcomes(*args)

        def counted_free(result):
            self.frees += 1
            real_free(result)

        def counted_release(block):
            self.released_blocks += 1
            real_release(block)

        self.sorvane = counted_sorvane
        self.sorvane_outcomes = counted_outcomes
        self.sorvanefree = counted_free
        self.heap.release = counted_release


class RecordsLayout(unittest.TestCase):
    def test_records_match_the_c_layout_of_this_platform(self):
        # Natural alignment, the header's field order; 64-bit offsets here,
        # 32-bit Windows ones are checked when the module loads there.
        if ctypes.sizeof(ctypes.c_void_p) != 8:
            self.skipTest("offsets below are the 64-bit ones")
        expected = {
            sorvane._ProbeTarget: (40, {"status": 4, "address": 8, "host": 12, "port": 28, "next": 32}),
            sorvane._TargetResult: (64, {"replies": 8, "mean_ms": 16, "score": 48, "next": 56}),
            sorvane._ProbeResult: (
                64,
                {"status": 8, "expected_replies": 12, "mean_ms": 16, "score": 48, "results": 56},
            ),
        }
        for record, (size, offsets) in expected.items():
            with self.subTest(record=record.__name__):
                self.assertEqual(ctypes.sizeof(record), size)
                for field, offset in offsets.items():
                    self.assertEqual(getattr(record, field).offset, offset, field)


class InputValidation(unittest.TestCase):
    """Bad input raises ValueError before anything is allocated or sent."""

    CASES = [
        ("host_of_16_bytes", [("a" * 16, 7)], {}),
        ("host_of_16_utf8_bytes", [("\u00e9" * 8, 7)], {}),
        ("host_with_nul", [("127.0.0.1\0x", 7)], {}),
        ("host_not_text", [(1234, 7)], {}),
        ("port_zero", [(ECHO_HOST, 0)], {}),
        ("port_65536", [(ECHO_HOST, 65536)], {}),
        ("port_negative", [(ECHO_HOST, -7)], {}),
        ("port_as_text", [(ECHO_HOST, "7")], {}),
        ("port_bool", [(ECHO_HOST, True)], {}),
        ("id_negative", [(ECHO_HOST, 7, -1)], {}),
        ("id_above_32_bits", [(ECHO_HOST, 7, 2**32)], {}),
        ("id_repeated", [(ECHO_HOST, 7, 3), (CLOSED_HOST, 7, 3)], {}),
        ("implicit_id_repeated", [(ECHO_HOST, 7), (CLOSED_HOST, 7, 0)], {}),
        ("not_a_target", ["127.0.0.1:7"], {}),
        ("rounds_above_int32", [(ECHO_HOST, 7)], {"rounds": 2**31}),
        ("rounds_not_int", [(ECHO_HOST, 7)], {"rounds": 1.5}),
        ("rounds_above_tool_limit", [(ECHO_HOST, 7)], {"rounds": sorvane.MAX_ROUNDS + 1}),
        # 2685 targets x 1000 rounds x 10 slots x 40 bytes is just over 1 GiB.
        ("capture_buffer_over_1_gib", [("255.255.255.255", 7)] * 2685, {"rounds": 1000}),
        # One good target before the bad one: nothing of it may be left over.
        ("bad_after_good", [(ECHO_HOST, 7), (ECHO_HOST, 70000)], {}),
    ]

    def setUp(self):
        self.lib = CountingLibrary()

    def test_rejects(self):
        for name, targets, kwargs in self.CASES:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    sorvane.run(targets, library=self.lib, **kwargs)
        self.assertEqual(self.lib.runs, 0)
        self.assertEqual(self.lib.released_blocks, 0)

    def test_rejects_a_callback_that_cannot_be_called(self):
        for name in ("on_target", "on_summary"):
            with self.subTest(name), self.assertRaises(TypeError):
                sorvane.run([(ECHO_HOST, 7)], library=self.lib, **{name: "print"})
        self.assertEqual(self.lib.runs, 0)

    def test_limits_accepted(self):
        # 15 bytes fill the field (two-byte characters count twice); ports 1
        # and 65535 and id 2**32-1 are valid. Nothing resolves, so the run
        # ends before sending and costs no linger.
        run = sorvane.run(
            [
                ("255.255.255.255", 1, 2**32 - 1),
                ("\u00e9" * 7 + "x", 65535, 0),
                (b"a" * 15, 9, 5),
            ],
            library=self.lib,
        )
        self.assertEqual(run.status, sorvane.PROBE_ERR_NO_TARGETS)
        self.assertEqual([t.host for t in run.targets], ["255.255.255.255", "\u00e9" * 7 + "x", "a" * 15])
        self.assertEqual([t.port for t in run.targets], [1, 65535, 9])
        self.assertEqual([t.id for t in run.targets], [2**32 - 1, 0, 5])

    def test_largest_run_accepted(self):
        # Just under 1 GiB of capture buffer; nothing resolves, so nothing is
        # sent and the library never allocates it.
        run = sorvane.run([("255.255.255.255", 7)] * 2684, rounds=sorvane.MAX_ROUNDS, library=self.lib)
        self.assertEqual(run.status, sorvane.PROBE_ERR_NO_TARGETS)
        self.assertEqual(len(run.targets), 2684)


class MeasuredRun(unittest.TestCase):
    """One real run against an echo, a closed port, an unresolvable host and a
    duplicate of the echo's address and port; its callbacks are recorded."""

    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.closed = closed_port(CLOSED_HOST)
        cls.lib = CountingLibrary()
        cls.events = []
        targets = [
            sorvane.Endpoint(CLOSED_HOST, cls.closed, id=10),
            sorvane.Endpoint("255.255.255.255", 7, id=11),
            sorvane.Endpoint(ECHO_HOST, cls.echo.port, id=12),
            sorvane.Endpoint("127.2", cls.echo.port, id=13),  # the same address and port
        ]
        try:
            cls.run_result = sorvane.run(
                targets,
                rounds=cls.ROUNDS,
                on_target=lambda r: cls.events.append(("target", r)),
                on_summary=lambda s: cls.events.append(("summary", s)),
                library=cls.lib,
            )
        finally:
            cls.echo.close()

    def by_id(self, ident):
        return next(r for r in self.run_result.results if r.target.id == ident)

    def test_run_figures(self):
        run = self.run_result
        self.assertEqual(run.status, sorvane.PROBE_OK)
        self.assertEqual(run.status_name, "PROBE_OK")
        self.assertEqual(run.expected_replies, self.ROUNDS * 5)
        self.assertGreater(run.mean_ms, 0.0)
        self.assertGreaterEqual(run.rms_ms, run.mean_ms)

    def test_echo_target_answers_everything(self):
        echo = self.by_id(12)
        self.assertEqual(echo.status, sorvane.PROBE_OK)
        self.assertEqual(echo.target.address, ECHO_HOST)
        self.assertEqual(echo.target.port, self.echo.port)
        self.assertEqual(echo.replies, self.ROUNDS * 5)
        self.assertEqual(echo.loss_percent, 0.0)
        self.assertGreater(echo.mean_ms, 0.0)
        # The duplicate was not probed again.
        self.assertEqual(self.echo.received, self.ROUNDS * 5)

    def test_failed_targets_say_why_and_carry_zero_figures(self):
        cases = [
            (10, "PROBE_ERR_NO_REPLY", CLOSED_HOST, 1, None),
            (11, "PROBE_ERR_UNRESOLVED", None, 0, None),
            (13, "PROBE_ERR_DUPLICATE", ECHO_HOST, 0, 12),
        ]
        for ident, status, address, run, duplicate_of in cases:
            with self.subTest(id=ident):
                failed = self.by_id(ident)
                self.assertEqual(failed.status_name, status)
                self.assertEqual(failed.target.address, address)
                self.assertEqual((failed.target.run, failed.target.duplicate_of), (run, duplicate_of))
                self.assertEqual(failed.replies, 0)
                self.assertEqual(
                    (failed.mean_ms, failed.rms_ms, failed.stddev_ms, failed.loss_percent, failed.score),
                    (0.0,) * 5,
                )

    def test_results_ranked_targets_in_caller_order(self):
        self.assertEqual(self.run_result.runs, 1)
        self.assertEqual(self.run_result.results[0].target.id, 12)
        self.assertEqual({r.target.id for r in self.run_result.results}, {10, 11, 12, 13})
        self.assertEqual([t.id for t in self.run_result.targets], [10, 11, 12, 13])

    def test_callbacks_follow_ranking_then_summary(self):
        kinds = [kind for kind, _ in self.events]
        self.assertEqual(kinds, ["target"] * 4 + ["summary"])
        self.assertEqual(
            [r.target.id for _, r in self.events[:4]],
            [r.target.id for r in self.run_result.results],
        )
        self.assertEqual(self.events[:4], [("target", r) for r in self.run_result.results])
        self.assertEqual(self.events[4][1], self.run_result)

    def test_result_released_once(self):
        self.assertEqual((self.lib.runs, self.lib.frees), (1, 1))
        self.assertEqual(self.lib.released_blocks, 0)  # the library freed them


class RunsWithoutSending(unittest.TestCase):
    """Lists without a usable target: the binding makes no library call and
    allocates nothing; callbacks and errors in them still work."""

    UNUSABLE = [("255.255.255.255", 7, 1), ("0xffffffff", 7, 2)]

    def setUp(self):
        self.lib = CountingLibrary()

    def assert_nothing_allocated(self):
        self.assertEqual((self.lib.runs, self.lib.frees, self.lib.released_blocks), (0, 0, 0))

    def test_empty_list(self):
        seen = []
        run = sorvane.run([], on_target=seen.append, on_summary=seen.append, library=self.lib)
        self.assertEqual(run.status_name, "PROBE_ERR_NO_TARGETS")
        self.assertEqual(run.expected_replies, 5)
        self.assertEqual((run.targets, run.results, run.runs), ((), (), 0))
        self.assertEqual(seen, [run])
        self.assert_nothing_allocated()

    def test_rounds_below_one_count_as_one(self):
        for rounds in (0, -5, -(2**31)):
            with self.subTest(rounds=rounds):
                self.assertEqual(sorvane.run([], rounds=rounds, library=self.lib).expected_replies, 5)

    def test_unresolvable_targets(self):
        ids = []
        run = sorvane.run(self.UNUSABLE, on_target=lambda r: ids.append(r.target.id), library=self.lib)
        self.assertEqual(run.status, sorvane.PROBE_ERR_NO_TARGETS)
        self.assertEqual([t.status_name for t in run.targets], ["PROBE_ERR_UNRESOLVED"] * 2)
        self.assertEqual([t.address for t in run.targets], [None, None])
        self.assertEqual(ids, [1, 2])  # the order given
        self.assert_nothing_allocated()

    def test_callback_error_raised(self):
        class Boom(Exception):
            pass

        def failing(_):
            raise Boom("from a callback")

        cases = [
            ("on_target", dict(on_target=failing)),
            ("on_summary", dict(on_summary=failing)),
            # After the first failure no further Python callback runs.
            ("both", dict(on_target=failing, on_summary=lambda _: self.fail("called after failure"))),
        ]
        for name, callbacks in cases:
            with self.subTest(name):
                with self.assertRaises(Boom):
                    sorvane.run(self.UNUSABLE, library=self.lib, **callbacks)
        self.assert_nothing_allocated()

    def test_callback_error_stops_later_callbacks(self):
        calls = []

        def first_fails(result):
            calls.append(result.target.id)
            raise KeyError("stop")

        with self.assertRaises(KeyError):
            sorvane.run(self.UNUSABLE, on_target=first_fails, library=self.lib)
        self.assertEqual(len(calls), 1)

    def test_repeated_runs_release_every_result(self):
        # The targets resolve, so each run calls the library; the stand-in
        # hands the real export records it will not send to (their host
        # rewritten to the unresolvable address), so each call returns a real
        # result at once, which the binding must release exactly once.
        real = self.lib.sorvane_outcomes

        def unsendable(head, *args):
            node = head
            while node:
                node.contents.host = b"255.255.255.255"
                node = node.contents.next
            return real(head, *args)

        self.lib.sorvane_outcomes = unsendable
        for _ in range(5):
            run = sorvane.run([(ECHO_HOST, 7), (CLOSED_HOST, 7)], library=self.lib)
            self.assertEqual(run.status_name, "PROBE_ERR_NO_TARGETS")
        self.assertEqual((self.lib.runs, self.lib.frees, self.lib.released_blocks), (5, 5, 0))

    def test_null_result_returns_records_to_the_heap(self):
        # When the library cannot allocate its result the records stay ours.
        # The targets resolve, so the library is called; its stand-in sends
        # nothing.
        usable = [(ECHO_HOST, 7), (CLOSED_HOST, 7)]
        self.lib.sorvane = self.lib.sorvane_outcomes = lambda *args: ctypes.POINTER(sorvane._ProbeResult)()
        with self.assertRaises(MemoryError):
            sorvane.run(usable, library=self.lib)
        self.assertEqual(self.lib.released_blocks, len(usable))
        self.assertEqual(self.lib.frees, 0)


class SharedAddresses(unittest.TestCase):
    """Targets are told apart by address and port, as sorvane-probe tells
    them: several ports of one address are measured in successive runs, and
    only a repeated address and port is a duplicate."""

    ROUNDS = 1

    @classmethod
    def setUpClass(cls):
        cls.first = UdpEcho(ECHO_HOST)
        cls.second = UdpEcho(ECHO_HOST)
        cls.other = UdpEcho(CLOSED_HOST)
        cls.lib = CountingLibrary()
        try:
            cls.run_result = sorvane.run(
                [
                    (ECHO_HOST, cls.first.port, 1),
                    (ECHO_HOST, cls.second.port, 2),  # same address: a second run
                    (CLOSED_HOST, cls.other.port, 3),
                    ("127.2", cls.second.port, 4),  # the address and port of 2
                ],
                rounds=cls.ROUNDS,
                library=cls.lib,
            )
        finally:
            for echo in (cls.first, cls.second, cls.other):
                echo.close()

    def target(self, ident):
        return next(t for t in self.run_result.targets if t.id == ident)

    def test_each_port_measured_in_a_run_of_its_own(self):
        run = self.run_result
        self.assertEqual(run.status_name, "PROBE_OK")
        self.assertEqual((run.runs, self.lib.runs, self.lib.frees), (2, 2, 2))
        self.assertEqual([(t.id, t.run) for t in run.targets], [(1, 1), (2, 2), (3, 1), (4, 0)])
        for name in ("first", "second", "other"):
            self.assertEqual(getattr(self, name).received, self.ROUNDS * 5, name)
        answered = {r.target.id: r for r in run.results if r.status == sorvane.PROBE_OK}
        self.assertEqual(sorted(answered), [1, 2, 3])
        self.assertTrue(all(r.replies == self.ROUNDS * 5 for r in answered.values()))
        # Ranked by score across both runs; the duplicate last.
        scores = [r.score for r in run.results[:3]]
        self.assertEqual(scores, sorted(scores))
        self.assertEqual(run.results[3].target.id, 4)

    def test_duplicate_names_the_earlier_target(self):
        duplicate = self.target(4)
        self.assertEqual(duplicate.status_name, "PROBE_ERR_DUPLICATE")
        self.assertEqual((duplicate.duplicate_of, duplicate.address, duplicate.host), (2, ECHO_HOST, "127.2"))

    def test_run_figures_pool_both_runs(self):
        run = self.run_result
        answered = run.results[:3]
        replies = sum(r.replies for r in answered)
        self.assertAlmostEqual(run.mean_ms, sum(r.mean_ms * r.replies for r in answered) / replies, places=9)
        self.assertAlmostEqual(
            run.rms_ms, (sum(r.rms_ms**2 * r.replies for r in answered) / replies) ** 0.5, places=9
        )
        self.assertEqual(run.loss_percent, 0.0)
        self.assertEqual(run.expected_replies, self.ROUNDS * 5)


REFERENCE_FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                 os.pardir, os.pardir, os.pardir, "tests", "data", "derived_figures.json")


class DerivedFigures(unittest.TestCase):
    """derive_figures against the table of cases worked by hand that the
    prober's and the Node binding's tests read too."""

    def test_reference_cases(self):
        with open(REFERENCE_FIGURES, encoding="utf-8") as f:
            table = json.load(f)
        self.assertGreater(len(table["cases"]), 0)
        for case in table["cases"]:
            with self.subTest(case["name"]):
                figures = sorvane.derive_figures(case["outcomes"])
                for name, expected in case["expected"].items():
                    got = getattr(figures, name)
                    if expected is None:
                        self.assertIsNone(got, name)
                    else:
                        self.assertIsNotNone(got, name)
                        self.assertLessEqual(abs(got - expected), table["tolerance"], name)


FIGURE_NAMES = ["probes", "unique_replies", "duplicates", "lost", "reordered", "unique_loss_percent",
                "min_ms", "median_ms", "p90_ms", "p99_ms", "max_ms", "jitter_ms", "ipdv_ms"]


@unittest.skipUnless(os.environ.get("SORVANE_ECHO") and os.environ.get("SORVANE_PROBE"), "needs the built tools")
class FiguresAsTheProberDerivesThem(unittest.TestCase):
    """The prober's --samples and its figures of one run against an echo that
    delays, jitters, loses and copies: derive_figures over the samples gives
    the prober's figures bit for bit."""

    def test_same_figures_from_the_same_outcomes(self):
        echo = subprocess.Popen(
            [os.environ["SORVANE_ECHO"], "--listen", "127.0.0.2:0,delay=3,jitter=3,loss=20,duplicate=30",
             "--listen", "127.0.0.3:0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(echo.stdout.close)
        self.addCleanup(echo.wait)
        self.addCleanup(echo.kill)
        ports = []
        while len(ports) < 2:
            line = echo.stdout.readline()
            self.assertTrue(line, "sorvane-echo ended")
            match = re.search(r"listening on [0-9.]+:([0-9]+)", line)
            if match:
                ports.append(int(match.group(1)))
        with tempfile.TemporaryDirectory() as tmp:
            samples_file = os.path.join(tmp, "samples.jsonl")
            probe = subprocess.run(
                [os.environ["SORVANE_PROBE"], "--rounds", "20", "--format", "json", "--samples", samples_file,
                 "127.0.0.2:%d" % ports[0], "127.0.0.3:%d" % ports[1]],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            with open(samples_file, encoding="utf-8") as f:
                samples = [json.loads(line) for line in f]
        report = json.loads(probe.stdout)
        self.assertEqual(len(report["targets"]), 2)
        for target in report["targets"]:
            with self.subTest(target["host"]):
                outcomes = [(s["sequence"], s["sent_us"], s["rtt_us"], s["arrival"], s["copy"])
                            for s in samples if s["id"] == target["id"]]
                self.assertEqual(len({o[0] for o in outcomes}), 100)
                figures = sorvane.derive_figures(outcomes)
                self.assertEqual({n: getattr(figures, n) for n in FIGURE_NAMES},
                                 {n: target[n] for n in FIGURE_NAMES})


class ImpairedEcho(UdpEcho):
    """Echoes the i-th datagram it receives copies(i) times (0: drops it)."""

    def __init__(self, host, copies):
        self.copies = copies
        self.seen = 0
        super().__init__(host, echo=False)

    def _serve(self):  # replaces the plain echo loop
        while not self._stop.is_set():
            readable, _, _ = select.select([self.sock], [], [], 0.05)
            if not readable:
                continue
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                continue
            for _ in range(self.copies(self.seen)):
                self.sock.sendto(data, sender)
            self.seen += 1


class OutcomesThroughTheBinding(unittest.TestCase):
    """Every probe's outcome and the figures derived from it, against an
    echo that drops every fifth datagram and answers the first of each five
    twice: the library counts the copies as replies (no loss), the derived
    figures show both."""

    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        cls.echo = ImpairedEcho(ECHO_HOST, lambda i: 0 if i % 5 == 4 else 2 if i % 5 == 0 else 1)
        try:
            cls.result = sorvane.run([(ECHO_HOST, cls.echo.port), (CLOSED_HOST, closed_port(CLOSED_HOST))],
                                     rounds=cls.ROUNDS)
        finally:
            cls.echo.close()

    def test_outcomes_list_every_probe_and_copy(self):
        echo = next(r for r in self.result.results if r.target.host == ECHO_HOST)
        probes = self.ROUNDS * 5
        self.assertEqual(sorted({o.sequence for o in echo.outcomes}), list(range(probes)))
        self.assertEqual(sorted(o.sequence for o in echo.outcomes if o.copy == -1), [4, 9])
        self.assertEqual(sorted(o.sequence for o in echo.outcomes if o.copy == 1), [0, 5])
        # The replies the library counts are the records with a reply.
        self.assertEqual(echo.replies, sum(1 for o in echo.outcomes if o.copy >= 0))
        self.assertEqual(echo.replies, probes)
        self.assertEqual(echo.loss_percent, 0.0)
        self.assertEqual(list(echo.outcomes), sorted(echo.outcomes, key=lambda o: (o.sequence, o.copy)))
        self.assertTrue(all(o.rtt_us > 0 for o in echo.outcomes if o.copy >= 0))

    def test_figures_show_the_loss_the_copies_hide(self):
        echo = next(r for r in self.result.results if r.target.host == ECHO_HOST)
        f = echo.figures
        self.assertEqual((f.probes, f.unique_replies, f.duplicates, f.lost), (10, 8, 2, 2))
        self.assertEqual(f.unique_loss_percent, 20.0)
        self.assertTrue(f.min_ms <= f.median_ms <= f.p90_ms <= f.p99_ms <= f.max_ms)
        self.assertIsNotNone(f.jitter_ms)
        self.assertEqual(f, sorvane.derive_figures(echo.outcomes))

    def test_a_silent_target_lists_its_probes_lost(self):
        silent = next(r for r in self.result.results if r.target.host == CLOSED_HOST)
        self.assertEqual([o.copy for o in silent.outcomes], [-1] * self.ROUNDS * 5)
        self.assertEqual((silent.figures.lost, silent.figures.median_ms), (self.ROUNDS * 5, None))

    def test_a_library_without_the_export_still_measures(self):
        lib = sorvane.Library()
        lib.sorvane_outcomes = None  # as an older library loads
        echo = UdpEcho(ECHO_HOST)
        try:
            run = sorvane.run([(ECHO_HOST, echo.port)], library=lib)
        finally:
            echo.close()
        self.assertEqual((run.results[0].replies, run.results[0].outcomes, run.results[0].figures), (5, (), None))

    def test_targets_not_probed_have_none(self):
        run = sorvane.run([("255.255.255.255", 7)])
        self.assertEqual((run.results[0].outcomes, run.results[0].figures), ((), None))


class LibraryLookup(unittest.TestCase):
    """Explicit path, then SORVANE_LIBRARY, then next to the module."""

    @classmethod
    def setUpClass(cls):
        cls.built = os.environ["SORVANE_LIBRARY"]

    def test_environment_names_the_library(self):
        self.assertEqual(sorvane.Library().path, self.built)

    def test_explicit_path_wins_over_environment(self):
        with mock.patch.dict(os.environ, {"SORVANE_LIBRARY": "/nonexistent/libsorvane.so"}):
            self.assertEqual(sorvane.Library(self.built).path, self.built)

    def test_missing_library_is_an_error_not_a_fallback(self):
        for where in ("argument", "environment"):
            with self.subTest(where), self.assertRaisesRegex(OSError, "SORVANE_LIBRARY"):
                if where == "argument":
                    sorvane.Library("/nonexistent/libsorvane.so")
                else:
                    with mock.patch.dict(os.environ, {"SORVANE_LIBRARY": "/nonexistent/libsorvane.so"}):
                        sorvane.Library()

    def test_library_of_another_architecture_names_the_file_needed(self):
        # Headers only: an i386 and an x86-64 PE image, a 32-bit ELF object.
        def pe(machine):
            return b"MZ" + bytes(0x3A) + (64).to_bytes(4, "little") + b"PE\0\0" + machine.to_bytes(2, "little")

        cases = [
            ("windows_x86_dll", pe(0x14C), "32-bit Windows DLL"),
            ("windows_x64_dll", pe(0x8664), "64-bit Windows DLL"),
            ("elf_32_bit", b"\x7fELF\x01" + bytes(59), "32-bit ELF library"),
        ]
        for name, header, what in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "sorvane.dll" if name.startswith("windows") else "libsorvane.so.0")
                with open(path, "wb") as f:
                    f.write(header + bytes(256))
                with self.assertRaises(OSError) as raised:
                    sorvane.Library(path)
                message = str(raised.exception)
                self.assertIn("%s is a %s" % (path, what), message)
                self.assertIn("needs a 64-bit libsorvane.so.0", message)

    def test_library_next_to_the_module(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(sorvane.__file__, tmp)
            os.symlink(os.path.realpath(self.built), os.path.join(tmp, "libsorvane.so.0"))
            module_spec = importlib.util.spec_from_file_location("sorvane_copy", os.path.join(tmp, "sorvane.py"))
            module = importlib.util.module_from_spec(module_spec)
            sys.modules["sorvane_copy"] = module
            self.addCleanup(sys.modules.pop, "sorvane_copy")
            module_spec.loader.exec_module(module)
            env = {k: v for k, v in os.environ.items() if k != "SORVANE_LIBRARY"}
            with mock.patch.dict(os.environ, env, clear=True):
                lib = module.Library()
            self.assertEqual(lib.path, os.path.join(tmp, "libsorvane.so.0"))
            self.assertEqual(module.run([], library=lib).status, module.PROBE_ERR_NO_TARGETS)


class ConcurrentCallers(unittest.TestCase):
    def run_in_thread(self, call):
        """Runs call on a thread of its own and fails, instead of hanging, if
        it has not returned within 20 s."""
        outcome = {}

        def body():
            try:
                outcome["value"] = call()
            except BaseException as exc:
                outcome["error"] = exc

        thread = threading.Thread(target=body, daemon=True)
        thread.start()
        thread.join(20)
        self.assertFalse(thread.is_alive(), "the call did not return: deadlock")
        return outcome

    def test_call_from_a_callback_raises_at_once(self):
        inner = []

        def reenter(_):
            try:
                sorvane.run([("255.255.255.255", 7)])
            except RuntimeError as exc:
                inner.append(exc)

        cases = [
            ("on_target", dict(on_target=reenter)),
            ("on_summary", dict(on_summary=reenter)),
        ]
        for name, callbacks in cases:
            with self.subTest(name):
                inner.clear()
                outcome = self.run_in_thread(lambda: sorvane.run(RunsWithoutSending.UNUSABLE, **callbacks))
                self.assertNotIn("error", outcome)
                self.assertEqual(outcome["value"].status, sorvane.PROBE_ERR_NO_TARGETS)
                self.assertGreaterEqual(len(inner), 1)
        # Not caught in the callback: the outer run raises it, and the next
        # run works.
        outcome = self.run_in_thread(
            lambda: sorvane.run(RunsWithoutSending.UNUSABLE, on_summary=lambda _: sorvane.run([]))
        )
        self.assertIsInstance(outcome.get("error"), RuntimeError)
        self.assertEqual(sorvane.run([]).status, sorvane.PROBE_ERR_NO_TARGETS)

    def test_two_threads_run_one_after_the_other(self):
        # The library allows one run per process at a time; the binding
        # serialises callers, so both threads get a complete run.
        echo = UdpEcho(ECHO_HOST)
        results = {}
        try:

            def worker(ident):
                results[ident] = sorvane.run([(ECHO_HOST, echo.port, ident)])

            threads = [threading.Thread(target=worker, args=(i,)) for i in (1, 2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            echo.close()
        for ident in (1, 2):
            with self.subTest(ident=ident):
                run = results[ident]
                self.assertEqual(run.status, sorvane.PROBE_OK)
                self.assertEqual([(r.target.id, r.replies) for r in run.results], [(ident, 5)])


if __name__ == "__main__":
    unittest.main()
