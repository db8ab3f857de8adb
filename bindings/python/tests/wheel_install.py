#!/usr/bin/env python3
"""Installs the built wheel with pip into a fresh virtual environment and uses
it there, as a user would: nothing of the source or build tree on the path.

    wheel_install.py --wheel DIST/sorvane-*.whl --venv DIR --readme README.md

Checks that the installed package loads its own native library (the file in
the environment's site-packages is the one mapped into the process, and no
libsorvane of the source or build tree is), that its metadata names the MIT
licence and carries LICENSE, then runs the README's examples with the
environment's interpreter (bindings/readme_examples.py; skipped, exit 77,
where no network namespace can be made). Exit 0 pass, 1 fail, 77 skip.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHECK = r"""
import importlib.metadata, os, sys, sysconfig
import sorvane
lib = sorvane.Library()
site = os.path.realpath(sysconfig.get_paths()["purelib"])
own = os.path.realpath(lib.path)
assert own.startswith(site + os.sep), "loaded %s, not from %s" % (own, site)
mapped = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libsorvane" in line})
assert mapped == [own], "mapped: %s" % mapped
meta = importlib.metadata.metadata("sorvane")
assert meta["License"] == "MIT", meta["License"]
files = [str(f) for f in importlib.metadata.files("sorvane")]
assert any(f.endswith(".dist-info/LICENSE") for f in files), files
assert sorvane.run([]).status_name == "PROBE_ERR_NO_TARGETS"
print("loaded", own)
"""


def clean_environment():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "SORVANE_LIBRARY", "LD_LIBRARY_PATH", "PYTHONHOME")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wheel", required=True)
    parser.add_argument("--venv", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.venv, ignore_errors=True)
    env = clean_environment()
    subprocess.run([sys.executable, "-m", "venv", args.venv], check=True, env=env)
    python = os.path.join(args.venv, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir", "--quiet",
                    args.wheel], check=True, env=env)
    workdir = os.path.join(args.venv, "work")  # outside the source tree
    os.makedirs(workdir, exist_ok=True)
    done = subprocess.run([python, "-c", CHECK], cwd=workdir, env=env, capture_output=True, text=True)
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        print("FAIL: the installed package")
        return 1
    readme = subprocess.run(
        [sys.executable, os.path.join(HERE, os.pardir, os.pardir, "readme_examples.py"), "--readme", args.readme,
         "--language", "python", "--interpreter", python, "--workdir", workdir,
         "--expect", r"127\.0\.0\.2 7 PROBE_OK", "--expect", r"127\.0\.0\.2 7007 PROBE_OK"], env=env)
    return readme.returncode


if __name__ == "__main__":
    sys.exit(main())
