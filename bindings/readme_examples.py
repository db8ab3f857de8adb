#!/usr/bin/env python3
"""Runs the code blocks of a binding's README as they stand, against echoes on
127.0.0.2 ports 7 and 7007, in a network namespace this script makes for
itself (unshare -rn: its own loopback, where port 7 may be bound and nothing
leaves the machine). Exit 0 pass, 1 fail, 77 skip (no namespace here).

    readme_examples.py --readme bindings/python/README.md --language python \
        --interpreter python3 --workdir REPO --expect "127.0.0.2 7007 PROBE_OK"

Every ```python block (--language python) runs with `INTERPRETER -c CODE`;
every ```js block runs with `INTERPRETER --input-type=commonjs -e CODE`, or
`--input-type=module` when it imports, so a block that is valid only as the
other kind fails; every ```csharp block (a whole program) is compiled with
`--mcs` against `--reference` into the work folder and run with
`INTERPRETER PROGRAM.exe` (Mono). Each run must exit 0 and print a match of
every --expect regular expression.
"""
import argparse
import os
import re
import select
import socket
import subprocess
import sys
import threading

INSIDE = "SORVANE_README_INSIDE_NAMESPACE"
SKIP = 77
ECHO_ENDPOINTS = [("127.0.0.2", 7), ("127.0.0.2", 7007)]


def code_blocks(readme, language):
    fence = {"python": "python", "node": "js", "csharp": "csharp"}[language]
    return re.findall(r"^```%s\n(.*?)^```" % fence, readme, re.S | re.M)


def serve_echoes():
    sockets = []
    for endpoint in ECHO_ENDPOINTS:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(endpoint)
        sockets.append(sock)

    def serve():
        while True:
            readable, _, _ = select.select(sockets, [], [])
            for sock in readable:
                data, sender = sock.recvfrom(65536)
                sock.sendto(data, sender)

    threading.Thread(target=serve, daemon=True).start()


def command_for(args, code, number):
    if args.language == "python":
        return [args.interpreter, "-c", code]
    if args.language == "csharp":
        source = os.path.join(args.workdir, "readme_block_%d.cs" % number)
        program = source[:-3] + ".exe"
        with open(source, "w", encoding="utf-8") as f:
            f.write(code)
        subprocess.run([args.mcs, "-nologo", "-r:" + args.reference, "-out:" + program, source], check=True)
        return [args.interpreter, program]
    kind = "module" if re.search(r"^import ", code, re.M) else "commonjs"
    return [args.interpreter, "--input-type=" + kind, "-e", code]


def inside(args):
    serve_echoes()
    blocks = code_blocks(open(args.readme, encoding="utf-8").read(), args.language)
    if not blocks:
        print("FAIL: no %s code block in %s" % (args.language, args.readme))
        return 1
    failed = 0
    for number, code in enumerate(blocks, 1):
        done = subprocess.run(command_for(args, code, number), cwd=args.workdir, capture_output=True, text=True,
                              timeout=60)
        print("--- block %d: exit %d\n%s%s" % (number, done.returncode, done.stdout, done.stderr))
        missing = [pattern for pattern in args.expect if not re.search(pattern, done.stdout)]
        if done.returncode != 0 or missing:
            print("FAIL: block %d%s" % (number, "; missing: %s" % missing if missing else ""))
            failed += 1
    print("%d of %d blocks ran as they stand" % (len(blocks) - failed, len(blocks)))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--language", choices=["python", "node", "csharp"], required=True)
    parser.add_argument("--mcs", default="mcs")
    parser.add_argument("--reference", help="the assembly a C# block is compiled against")
    parser.add_argument("--interpreter", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--expect", action="append", default=[])
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside(args)
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIPPED: cannot make a network namespace here: %s" % probe.stderr.strip())
        return SKIP
    env = dict(os.environ, **{INSIDE: "1"})
    script = 'ip link set lo up && exec "$@"'
    command = ["unshare", "-rn", "sh", "-c", script, "sh", sys.executable, os.path.abspath(__file__)]
    return subprocess.run(command + sys.argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
