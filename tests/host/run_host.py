#!/usr/bin/env python3
"""Runs the C host program against loopback echoes and checks what it reports.

Each scenario starts its own UDP peers on distinct loopback addresses (ports
chosen by the system), runs the host once (through the emulator on the
Windows build) and checks its exit status and its per-target lines. The host
checks the records themselves; this script checks that the statuses, the
order and the counts match what the peers did.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from udp_peers import UdpEcho, closed_port  # noqa: E402

ECHO = "127.0.0.2"
CLOSED = "127.0.0.3"
SLOW = "127.0.0.4"
SLOW_DELAY_S = 0.100

LINE = re.compile(
    r"run (?P<run>\d+) rank (?P<rank>\d+) target (?P<id>\d+) (?P<text>\S+) "
    r"status (?P<status>-?\d+) address (?P<address>\S+) replies (?P<replies>-?\d+) "
    r"mean (?P<mean>\S+) rms \S+ stddev \S+ loss (?P<loss>\S+) score (?P<score>\S+)$")
OUTCOMES = re.compile(
    r"run (?P<run>\d+) outcomes target (?P<id>\d+) (?P<text>\S+) records (?P<records>\d+) "
    r"replies (?P<replies>\d+) lost (?P<lost>\d+) copies (?P<copies>\d+)$")
SUMMARY = re.compile(r"run (?P<run>\d+) summary status (?P<status>-?\d+) expected (?P<expected>\d+)")


def run_host(args, host_args):
    command = ([args.emulator] if args.emulator else []) + [args.host] + host_args
    print("$ " + " ".join(command), flush=True)
    # glibc counts the chunks parked in its per-thread cache as in use, so the
    # host's heap comparison would take a freed block for a held one; without
    # the cache the count is exact.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=100, env=env)
    out = done.stdout.decode(errors="replace").replace("\r\n", "\n")
    err = done.stderr.decode(errors="replace").replace("\r\n", "\n")
    sys.stdout.write(out)
    sys.stdout.write(err)
    lines = [LINE.match(l) for l in out.splitlines()]
    rows = [m.groupdict() for m in lines if m]
    summaries = [m.groupdict() for m in (SUMMARY.match(l) for l in out.splitlines()) if m]
    return done.returncode, out + err, rows, summaries


class Failure(Exception):
    pass


def expect(cond, message):
    if not cond:
        raise Failure(message)


def rows_of_run(rows, run):
    return [r for r in rows if int(r["run"]) == run]


def scenario_echo(args):
    """One answering echo, a closed port, a duplicate address, an address that
    cannot be sent to and a text that resolves to nothing; three runs in one
    process, so the host also compares its heap before and after."""
    echo = UdpEcho(ECHO)
    port = echo.port
    try:
        closed = closed_port(CLOSED)
        answering = f"{ECHO}:{port}"
        targets = [answering, f"{CLOSED}:{closed}", f"{ECHO}:{closed}", "127.255.255.255:7",
                   "255.255.255.255:7"]
        expectations = [f"{answering}=0"] + [f"{t}=8" for t in targets[1:]]
        code, out, rows, summaries = run_host(
            args, ["--rounds", "2", "--runs", "3", "--expect-run", "0"] +
            [a for e in expectations for a in ("--expect", e)] + targets)
    finally:
        echo.close()
    expect(code == 0, f"host exited with {code}")
    expect(len(summaries) == 3, "not three runs")
    for run in (1, 2, 3):
        ranked = rows_of_run(rows, run)
        expect([r["text"] for r in ranked][0] == answering, f"run {run}: echo not ranked first")
        expect(len(ranked) == len(targets), f"run {run}: {len(ranked)} lines")
        # Failed targets follow in the order they were given.
        expect([r["text"] for r in ranked[1:]] == targets[1:],
               f"run {run}: failed targets out of order")
        first = ranked[0]
        expect(1 <= int(first["replies"]) <= 10, f"run {run}: {first['replies']} replies")
        expect(first["address"] == ECHO, f"run {run}: echo address {first['address']}")
        expect(int(summaries[run - 1]["expected"]) == 10, "expected replies is not 10")
    if args.emulator:
        expect(re.search(r"^heap after run 1: \d+ blocks", out, re.M), "no heap comparison")


def scenario_ranking(args):
    """Two echoes, one answering 100 ms late: the prompt one ranks first. The
    slow one is named first, so the order is not the host's order."""
    fast_echo, slow_echo = UdpEcho(ECHO), UdpEcho(SLOW, delay=SLOW_DELAY_S)
    fast, slow = fast_echo.port, slow_echo.port
    try:
        targets = [f"{SLOW}:{slow}", f"{ECHO}:{fast}"]
        code, _, rows, summaries = run_host(
            args, ["--rounds", "0", "--expect-run", "0", "--expect", f"{targets[0]}=0",
                   "--expect", f"{targets[1]}=0"] + targets)
    finally:
        fast_echo.close()
        slow_echo.close()
    expect(code == 0, f"host exited with {code}")
    expect([r["text"] for r in rows] == [targets[1], targets[0]], "prompt echo not ranked first")
    expect(float(rows[1]["mean"]) >= SLOW_DELAY_S * 1000 * 0.9, "slow echo mean below its delay")
    expect(int(summaries[0]["expected"]) == 5, "rounds 0 did not count as one round")


