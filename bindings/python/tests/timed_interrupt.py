"""Ctrl-C during a run, timed: KeyboardInterrupt must arrive within a second,
not when the library's run ends, the library's call must have stopped (no
more probes) and the next call must start at once. Each case runs a Python
process of its own against echoes on loopback and sends it SIGINT half a
second into a measurement that would last about 7 s. Run alone (the bounds
are times):

    python3 -m unittest -v timed_interrupt   (from bindings/python/tests)
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, os.pardir, os.pardir, "tests", "support"))
from udp_peers import UdpEcho  # noqa: E402

ECHO_HOST = "127.0.0.2"
ROUNDS = 200  # about 2 s of sending, then 1.5 s of waiting for late replies
BOUND_S = 1.0  # "within a second"; the binding waits in 50 ms slices

CHILD = textwrap.dedent(
    """
    import sys, time, sorvane
    first, second, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    # Two ports of one address: two library runs, the second never started.
    targets = [("127.0.0.2", first), ("127.0.0.2", second)]
    print("running", flush=True)
    try:
        sorvane.run(targets, rounds=%d)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        if mode == "uncaught":
            raise
        started = time.monotonic()
        again = sorvane.run([("127.0.0.2", first)])
        print("again", again.status_name, again.results[0].replies, flush=True)
        print("took %%.3f" %% (time.monotonic() - started), flush=True)
    """
    % ROUNDS
)


@unittest.skipIf(sys.platform == "win32", "sends SIGINT")
class CtrlC(unittest.TestCase):
    def setUp(self):
        self.first = UdpEcho(ECHO_HOST)
        self.second = UdpEcho(ECHO_HOST)
        self.addCleanup(self.first.close)
        self.addCleanup(self.second.close)

    def start(self, mode):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(self.first.port), str(self.second.port), mode],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertEqual(child.stdout.readline().strip(), "running")
        time.sleep(0.5)  # well inside the library's run
        return child

    def test_uncaught_interrupt_ends_the_process_within_a_second(self):
        child = self.start("uncaught")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
        took = time.monotonic() - sent
        _, errors = child.communicate()
        print("\nprocess ended %.3f s after SIGINT" % took, file=sys.stderr)
        self.assertLess(took, BOUND_S, "the process ended %.2f s after SIGINT" % took)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("KeyboardInterrupt", errors)
        self.assertEqual(self.second.count(), 0)  # its run was never made

    def test_caught_interrupt_arrives_within_a_second_and_the_next_run_starts_at_once(self):
        child = self.start("caught")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        self.assertEqual(child.stdout.readline().strip(), "interrupted")
        took = time.monotonic() - sent
        print("\nKeyboardInterrupt %.3f s after SIGINT" % took, file=sys.stderr)
        self.assertLess(took, BOUND_S, "KeyboardInterrupt arrived %.2f s after SIGINT" % took)
        # The cancelled call stopped sending at once, and the next one was
        # neither refused (status 5) nor held up by it: a run of one round
        # lasts about 1.5 s, the rest of the cancelled one would have added
        # about 3 s.
        out, errors = child.communicate(timeout=60)
        words = out.split()
        self.assertEqual(words[:3], ["again", "PROBE_OK", "5"], errors)
        self.assertLess(float(words[4]), 2.5, "the next run took %s s" % words[4])
        self.assertEqual(child.returncode, 0, errors)
        self.assertLess(self.first.count(), ROUNDS * 5)  # the cancelled run stopped part way
        self.assertEqual(self.second.count(), 0)


if __name__ == "__main__":
    unittest.main()
