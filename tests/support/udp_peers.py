"""UDP peers for the Python-driven tests: an echo on a loopback address and a
port that nothing listens on. Standard library only."""

import heapq
import select
import socket
import threading
import time


def family_of(host):
    """IPv6 for an address with a colon ("::1"), else IPv4."""
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class UdpEcho:
    """Sends every datagram back to where it came from, `delay` seconds later
    (delays are queued, so one echo never holds back another), or not at all
    with echo=False; counts what it received. Serves on a thread of its own."""

    def __init__(self, host, echo=True, delay=0.0):
        self.sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.echo = echo
        self.delay = delay
        self._received = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def received(self):
        with self._lock:
            return self._received

    def count(self, settle=0.2):
        """What was received, once datagrams already on their way have arrived."""
        time.sleep(settle)
        return self.received

    def _serve(self):
        pending = []  # (due, sequence, data, sender)
        sequence = 0
        while not self._stop.is_set():
            timeout = 0.05
            if pending:
                timeout = max(0.0, min(timeout, pending[0][0] - time.monotonic()))
            readable, _, _ = select.select([self.sock], [], [], timeout)
            if readable:
                try:
                    data, sender = self.sock.recvfrom(65536)
                except OSError:
                    continue
                with self._lock:
                    self._received += 1
                if self.echo:
                    heapq.heappush(pending, (time.monotonic() + self.delay, sequence, data, sender))
                    sequence += 1
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, data, sender = heapq.heappop(pending)
                try:
                    self.sock.sendto(data, sender)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


def closed_port(host):
    """A port on `host` that nothing listens on: bound once, read back, closed."""
    sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
    sock.bind((host, 0))
    port = sock.getsockname()[1]
    sock.close()
    return port
