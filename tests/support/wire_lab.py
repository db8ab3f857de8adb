"""Network namespaces for the tests that need a real path: namespaces joined
by bridges in one switch namespace, wires of delay, loss or copies between
two bridges (a vde hub and a wirefilter: this kernel has no netem), and the
processes started in them. close() ends those processes by pid and deletes
the namespaces. Needs root, iproute2, vde2 and vde-wirefilter."""

import os
import subprocess
import time


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def wait_for(check, seconds, what, every=0.05):
    """check() every `every` seconds until it gives something true; fail
    the test after `seconds`."""
    limit = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > limit:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(every)


class WireLab:
    """Every namespace is named `<tag>-<name>`, the switch `<tag>-sw`; the
    tag holds the pid, so that tests running at once do not meet. Nothing is
    made before the first call, so close() may be registered first."""

    def __init__(self, work, prefix):
        self.work = work
        self.tag = f"{prefix}{os.getpid() % 100000}"
        self.switch = f"{self.tag}-sw"
        self.names = []
        self.procs = []

    def namespace(self, name):
        ns = f"{self.tag}-{name}"
        run("ip", "netns", "add", ns)
        self.names.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def bridge(self, name, address=None):
        if self.switch not in self.names:
            self.namespace("sw")
        run("ip", "-n", self.switch, "link", "add", name, "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", name, "up")
        if address:
            run("ip", "-n", self.switch, "addr", "add", address, "dev", name)

    def veth(self, ns, name, bridge, addresses, peer=None):
        """A link `name` in `ns` whose other end (`peer`, in the switch) is a
        port of `bridge`. Addresses carry their prefix length; IPv6 ones
        skip duplicate address detection, so that they work at once."""
        peer = peer or name + "p"
        run("ip", "-n", self.switch, "link", "add", peer, "type", "veth", "peer", "name", name,
            "netns", ns)
        run("ip", "-n", self.switch, "link", "set", peer, "master", bridge, "up")
        for address in addresses:
            run("ip", "-n", ns, "addr", "add", address, "dev", name, "nodad")
        run("ip", "-n", ns, "link", "set", name, "up")

    def wire(self, n, near, far, arguments):
        """Wire n between bridges `near` and `far`, impaired by wirefilter's
        `arguments` (for example "-d 2 -l LR20": 2 ms each way, 20 % loss
        from left to right)."""
        for tap, bridge in ((f"tapA{n}", near), (f"tapB{n}", far)):
            run("ip", "-n", self.switch, "tuntap", "add", "dev", tap, "mode", "tap")
            run("ip", "-n", self.switch, "link", "set", tap, "master", bridge)
            run("ip", "-n", self.switch, "link", "set", tap, "up")
        hub = os.path.join(self.work, f"hub{n}")
        self.start(self.switch, ["vde_switch", "--hub", "--tap", f"tapA{n}", "--sock", hub],
                   f"hub{n}")
        wait_for(lambda: os.path.exists(os.path.join(hub, "ctl")), 10, f"vde hub {n}")
        # -N: each datagram its own delay, no queue behind a slower one.
        self.start(self.switch, ["wirefilter", "-N", "-v", f"{hub}:tap://tapB{n}"]
                   + arguments.split(), f"wire{n}")

    def start(self, ns, args, log_name):
        log = open(os.path.join(self.work, log_name + ".log"), "w")
        # A pipe on stdin: vde_switch and wirefilter read commands from it
        # and end when it closes.
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + args, stdin=subprocess.PIPE,
                                stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((proc, log))
        return proc

    def close(self):
        for proc, _ in reversed(self.procs):
            proc.terminate()
        for proc, log in reversed(self.procs):
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            log.close()
        for ns in reversed(self.names):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
