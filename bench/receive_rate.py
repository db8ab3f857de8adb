#!/usr/bin/env python3
"""Floods bench_receive_rate with one-byte datagrams on loopback and prints
how many it read a second, for each way of reading.

    receive_rate.py [--wine-run build/windows/wine-run.sh] PROGRAM [RATE]

RATE (default 50,000 a second for 2 s) must exceed what the program reads,
so that its socket never runs empty while it counts.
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", default="")
    parser.add_argument("program")
    parser.add_argument("rate", nargs="?", type=float, default=50000)
    options = parser.parse_args()
    command = ([options.wine_run] if options.wine_run else []) + [options.program]
    for mode in ("wait", "receive"):
        print(measure(command, mode, options.rate), flush=True)


if __name__ == "__main__":
    main()
