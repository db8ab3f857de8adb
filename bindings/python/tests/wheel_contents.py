#!/usr/bin/env python3
"""Checks what a built wheel carries, for wheels that cannot be installed
here (the Windows ones): its platform tag, the native library of that
platform and pointer size inside the package, the module, the MIT licence.

    wheel_contents.py --wheel DIST/sorvane-0.2.0-py3-none-win32.whl --platform win32
"""
import argparse
import io
import os
import struct
import sys
import zipfile

NATIVE = {
    "linux_x86_64": ("libsorvane.so.0", "ELF", 64),
    "win32": ("sorvane.dll", "PE", 32),
    "win_amd64": ("sorvane.dll", "PE", 64),
}


def header_kind(data):
    if data[:4] == b"\x7fELF":
        return "ELF", 64 if data[4] == 2 else 32
    if data[:2] == b"MZ":
        at = struct.unpack_from("<I", data, 0x3C)[0]
        if data[at:at + 4] == b"PE\0\0":
            return "PE", {0x14C: 32, 0x8664: 64}.get(struct.unpack_from("<H", data, at + 4)[0])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wheel", required=True)
    parser.add_argument("--platform", required=True, choices=sorted(NATIVE))
    args = parser.parse_args()
    native, system, bits = NATIVE[args.platform]
    problems = []
    if not os.path.basename(args.wheel).endswith("-py3-none-%s.whl" % args.platform):
        problems.append("file name %s lacks the tag py3-none-%s" % (os.path.basename(args.wheel), args.platform))
    with zipfile.ZipFile(args.wheel) as wheel:
        names = wheel.namelist()
        by_tail = {n.split(".data/purelib/")[-1]: n for n in names}
        info = [n for n in names if n.endswith(".dist-info/WHEEL")]
        meta = [n for n in names if n.endswith(".dist-info/METADATA")]
        text = wheel.read(info[0]).decode() if info else ""
        if "Root-Is-Purelib: false" not in text or "Tag: py3-none-%s" % args.platform not in text:
            problems.append("WHEEL does not say a platform wheel for %s:\n%s" % (args.platform, text))
        if not meta or "License: MIT" not in wheel.read(meta[0]).decode().splitlines():
            problems.append("METADATA does not name the MIT licence")
        if not any(n.endswith(".dist-info/LICENSE") for n in names):
            problems.append("no LICENSE in the wheel")
        if "sorvane/__init__.py" not in by_tail:
            problems.append("no sorvane/__init__.py")
        other = [n for n in by_tail if n.startswith("sorvane/") and n not in ("sorvane/__init__.py", "sorvane/" + native)]
        if other:
            problems.append("unexpected files in the package: %s" % other)
        if "sorvane/" + native not in by_tail:
            problems.append("no sorvane/%s" % native)
        else:
            kind = header_kind(wheel.read(by_tail["sorvane/" + native]))
            if kind != (system, bits):
                problems.append("sorvane/%s is %s, not a %d-bit %s library" % (native, kind, bits, system))
            data = io.BytesIO(wheel.read(by_tail["sorvane/" + native])).getvalue()
            for export in (b"sorvane_outcomes", b"sorvanefree"):
                if export not in data:
                    problems.append("sorvane/%s does not export %s" % (native, export.decode()))
    for problem in problems:
        print("FAIL:", problem)
    print("%s: %s" % (os.path.basename(args.wheel), "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
