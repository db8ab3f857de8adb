#!/usr/bin/env python3
"""Every test of a build carries exactly one component label, so that
`ctest -L COMPONENT` is a slice of the suite:
    check_labels.py CTEST BUILD_DIR"""
import json
import subprocess
import sys

COMPONENTS = {"library", "probe", "exporter", "echo", "bindings"}


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    wrong = []
    tests = json.loads(listing)["tests"]
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if "FIXTURES_SETUP" in properties or "FIXTURES_CLEANUP" in properties:
            continue  # the wineserver's start and stop around a Windows run test nothing
        labels = properties.get("LABELS", [])
        if len(COMPONENTS.intersection(labels)) != 1:
            wrong.append("%s: %s" % (test["name"], ", ".join(labels) or "no labels"))
    for line in wrong:
        print("not exactly one of %s: %s" % (sorted(COMPONENTS), line))
    print("%d tests, %d without exactly one component label" % (len(tests), len(wrong)))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
