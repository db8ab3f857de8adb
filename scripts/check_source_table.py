#!/usr/bin/env python3
"""Checks that a tool's README.md source table names every source file under
the tool's folder, and nothing that does not exist.

Usage: check_source_table.py FOLDER (tools/echo, tools/probe)

The table is the one under the "## Source" heading of FOLDER/README.md; its
first column holds one or more paths in backquotes, relative to FOLDER. A
path may be a pattern ("output/format.*", "tests/*_test.cpp") that stands
for the files it matches, or a folder ending in "/" that stands for every
file below it. A pattern that matches no file, or a folder that is not
there, is a stale entry.
"""
import fnmatch
import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".h", ".py", ".sh")
REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)


def table_paths(readme_text):
    section = re.search(r"^## Source\n(.*?)(?=^## |\Z)", readme_text, re.M | re.S)
    if section is None:
        sys.exit("README.md: no '## Source' section")
    paths = []
    for line in section.group(1).splitlines():
        if not line.startswith("| `"):
            continue
        first_cell = line.split("|")[1]
        paths += re.findall(r"`([^`]+)`", first_cell)
    return paths


def source_files(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(SOURCE_ENDINGS):
                found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return found


def covered(entry, path):
    if entry.endswith("/"):
        return path.startswith(entry)
    return fnmatch.fnmatchcase(path, entry) and path.count("/") == entry.count("/")


def entry_exists(root, entry, on_disk):
    if entry.endswith("/"):
        return os.path.isdir(os.path.join(root, entry))
    return any(covered(entry, path) for path in on_disk)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    shown = os.path.relpath(os.path.abspath(root), os.path.abspath(REPOSITORY)).replace(os.sep, "/")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        listed = table_paths(readme.read())
    on_disk = source_files(root)
    missing = sorted(p for p in on_disk if not any(covered(entry, p) for entry in listed))
    stale = sorted(set(e for e in listed if not entry_exists(root, e, on_disk)))
    for path in missing:
        print(f"{shown}/{path}: not in README.md's source table")
    for entry in stale:
        print(f"README.md's source table names {shown}/{entry}, which does not exist")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
