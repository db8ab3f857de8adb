#!/usr/bin/env python3
"""Checks that the rooms of a tool include only downward.

Usage: check_room_order.py ROOT ROOM... (the lowest room first)

Every C and C++ file in ROOT/ROOM names the headers of the tool by room
("measurement/measure.h"); a file may include headers of its own room and of
the rooms before it in the list, never of a room after it. Exits 1 with one
line for each include that goes up, and for a file outside every room.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"', re.M)
SOURCE_ENDINGS = (".cpp", ".h")


def upward_includes(root, rooms):
    level = {room: index for index, room in enumerate(rooms)}
    faults = []
    for room in rooms:
        for folder, _, names in os.walk(os.path.join(root, room)):
            for name in sorted(names):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                shown = os.path.relpath(path, root).replace(os.sep, "/")
                for included_room in INCLUDE.findall(text):
                    if level.get(included_room, -1) > level[room]:
                        faults.append(f"{shown}: includes {included_room}/, a room above {room}/")
    return faults


def stray_sources(root, rooms):
    return [
        name
        for name in sorted(os.listdir(root))
        if name.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(root, name))
    ]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root, rooms = sys.argv[1], sys.argv[2:]
    faults = upward_includes(root, rooms)
    faults += [f"{name}: in no room" for name in stray_sources(root, rooms)]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
