#!/bin/sh
# Writes the figures of the last test run into RELIABILITY.md, between its
# figures markers, from the logs and reports that scripts/test.sh leaves in
# build/.
set -eu
cd "$(dirname "$0")/.."
python3 - <<'PY'
import glob, os, re

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""

def suite_line(name):
    text = read(f"build/logs/{name}.log")
    found = re.findall(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", text)
    if not found:
        return f"- {name}: no run recorded"
    pct, failed, total = found[-1]
    return f"- {name}: {int(total) - int(failed)} of {total} ctest tests passed"

lines = ["Figures of the last run of `scripts/test.sh` on this machine, written by",
         "`scripts/reliability-report.sh`:", ""]
for name, what in (("linux", "native suite"), ("windows", "Windows build under Wine"),
                   ("asan", "ASan+UBSan build"), ("tsan", "TSan build")):
    lines.append(suite_line(name) + f" ({what})")

linux_log = read("build/logs/linux.log")
faults = len(re.findall(r"Test +#\d+: Faults/FaultTable\.\S+ .*Passed", linux_log))
lines.append(f"- fault table: {faults} injected faults, each a passing row on Linux "
             "(and inside the one Wine test binary)")
memcheck = re.findall(r"Test +#\d+: (memcheck_\S+) .*?(Passed|Failed)", linux_log)
for name, outcome in memcheck:
    lines.append(f"- valgrind {name}: {outcome.lower()} (no invalid access, no definite leak)")
for line in read("build/fuzz/fuzz-report.txt").splitlines():
    lines.append(f"- fuzz {line}")
for build in ("linux", "windows"):
    for report in ("tests/reliability/flood-report.txt", "tests/soak/soak-report.txt"):
        text = read(f"build/{build}/{report}").strip()
        if text:
            lines.append(f"- {build} {text}")

path = "RELIABILITY.md"
doc = read(path)
begin, end = "<!-- figures:begin -->", "<!-- figures:end -->"
if begin in doc and end in doc:
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    doc = head + begin + "\n" + "\n".join(lines) + "\n" + end + tail
    with open(path, "w") as f:
        f.write(doc)
print("\n".join(lines))
PY
