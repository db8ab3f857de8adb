#!/usr/bin/env python3
"""Builds the binding's wheel for the platform of one native library, offline.

    build_wheel.py --library build/linux/bin/libsorvane.so.0 --license LICENSE --out DIR [--strip STRIP]

Stages sorvane.py as the package sorvane/__init__.py with the library beside
it (libsorvane.so.0, or sorvane.dll for a Windows DLL), README.md, the
licence, pyproject.toml and setup.py, then runs `python3 -m build --wheel
--no-isolation` (setuptools and wheel of this interpreter; nothing is
downloaded). The platform tag comes from the library's header: linux_x86_64,
win32 or win_amd64. Prints the wheel's path.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def platform_of(library):
    with open(library, "rb") as f:
        head = f.read(64)
        if head[:4] == b"\x7fELF":
            if head[4] != 2 or struct.unpack_from("<H", head, 18)[0] != 62:
                sys.exit("%s: only x86-64 Linux libraries are packaged" % library)
            return "linux_x86_64", "libsorvane.so.0"
        if head[:2] == b"MZ":
            f.seek(struct.unpack_from("<I", head, 0x3C)[0] + 4)
            machine = struct.unpack("<H", f.read(2))[0]
            tags = {0x14C: "win32", 0x8664: "win_amd64"}
            if machine in tags:
                return tags[machine], "sorvane.dll"
    sys.exit("%s: neither an x86-64 ELF library nor an x86 or x64 DLL" % library)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--strip", help="a strip program: the build's debugging information stays in the build")
    args = parser.parse_args()
    platform, native_name = platform_of(args.library)
    with tempfile.TemporaryDirectory(prefix="sorvane-wheel-") as stage:
        package = os.path.join(stage, "sorvane")
        os.mkdir(package)
        shutil.copyfile(os.path.join(HERE, "sorvane.py"), os.path.join(package, "__init__.py"))
        shutil.copyfile(args.library, os.path.join(package, native_name))
        if args.strip:
            subprocess.run([args.strip, "--strip-debug", os.path.join(package, native_name)], check=True)
        for name in ("pyproject.toml", "setup.py", "README.md"):
            shutil.copyfile(os.path.join(HERE, name), os.path.join(stage, name))
        shutil.copyfile(args.license, os.path.join(stage, "LICENSE"))
        os.makedirs(args.out, exist_ok=True)
        env = dict(os.environ, SORVANE_WHEEL_PLATFORM=platform, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", args.out,
                               stage], env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("python3 -m build failed:\n%s%s" % (done.stdout, done.stderr))
    version = {}
    with open(os.path.join(HERE, "sorvane.py"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("__version__"):
                exec(line, version)
    wheel = os.path.join(args.out, "sorvane-%s-py3-none-%s.whl" % (version["__version__"], platform))
    if not os.path.isfile(wheel):
        sys.exit("expected %s" % wheel)
    print(wheel)


if __name__ == "__main__":
    main()