def scenario_no_usable(args):
    """Nothing usable: run status 4, nothing sent, callbacks still made; a
    duplicate of an unresolved text is itself unresolved."""
    code, _, rows, _ = run_host(
        args, ["--expect-run", "4", "--expect", "255.255.255.255:7=101",
               "--expect", "255.255.255.255:9=101", "255.255.255.255:7", "255.255.255.255:9"])
    expect(code == 0, f"host exited with {code}")
    expect([r["text"] for r in rows] == ["255.255.255.255:7", "255.255.255.255:9"],
           "failed targets not in host order")


def scenario_empty_list(args):
    """No targets at all, with each choice of callbacks."""
    for callbacks in ("both", "summary", "target", "none"):
        code, _, rows, summaries = run_host(
            args, ["--callbacks", callbacks, "--rounds", "-3", "--expect-run", "4"])
        expect(code == 0, f"--callbacks {callbacks}: host exited with {code}")
        expect(not rows and len(summaries) == 1, "lines for targets that do not exist")


def scenario_outcomes(args):
    """Through sorvane_outcomes as loaded from the library file: an answering
    echo lists its 10 probes with their replies (the host checks them against
    its record), a closed port its 10 probes lost, an unresolved target and a
    repeated address nothing; three times, so the heap is compared too. With no
    usable target no outcome call is made."""
    echo = UdpEcho(ECHO)
    try:
        closed = closed_port(CLOSED)
        answering = f"{ECHO}:{echo.port}"
        silent = f"{CLOSED}:{closed}"
        targets = [answering, silent, "255.255.255.255:7", f"{ECHO}:{closed}"]
        code, out, _, summaries = run_host(
            args, ["--outcomes", "--rounds", "2", "--runs", "3", "--expect-run", "0",
                   "--expect", f"{answering}=0"] + targets)
    finally:
        echo.close()
    expect(code == 0, f"host exited with {code}")
    expect(len(summaries) == 3, "not three runs")
    calls = [m.groupdict() for m in (OUTCOMES.match(l) for l in out.splitlines()) if m]
    for run in (1, 2, 3):
        seen = {c["text"]: c for c in calls if int(c["run"]) == run}
        expect(sorted(seen) == sorted([answering, silent]), f"run {run}: outcome calls {seen}")
        answered = seen[answering]
        expect(int(answered["records"]) == 10 and int(answered["copies"]) == 0 and
               int(answered["replies"]) + int(answered["lost"]) == 10 and
               int(answered["replies"]) >= 1, f"run {run}: echo outcomes {answered}")
        expect(int(seen[silent]["records"]) == 10 and int(seen[silent]["lost"]) == 10,
               f"run {run}: closed port outcomes {seen[silent]}")
    code, out, _, _ = run_host(args, ["--outcomes", "--expect-run", "4", "255.255.255.255:7"])
    expect(code == 0, f"no usable target: host exited with {code}")
    expect(not any(OUTCOMES.match(l) for l in out.splitlines()),
           "an outcome call without a usable target")


def scenario_wrong_expectation(args):
    """The exit status means something: a status expectation that does not
    hold, and one naming a target that was not given, both fail the host."""
    code, out, _, _ = run_host(
        args, ["--expect-run", "4", "--expect", "255.255.255.255:7=0", "255.255.255.255:7"])
    expect(code == 1, f"wrong target status: host exited with {code}")
    expect("has status 101, expected 0" in out, "no message for the wrong status")
    code, _, _, _ = run_host(args, ["--expect-run", "0", "255.255.255.255:7"])
    expect(code == 1, f"wrong run status: host exited with {code}")
    code, _, _, _ = run_host(
        args, ["--expect-run", "4", "--expect", "10.0.0.1:7=101", "255.255.255.255:7"])
    expect(code == 1, f"expectation without a target: host exited with {code}")
    code, _, _, _ = run_host(args, ["0123456789abcdef:7"])
    expect(code == 2, f"host text of 16 characters: host exited with {code}")


SCENARIOS = {
    "echo": scenario_echo,
    "ranking": scenario_ranking,
    "no_usable": scenario_no_usable,
    "empty_list": scenario_empty_list,
    "wrong_expectation": scenario_wrong_expectation,
    "outcomes": scenario_outcomes,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True, help="the host program")
    parser.add_argument("--emulator", help="runs the host program (Wine on the Windows build)")
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = parser.parse_args()
    try:
        SCENARIOS[args.scenario](args)
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    print("passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
