#!/usr/bin/env python3
"""Checks that tools/echo/README.md's source table names every source file
under tools/echo, and no file that does not exist.

The table is the one under the "## Source" heading; its first column holds
one or more paths in backquotes, relative to tools/echo.
"""
import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".h", ".py", ".sh")


def table_paths(readme_text):
    section = re.search(r"^## Source\n(.*?)(?=^## )", readme_text, re.M | re.S)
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
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        listed = table_paths(readme.read())
    on_disk = set(p.replace(os.sep, "/") for p in source_files(root))
    missing = sorted(on_disk - set(listed))
    stale = sorted(set(listed) - on_disk)
    for path in missing:
        print(f"tools/echo/{path}: not in README.md's source table")
    for path in stale:
        print(f"README.md's source table names tools/echo/{path}, which does not exist")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
