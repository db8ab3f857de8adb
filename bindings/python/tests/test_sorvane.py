"""Tests of the Python binding against the real library on loopback.

Run with SORVANE_LIBRARY naming the built libsorvane.so and the binding's
directory on PYTHONPATH: python3 -m unittest discover -s bindings/python/tests

What the library decides (statuses, runs, ranks, figures of lists of
endpoints) is checked for every implementation by the conformance table,
tests/data/measure_conformance.json; these tests cover the binding itself:
its records, what it refuses before the call, the copy of what the library
reports (bit for bit), outcomes, callbacks, cancellation, loading, threads.
"""

import ctypes
import importlib.util
import os
import re
import select
import shutil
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
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                      "include", "sorvane.h")


class CountingLibrary(sorvane.Library):
    """The real library, with its calls counted and what it wrote into the
    caller's reports kept as raw bytes."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.raw_reports = []
        real = self.measure

        def counted(endpoints, count, options, result):
            self.calls += 1
            status = real(endpoints, count, options, result)
            measurement = result._obj
            size = ctypes.sizeof(sorvane._Report) * measurement.report_count
            self.raw_reports = [bytes(measurement.reports[i]) for i in range(measurement.report_count)]
            self.raw_measurement = bytes(measurement)
            assert size == len(b"".join(self.raw_reports))
            return status

        self.measure = counted


def header_layout():
    """Every offset and size sorvane.h asserts for the measurement entry's
    records on a 64-bit platform: {"record.field": offset, "record": size}."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    common = text[text.index("/* The measurement entry's pointer-free records"):]
    lp64 = common[common.index("#elif defined(_WIN64)"):]
    lp64 = lp64[:lp64.index("#endif")]
    block = common[:common.index("#if defined(_WIN32)")] + lp64
    layout = {}
    for record, field, value in re.findall(r"offsetof\((\w+), (\w+)\) == (\d+)", block):
        layout["%s.%s" % (record, field)] = int(value)
    for record, value in re.findall(r"sizeof\((\w+)\) == (\d+)", block):
        layout[record] = int(value)
    return layout


class RecordsLayout(unittest.TestCase):
    def test_records_match_every_offset_the_header_asserts(self):
        if ctypes.sizeof(ctypes.c_void_p) != 8:
            self.skipTest("the header's 64-bit block")
        records = {"sorvane_endpoint": sorvane._Endpoint, "sorvane_figures": sorvane._Figures,
                   "sorvane_target_report": sorvane._Report, "sorvane_measurement": sorvane._Measurement,
                   "sorvane_measure_options": sorvane._Options}
        layout = header_layout()
        self.assertGreater(len(layout), 25)
        for key, value in layout.items():
            with self.subTest(key):
                record, _, field = key.partition(".")
                record = {"options": "sorvane_measure_options"}.get(record, record)
                if field:
                    self.assertEqual(getattr(records[record], field).offset, value)
                else:
                    self.assertEqual(ctypes.sizeof(records[record]), value)


class Marshalling(unittest.TestCase):
    """What cannot be handed to C is refused before the call; what the
    library judges goes through to it."""

    REFUSED = [
        ("host_not_text", [(1234, 7)], {}, ValueError),
        ("host_with_nul", [("127.0.0.1\0x", 7)], {}, ValueError),
        ("port_negative", [(ECHO_HOST, -1)], {}, ValueError),
        ("port_65536", [(ECHO_HOST, 65536)], {}, ValueError),
        ("port_as_text", [(ECHO_HOST, "7")], {}, ValueError),
        ("port_bool", [(ECHO_HOST, True)], {}, ValueError),
        ("id_negative", [(ECHO_HOST, 7, -1)], {}, ValueError),
        ("id_above_32_bits", [(ECHO_HOST, 7, 2**32)], {}, ValueError),
        ("id_repeated", [(ECHO_HOST, 7, 3), (CLOSED_HOST, 7, 3)], {}, ValueError),
        ("implicit_id_repeated", [(ECHO_HOST, 7), (CLOSED_HOST, 7, 0)], {}, ValueError),
        ("not_a_target", ["127.0.0.1:7"], {}, ValueError),
        ("rounds_not_int", [(ECHO_HOST, 7)], {"rounds": 1.5}, ValueError),
        ("rounds_above_int32", [(ECHO_HOST, 7)], {"rounds": 2**31}, ValueError),
        ("resolve_timeout_negative", [(ECHO_HOST, 7)], {"resolve_timeout_ms": -1}, ValueError),
        ("callback_not_callable", [(ECHO_HOST, 7)], {"on_target": "print"}, TypeError),
        ("progress_not_callable", [(ECHO_HOST, 7)], {"on_progress": 3}, TypeError),
        ("family_5", [(ECHO_HOST, 7)], {"family": 5}, ValueError),
        ("family_as_text", [(ECHO_HOST, 7)], {"family": "ipv6"}, ValueError),
        ("family_bool", [(ECHO_HOST, 7)], {"family": True}, ValueError),
    ]

    def setUp(self):
        self.lib = CountingLibrary()

    def test_refused_before_the_call(self):
        for name, targets, kwargs, error in self.REFUSED:
            with self.subTest(name), self.assertRaises(error):
                sorvane.run(targets, library=self.lib, **kwargs)
        self.assertEqual(self.lib.calls, 0)

    def test_rounds_the_library_refuses_raise_value_error(self):
        for rounds in (-1, sorvane.MAX_ROUNDS + 1):
            with self.subTest(rounds=rounds), self.assertRaisesRegex(ValueError, "refused the arguments"):
                sorvane.run([(ECHO_HOST, 7)], rounds=rounds, library=self.lib)
        self.assertEqual(self.lib.calls, 2)

    def test_what_the_library_judges_reaches_it(self):
        with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
            long_name = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])
            run = sorvane.run([("", 7, 1), (ECHO_HOST, 0, 2), (long_name + "x", 7, 3), (long_name, 7, 4),
                               ("\u00e9" * 20, 65535, 2**32 - 1)],
                              hosts_file=hosts.name, library=self.lib)
        self.assertEqual(run.status_name, "PROBE_ERR_NO_TARGETS")
        by_id = {t.id: t for t in run.targets}
        self.assertEqual([by_id[i].status_name for i in (1, 2, 3, 4, 2**32 - 1)],
                         ["PROBE_ERR_BAD_HOST"] * 3 + ["PROBE_ERR_UNRESOLVED", "PROBE_ERR_BAD_HOST"])
        self.assertEqual(by_id[2**32 - 1].host, "\u00e9" * 20)
        self.assertEqual(by_id[2**32 - 1].port, 65535)
        self.assertEqual([t.id for t in run.targets], [1, 2, 3, 4, 2**32 - 1])  # the order given


class MeasuredRun(unittest.TestCase):
    """One real measurement: an echo and a second port of its address, a
    closed port, a name from a hosts file, a repeat; the binding's copy
    against the library's own reports."""

    ROUNDS = 2

    @classmethod
    def setUpClass(cls):
        cls.echo = UdpEcho(ECHO_HOST)
        cls.second = UdpEcho(ECHO_HOST)
        cls.closed = closed_port(CLOSED_HOST)
        cls.lib = CountingLibrary()
        cls.events = []
        cls.progress = []
        cls.hosts = tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False)
        cls.hosts.write("%s an-echo-with-a-name-longer-than-fifteen-bytes.example.test\n" % ECHO_HOST)
        cls.hosts.close()
        targets = [
            sorvane.Endpoint(CLOSED_HOST, cls.closed, id=10),
            sorvane.Endpoint("no-such-name.example.test", 7, id=11),
            sorvane.Endpoint("an-echo-with-a-name-longer-than-fifteen-bytes.example.test", cls.echo.port, id=12),
            sorvane.Endpoint(ECHO_HOST, cls.echo.port, id=13),  # the same address and port
            sorvane.Endpoint(ECHO_HOST, cls.second.port, id=14),  # the same address, another port
        ]
        try:
            cls.run_result = sorvane.run(
                targets,
                rounds=cls.ROUNDS,
                on_target=lambda r: cls.events.append(("target", r)),
                on_summary=lambda s: cls.events.append(("summary", s)),
                on_progress=lambda *args: cls.progress.append(args),
                hosts_file=cls.hosts.name,
                library=cls.lib,
            )
        finally:
            cls.echo.close()
            cls.second.close()
            os.unlink(cls.hosts.name)

    def by_id(self, ident):
        return next(r for r in self.run_result.results if r.target.id == ident)

    def test_statuses_runs_and_order(self):
        run = self.run_result
        self.assertEqual((run.status_name, run.runs, run.answered), ("PROBE_OK", 2, 2))
        self.assertEqual([t.id for t in run.targets], [10, 11, 12, 13, 14])
        self.assertEqual([(t.status_name, t.run, t.duplicate_of) for t in run.targets], [
            ("PROBE_ERR_NO_REPLY", 1, None), ("PROBE_ERR_UNRESOLVED", 0, None), ("PROBE_OK", 1, None),
            ("PROBE_ERR_DUPLICATE", 0, 12), ("PROBE_OK", 2, None)])
        self.assertEqual([r.target.rank for r in run.results], [1, 2, 3, 4, 5])
        self.assertEqual({r.target.id for r in run.results[:2]}, {12, 14})
        self.assertEqual(self.by_id(12).target.address, ECHO_HOST)
        self.assertEqual(self.by_id(12).target.family, 4)
        self.assertEqual(self.by_id(11).target.address, None)
        self.assertEqual(self.by_id(11).target.family, None)
        # Every probe of the echo's endpoint went out once: the repeat was not probed.
        self.assertEqual(self.echo.received, self.ROUNDS * 5)

    def test_copied_bit_for_bit_from_the_library(self):
        raw = [sorvane._Report.from_buffer_copy(b) for b in self.lib.raw_reports]
        self.assertEqual(len(raw), len(self.run_result.results))
        for report, result in zip(raw, self.run_result.results):
            with self.subTest(id=report.id):
                self.assertEqual(result.target.id, report.id)
                f = report.figures
                for name in ("mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"):
                    self.assertEqual(getattr(result, name).hex(), getattr(f, name).hex(), name)
                self.assertEqual(result.replies, f.replies)
                if result.figures is not None:
                    for name in ("median_ms", "p99_ms", "jitter_ms", "ipdv_ms", "unique_loss_percent"):
                        got = getattr(result.figures, name)
                        if got is not None:
                            self.assertEqual(got.hex(), getattr(f, name).hex(), name)
        whole = sorvane._Measurement.from_buffer_copy(self.lib.raw_measurement)
        self.assertEqual(self.run_result.score.hex(), whole.figures.score.hex())
        self.assertEqual(self.run_result.expected_replies, self.ROUNDS * 5)

    def test_not_measured_reads_none_in_the_distribution(self):
        silent = self.by_id(10)
        self.assertEqual((silent.replies, silent.figures.lost, silent.figures.median_ms), (0, self.ROUNDS * 5, None))
        self.assertEqual([o.copy for o in silent.outcomes], [-1] * self.ROUNDS * 5)
        for ident in (11, 13):
            self.assertEqual((self.by_id(ident).figures, self.by_id(ident).outcomes), (None, ()))
        echo = self.by_id(12).figures
        self.assertTrue(echo.min_ms <= echo.median_ms <= echo.p90_ms <= echo.p99_ms <= echo.max_ms)

    def test_outcomes_are_the_replies_counted(self):
        for ident in (12, 14):
            echo = self.by_id(ident)
            self.assertEqual(sorted({o.sequence for o in echo.outcomes}), list(range(self.ROUNDS * 5)))
            self.assertEqual(echo.replies, sum(1 for o in echo.outcomes if o.copy >= 0))
            mean = sum(o.rtt_us for o in echo.outcomes if o.copy >= 0) / 1000.0 / echo.replies
            self.assertAlmostEqual(mean, echo.mean_ms, places=9)

    def test_callbacks_follow_ranking_then_summary(self):
        self.assertEqual(self.events, [("target", r) for r in self.run_result.results] +
                         [("summary", self.run_result)])

    def test_progress_after_the_look_ups_and_each_run(self):
        self.assertEqual([p[:4] for p in self.progress], [(0, 2, 0, 3), (1, 2, 2, 3), (2, 2, 3, 3)])
        self.assertGreater(self.progress[0][4], 3.0)  # two runs of at least 1.5 s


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



class Duplicates(unittest.TestCase):
    """An echo that drops every fifth datagram and answers the first of each
    five twice: the library counts the copies as replies (no loss); the
    distribution shows both."""

    def test_copies_and_losses_in_outcomes_and_figures(self):
        echo = ImpairedEcho(ECHO_HOST, lambda i: 0 if i % 5 == 4 else 2 if i % 5 == 0 else 1)
        try:
            run = sorvane.run([(ECHO_HOST, echo.port)], rounds=2)
        finally:
            echo.close()
        r = run.results[0]
        self.assertEqual(sorted(o.sequence for o in r.outcomes if o.copy == -1), [4, 9])
        self.assertEqual(sorted(o.sequence for o in r.outcomes if o.copy == 1), [0, 5])
        self.assertEqual(list(r.outcomes), sorted(r.outcomes, key=lambda o: (o.sequence, o.copy)))
        self.assertEqual((r.replies, r.loss_percent), (10, 0.0))
        f = r.figures
        self.assertEqual((f.probes, f.unique_replies, f.duplicates, f.lost, f.unique_loss_percent), (10, 8, 2, 2, 20.0))


class Cancelling(unittest.TestCase):
    def test_an_error_in_on_progress_stops_before_anything_is_sent(self):
        echo = UdpEcho(ECHO_HOST)
        try:
            def refuse(*_):
                raise KeyError("stop")

            with self.assertRaises(KeyError):
                sorvane.run([(ECHO_HOST, echo.port)], rounds=50, on_progress=refuse)
            self.assertEqual(echo.count(), 0)
            # The next call measures at once.
            self.assertEqual(sorvane.run([(ECHO_HOST, echo.port)]).results[0].replies, 5)
        finally:
            echo.close()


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


UNUSABLE = [("", 7, 1), ("224.0.0.1", 7, 2)]  # judged without a look-up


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
                outcome = self.run_in_thread(lambda: sorvane.run(UNUSABLE, **callbacks))
                self.assertNotIn("error", outcome)
                self.assertEqual(outcome["value"].status, sorvane.PROBE_ERR_NO_TARGETS)
                self.assertGreaterEqual(len(inner), 1)
        # Not caught in the callback: the outer run raises it, and the next
        # run works.
        outcome = self.run_in_thread(
            lambda: sorvane.run(UNUSABLE, on_summary=lambda _: sorvane.run([]))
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
