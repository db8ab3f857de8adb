#!/usr/bin/env python3
"""Checks the shipped library file with the binutils of its platform.

  check_binary.py pe  --objdump OBJDUMP  sorvane.dll
  check_binary.py pe64 --objdump OBJDUMP  sorvane.dll
  check_binary.py elf --nm NM --readelf READELF  libsorvane.so.X.Y.Z
  check_binary.py def --map sorvane.map  sorvane.def

pe:  a PE32 i386 DLL (pe64: a PE32+ x86-64 DLL) that exports exactly `sorvane`
     at ordinal 1, `sorvanefree` at ordinal 2, `sorvane_outcomes` at
     ordinal 3 and `sorvane_measure` at ordinal 4, undecorated, and imports
     only KERNEL32.dll, WS2_32.dll and msvcrt.dll.
elf: an x86-64 shared object whose dynamic symbol table defines exactly the
     functions `sorvane`, `sorvanefree`, `sorvane_outcomes` and
     `sorvane_measure`; the
     unversioned name beside it, which hosts load, leads to the same file.
def: the export files the DLL and the .so are linked from, on any build:
     the .def gives each export of the table above its ordinal, and no
     other; the version script makes exactly those names global.
"""
import argparse
import os
import re
import subprocess
import sys

EXPORTS = {1: "sorvane", 2: "sorvanefree", 3: "sorvane_outcomes", 4: "sorvane_measure"}
PE_IMPORTS = {"KERNEL32.dll", "WS2_32.dll", "msvcrt.dll"}
# objdump's name of the file format and the optional header's magic.
PE_KINDS = {"pe": ("pei-i386", "010b", "PE32"), "pe64": ("pei-x86-64", "020b", "PE32+")}


def tool(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{done.stderr.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")


def check_pe(objdump, path, kind):
    file_format, magic, header = PE_KINDS[kind]
    text = tool(objdump, "-p", path)
    problems = []
    if not re.search(rf"file format {file_format}$", text, re.M):
        problems.append(f"not a {file_format} file")
    if not re.search(rf"^Magic\s+{magic}\s+\({re.escape(header)}\)", text, re.M):
        problems.append(f"optional header is not {header}")
    characteristics = re.search(r"^Characteristics 0x([0-9a-fA-F]+)", text, re.M)
    if not characteristics or not int(characteristics.group(1), 16) & 0x2000:
        problems.append("not marked as a DLL")

    base = re.search(r"Export Address Table -- Ordinal Base (\d+)", text)
    if not base:
        problems.append("no export table")
        base_value = 0
    else:
        base_value = int(base.group(1))
    # Export Address Table: one line per ordinal, "[i] +base[ordinal] rva ...".
    address_table = re.search(r"Export Address Table -- Ordinal Base \d+\n(.*?)\n\n", text, re.S)
    ordinals = []
    if address_table:
        for line in address_table.group(1).splitlines():
            m = re.match(r"\s*\[\s*(\d+)\]\s*\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", line)
            if m:
                ordinals.append(int(m.group(2)))
    if sorted(ordinals) != sorted(EXPORTS):
        problems.append(f"exported ordinals {ordinals}, expected {sorted(EXPORTS)}")
    # Name table: "[index] name", the index being the ordinal less the base.
    name_table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", text, re.S)
    names = {}
    if name_table:
        for line in name_table.group(1).splitlines():
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s*$", line)
            if m:
                names[int(m.group(1)) + base_value] = m.group(2)
    if names != EXPORTS:
        problems.append(f"exported names by ordinal {names}, expected {EXPORTS}")

    imports = set(re.findall(r"^\s*DLL Name: (\S+)", text, re.M))
    if imports != PE_IMPORTS:
        problems.append(f"imports {sorted(imports)}, expected {sorted(PE_IMPORTS)}")
    return problems


def check_elf(nm, readelf, path):
    problems = []
    header = tool(readelf, "-h", path)
    if not re.search(r"Class:\s+ELF64", header):
        problems.append("not ELF64")
    if not re.search(r"Type:\s+DYN", header):
        problems.append("not a shared object")
    if not re.search(r"Machine:\s+Advanced Micro Devices X86-64", header):
        problems.append("not x86-64")

    defined = {}
    for line in tool(nm, "-D", "--defined-only", path).splitlines():
        fields = line.split()
        if len(fields) >= 3:
            defined[fields[2]] = fields[1]
        elif len(fields) == 2:
            defined[fields[1]] = fields[0]
    expected = {name: "T" for name in EXPORTS.values()}
    if defined != expected:
        problems.append(f"defined dynamic symbols {defined}, expected {expected}")

    unversioned = os.path.join(os.path.dirname(path), "libsorvane.so")
    if not os.path.exists(unversioned) or not os.path.samefile(unversioned, path):
        problems.append(f"{unversioned} does not lead to {path}")
    return problems


def check_def(def_path, map_path):
    problems = []
    ordinals = {}
    in_exports = False
    with open(def_path, encoding="utf-8") as lines:
        for line in lines:
            words = line.split(";")[0].split()
            if not words:
                continue
            if words[0] in ("LIBRARY", "EXPORTS"):
                in_exports = words[0] == "EXPORTS"
                continue
            if not in_exports:
                continue
            m = re.fullmatch(r"(\w+)\s+@(\d+)", " ".join(words))
            if not m:
                problems.append(f"export without an ordinal: {line.strip()}")
                continue
            ordinal = int(m.group(2))
            if ordinal in ordinals:
                problems.append(f"ordinal {ordinal} given twice")
            ordinals[ordinal] = m.group(1)
    if ordinals != EXPORTS:
        problems.append(f"exports by ordinal {ordinals}, expected {EXPORTS}")

    with open(map_path, encoding="utf-8") as script:
        text = script.read()
    global_part = re.search(r"global:(.*?)local:", text, re.S)
    names = set(re.findall(r"(\w+)\s*;", global_part.group(1))) if global_part else set()
    if names != set(EXPORTS.values()):
        problems.append(f"version script's global names {sorted(names)}, "
                        f"expected {sorted(EXPORTS.values())}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("format", choices=["pe", "pe64", "elf", "def"])
    parser.add_argument("--objdump")
    parser.add_argument("--nm")
    parser.add_argument("--readelf")
    parser.add_argument("--map")
    parser.add_argument("library")
    args = parser.parse_args()
    if args.format == "def":
        problems = check_def(args.library, args.map)
    elif args.format in PE_KINDS:
        problems = check_pe(args.objdump or "i686-w64-mingw32-objdump", args.library, args.format)
    else:
        problems = check_elf(args.nm or "nm", args.readelf or "readelf", args.library)
    for problem in problems:
        print(f"{args.library}: {problem}")
    if problems:
        return 1
    print(f"{args.library}: format, exports and imports as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
