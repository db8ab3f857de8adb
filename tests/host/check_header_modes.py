#!/usr/bin/env python3
"""Compiles the public header in every language mode a host may use.

    check_header_modes.py --include DIR --c-source header_check.c \
        --cxx-source header_check.cpp --compiler CC CXX [--compiler CC CXX ...]

Each mode compiles header_check.c (C) or header_check.cpp (C++) with every
warning an error, and then once more with a layout check that is false, which
must fail: a layout macro that expanded to nothing would pass the first
compile and hide a changed record. Prints every failing mode, exits 1 if any.
"""

import argparse
import subprocess
import sys

C_MODES = ["c89", "c90", "c99", "c11", "c17"]
CXX_MODES = ["c++98", "c++03", "c++11", "c++14", "c++17", "c++20"]
WARNINGS = ["-pedantic-errors", "-Wall", "-Wextra", "-Werror", "-Wundef"]
C_WARNINGS = ["-Wstrict-prototypes", "-Wdeclaration-after-statement"]


def compile_once(compiler, mode, source, include, extra):
    command = [compiler, "-std=" + mode, "-fsyntax-only", "-I", include] + WARNINGS + extra + [source]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, " ".join(command), done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--include", required=True)
    parser.add_argument("--c-source", required=True)
    parser.add_argument("--cxx-source", required=True)
    parser.add_argument("--compiler", nargs=2, action="append", metavar=("CC", "CXX"), required=True)
    args = parser.parse_args()

    failures = []
    checked = 0
    for cc, cxx in args.compiler:
        jobs = [(cc, m, args.c_source, C_WARNINGS) for m in C_MODES]
        jobs += [(cxx, m, args.cxx_source, []) for m in CXX_MODES]
        for compiler, mode, source, extra in jobs:
            checked += 1
            code, command, output = compile_once(compiler, mode, source, args.include, extra)
            if code != 0:
                failures.append("%s -std=%s: the header does not compile\n  %s\n%s" % (compiler, mode, command, output))
                continue
            code, command, output = compile_once(
                compiler, mode, source, args.include, extra + ["-DSORVANE_CHECK_FALSE_LAYOUT"]
            )
            if code == 0:
                failures.append("%s -std=%s: a false layout check compiled\n  %s" % (compiler, mode, command))
    for failure in failures:
        print("FAIL " + failure)
    print("%d modes checked, %d failed" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
