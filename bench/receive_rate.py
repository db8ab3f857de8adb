#!/usr/bin/env python3
"""Floods bench_receive_rate with one-byte datagrams on loopback and prints
how many it read a second, for each way of reading.

    receive_rate.py [--wine-run build/windows/wine-run.sh] PROGRAM [RATE]
    receive_rate.py --room

RATE (default 50,000 a second for 2 s) must exceed what the program reads,
so that its socket never runs empty while it counts. --room instead tells
how many one-byte datagrams a socket that asked for a 4 MiB receive buffer
holds before the system drops the next (on this machine's own sockets).
"""
import argparse
import socket
import subprocess
import time


def measure(command, mode, rate):
    program = subprocess.Popen(command + [mode, "1"], stdout=subprocess.PIPE, text=True)
    port = int(program.stdout.readline().split()[1])
    flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    count, start = int(rate * 2), time.monotonic()
    for i in range(count):
        flood.sendto(b"x", ("127.0.0.1", port))
        if i % 500 == 499:
            time.sleep(max(0.0, start + 2.0 * (i + 1) / count - time.monotonic()))
    line = program.stdout.readline().strip()
    program.wait(timeout=30)
    return line


def room(asked=4 << 20, sent=40000):
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, asked)
    sink.bind(("127.0.0.1", 0))
    flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(sent):
        flood.sendto(b"x", sink.getsockname())
    sink.setblocking(False)
    held = 0
    try:
        while True:
            sink.recv(16)
            held += 1
    except BlockingIOError:
        pass
    granted = sink.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    print(f"asked {asked} granted {granted} held {held} of {sent} one-byte datagrams: "
          f"{granted / held:.0f} bytes of buffer each")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", default="")
    parser.add_argument("--room", action="store_true")
    parser.add_argument("program", nargs="?")
    parser.add_argument("rate", nargs="?", type=float, default=50000)
    options = parser.parse_args()
    if options.room:
        return room()
    if not options.program:
        parser.error("PROGRAM is needed")
    command = ([options.wine_run] if options.wine_run else []) + [options.program]
    for mode in ("wait", "receive"):
        print(measure(command, mode, options.rate), flush=True)


if __name__ == "__main__":
    main()
