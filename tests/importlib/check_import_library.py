#!/usr/bin/env python3
"""Checks a Windows build's import library and developer kit.

  check_import_library.py symbols --nm NM --def sorvane.def --machine x86|x64 sorvane.lib
      every export of the .def, and nothing else, as a function symbol and
      its __imp_ pointer, with the leading underscore that x86 C names carry
      under the MSVC ABI; every member names sorvane.dll
  check_import_library.py msvc-link --clang CLANG --lld-link LLD_LINK --objdump OBJDUMP
          --machine x86|x64 --include DIR --source import_host.c --out DIR
          [--emulator WINE] sorvane.lib
      compiles the host for the MSVC ABI, links it with lld-link (the
      MSVC-compatible linker, its defaults: /SAFESEH on x86) against the
      import library and no C runtime, checks that the program imports both
      exports by their undecorated names from sorvane.dll only, and runs it
  check_import_library.py kit --objdump OBJDUMP --machine x86|x64 kit.zip --expect FILE...
      the zip holds one folder with exactly the expected files, each as
      built, its programs for the right machine
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

TRIPLES = {"x86": "i686-pc-windows-msvc", "x64": "x86_64-pc-windows-msvc"}
PE_FORMATS = {"x86": "pei-i386", "x64": "pei-x86-64"}


def tool(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n"
                 f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")


def def_exports(path):
    exports = []
    in_exports = False
    for line in open(path, encoding="ascii"):
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            in_exports = True
        elif in_exports and line:
            exports.append(line.split()[0])
    return exports


def check_symbols(args):
    exports = def_exports(args.def_file)
    prefix = "_" if args.machine == "x86" else ""
    expected = set()
    for name in exports:
        expected |= {prefix + name, "__imp_" + prefix + name}
    members, defined = set(), set()
    for line in tool(args.nm, args.library).splitlines():
        member = re.match(r"^(\S+):$", line)
        if member:
            members.add(member.group(1))
        symbol = re.match(r"^[0-9a-fA-F]*\s+([A-Za-z])\s+(\S+)$", line)
        if symbol and symbol.group(1) == "T":
            defined.add(symbol.group(2))
    problems = []
    if defined != expected:
        problems.append(f"function symbols {sorted(defined)}, expected {sorted(expected)}")
    if members != {"sorvane.dll"}:
        problems.append(f"members name {sorted(members)}, expected sorvane.dll")
    return problems


def check_msvc_link(args):
    os.makedirs(args.out, exist_ok=True)
    obj = os.path.join(args.out, f"import_host_msvc_{args.machine}.obj")
    exe = os.path.join(args.out, f"import_host_msvc_{args.machine}.exe")
    tool(args.clang, f"--target={TRIPLES[args.machine]}", "-ffreestanding", "-O1", "-Wall",
         "-Werror", "-I", args.include, "-c", args.source, "-o", obj)
    tool(args.lld_link, "/nologo", "/entry:start", "/subsystem:console", "/nodefaultlib",
         f"/out:{exe}", obj, args.library)
    text = tool(args.objdump, "-p", exe)
    problems = []
    dlls = re.findall(r"^\s*DLL Name: (\S+)", text, re.M)
    if dlls != ["sorvane.dll"]:
        problems.append(f"the program imports from {dlls}, expected only sorvane.dll")
    names = set(re.findall(r"^\s+[0-9a-fA-F]+\s+\d+\s+(\S+)$", text, re.M))
    if names != {"sorvane", "sorvanefree"}:
        problems.append(f"the program imports {sorted(names)}, expected sorvane and sorvanefree")
    if args.emulator and not problems:
        # The DLL is found beside the program.
        done = subprocess.run([args.emulator, exe], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if done.returncode != 0:
            problems.append(f"the program exited with {done.returncode}: "
                            f"{done.stdout.decode(errors='replace')}")
    return problems


def check_kit(args):
    problems = []
    expected = {os.path.basename(f): f for f in args.expect}
    with zipfile.ZipFile(args.library) as kit, tempfile.TemporaryDirectory() as scratch:
        names = [n for n in kit.namelist() if not n.endswith("/")]
        folders = {n.split("/")[0] for n in kit.namelist()}
        if len(folders) != 1:
            problems.append(f"top-level entries {sorted(folders)}, expected one folder")
        files = {n.split("/", 1)[-1]: n for n in names}
        if set(files) != set(expected):
            problems.append(f"files {sorted(files)}, expected {sorted(expected)}")
        for name in sorted(set(files) & set(expected)):
            data = kit.read(files[name])
            # The managed assembly runs in 32- and 64-bit processes: the same bytes in both.
            if name.endswith((".dll", ".exe")) and not name.startswith("Sorvane.Net."):
                path = os.path.join(scratch, name)
                with open(path, "wb") as f:
                    f.write(data)
                head = tool(args.objdump, "-f", path)
                if f"file format {PE_FORMATS[args.machine]}" not in head:
                    problems.append(f"{name} is not {PE_FORMATS[args.machine]}")
            elif data != open(expected[name], "rb").read():
                problems.append(f"{name} differs from {expected[name]}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["symbols", "msvc-link", "kit"])
    parser.add_argument("--machine", choices=sorted(TRIPLES), required=True)
    parser.add_argument("--nm")
    parser.add_argument("--def", dest="def_file")
    parser.add_argument("--clang")
    parser.add_argument("--lld-link")
    parser.add_argument("--objdump")
    parser.add_argument("--include")
    parser.add_argument("--source")
    parser.add_argument("--out")
    parser.add_argument("--emulator")
    parser.add_argument("--expect", nargs="+", default=[])
    parser.add_argument("library")
    args = parser.parse_args()
    checks = {"symbols": check_symbols, "msvc-link": check_msvc_link, "kit": check_kit}
    problems = checks[args.check](args)
    for problem in problems:
        print(f"{args.library}: {problem}")
    if problems:
        return 1
    print(f"{args.library}: {args.check} as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
