#!/usr/bin/env python3
"""Installs the packed npm package from its tarball into a fresh folder and
uses it there, as a user would: no NODE_PATH, nothing of the source or build
tree on the way.

    package_install.py --tarball DIST/sorvane-0.2.0.tgz --folder DIR --npm npm --node node --readme README.md

`npm install TARBALL` fetches koffi, the one dependency, as any install does.
Checks that the installed module loads the library inside the package (the
file mapped into the process is node_modules/sorvane/native/<platform>-<arch>/
libsorvane.so.0, and no other libsorvane), that the package names the MIT
licence and carries LICENSE, then runs the README's examples in that folder
(bindings/readme_examples.py; exit 77 where no network namespace can be
made). Exit 0 pass, 1 fail, 77 skip.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHECK = r"""
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const sorvane = require('sorvane');
const lib = new sorvane.Library();
const packaged = fs.realpathSync(path.join('node_modules', 'sorvane', 'native', `${process.platform}-${process.arch}`));
const own = fs.realpathSync(lib.path);
assert.equal(path.dirname(own), packaged, `loaded ${own}`);
const mapped = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
  .filter((line) => line.includes('libsorvane')).map((line) => line.split(/\s+/).pop()))];
assert.deepEqual(mapped, [own]);
assert.equal(require('sorvane/package.json').license, 'MIT');
assert.ok(fs.existsSync(path.join('node_modules', 'sorvane', 'LICENSE')));
sorvane.run([], { library: lib }).then((run) => {
  assert.equal(run.status_name, 'PROBE_ERR_NO_TARGETS');
  console.log('loaded', own);
});
"""


def main():
    parser = argparse.ArgumentParser()
    for name in ("tarball", "folder", "npm", "node", "readme"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("NODE_PATH", "SORVANE_LIBRARY", "LD_LIBRARY_PATH")}
    shutil.rmtree(args.folder, ignore_errors=True)
    os.makedirs(args.folder)
    with open(os.path.join(args.folder, "package.json"), "w") as f:
        json.dump({"name": "sorvane-user", "version": "1.0.0", "private": True}, f)
    subprocess.run([args.npm, "install", "--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline",
                    os.path.abspath(args.tarball)], cwd=args.folder, env=env, check=True)
    done = subprocess.run([args.node, "-e", CHECK], cwd=args.folder, env=env, capture_output=True, text=True)
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        print("FAIL: the installed package")
        return 1
    readme = subprocess.run(
        [sys.executable, os.path.join(HERE, os.pardir, os.pardir, "readme_examples.py"), "--readme", args.readme,
         "--language", "node", "--interpreter", args.node, "--workdir", args.folder,
         "--expect", r"127\.0\.0\.2 7 (127\.0\.0\.2 )?PROBE_OK",
         "--expect", r"127\.0\.0\.2 7007 (127\.0\.0\.2 )?PROBE_OK"], env=env)
    return readme.returncode


if __name__ == "__main__":
    sys.exit(main())
