#!/usr/bin/env python3
"""bench_http_load against a real sorvane-probe --serve: a scrape counts as
successful only when every target it names answered.

    http_load_smoke.py --load bench_http_load --probe sorvane-probe --echo sorvane-echo
"""
import argparse
import json
import os
import re
import select
import subprocess
import sys
import tempfile


def read_line(stream, timeout=20):
    if not select.select([stream], [], [], timeout)[0]:
        return ""
    return stream.readline().decode()


def load(args, address, paths, clients=2, seconds=3):
    with tempfile.NamedTemporaryFile("w", suffix=".paths", delete=False) as f:
        f.write("\n".join(paths) + "\n")
    try:
        out = subprocess.run([args.load, "--connect", address, "--paths", f.name,
                              "--clients", str(clients), "--seconds", str(seconds)],
                             check=True, capture_output=True, text=True, timeout=60).stdout
    finally:
        os.unlink(f.name)
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--echo", required=True)
    args = parser.parse_args()
    echo = subprocess.Popen([args.echo, "--listen", "127.0.0.2:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    exporter = subprocess.Popen([args.probe, "--serve", "0"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
    failures = []
    try:
        live = re.search(r"listening on (\S+:\d+)", read_line(echo.stdout)).group(1)
        address = re.search(r"http://(\S+)", read_line(exporter.stderr)).group(1)
        # 127.0.0.3:9: nothing listens there, so the target gives no reply.
        cases = [
            ("one live target", [f"/probe?target={live}&rounds=1"], True),
            ("one silent target", ["/probe?target=127.0.0.3:9&rounds=1"], False),
            ("a live and a silent target",
             [f"/probe?target={live}&target=127.0.0.3:9&rounds=1"], False),
        ]
        for name, paths, succeeds in cases:
            result = load(args, address, paths)
            print(name, json.dumps(result), flush=True)
            answered = result["statuses"].get("200", 0)
            if answered == 0 or result["unanswered"] != 0:
                failures.append(f"{name}: no clean answers")
            elif succeeds and (result["successes"] != answered or result["incomplete"] != 0):
                failures.append(f"{name}: answers not all counted as successes")
            elif not succeeds and (result["successes"] != 0 or result["incomplete"] != answered):
                failures.append(f"{name}: a target without reply counted as a success")
            if succeeds and not 0 < result["p50_s"] <= result["p99_s"] <= result["max_s"]:
                failures.append(f"{name}: latency percentiles out of order")
    finally:
        for proc in (exporter, echo):
            proc.terminate()
            proc.wait(30)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
