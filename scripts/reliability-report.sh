#!/bin/sh
# Gathers the figures of the last scripts/test.sh run (faults injected,
# datagrams flooded, resources before and after the soak, memcheck's heap
# summary, fuzzing executions) from the reports the tests leave in build/, and
# writes RELIABILITY.md with those figures to build/reliability/RELIABILITY.md.
#   scripts/reliability-report.sh            the build tree only
#   scripts/reliability-report.sh --update   also records them in RELIABILITY.md;
#                                            refused unless every figure is there
set -eu
cd "$(dirname "$0")/.."
update=0
case "${1:-}" in
  "") ;;
  --update) update=1 ;;
  *) echo "usage: scripts/reliability-report.sh [--update]" >&2; exit 2 ;;
esac
UPDATE=$update python3 - <<'PY'
import os, re, sys
from datetime import date

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""

figures, missing = [], []

def figure(text, source):
    if text:
        figures.append("- " + text)
    else:
        missing.append(source)

# Each row of the fault table injects one fault through the platform seam.
linux_log = "build/logs/linux.log"
rows = re.findall(r"Test +#\d+: \S*FaultTable\.\S+ .*Passed", read(linux_log))
figure(f"fault table: {len(rows)} faults injected, one a row, each run through sorvane() "
       "to a complete result with nothing left behind (Linux; the same rows run in the "
       "one Wine test binary)" if rows else "", f"{linux_log} (fault table rows)")

for build in ("linux", "windows"):
    for report in ("tests/reliability/flood-report.txt", "tests/soak/soak-report.txt"):
        path = f"build/{build}/{report}"
        text = read(path).strip()
        figure(f"{build} {text}" if text else "", path)

for suite in ("e2e_tests", "reliability_tests"):
    path = f"build/linux/tests/valgrind/memcheck_{suite}.log"
    text = read(path)
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees", text)
    lost = re.search(r"definitely lost: ([\d,]+) bytes", text)
    at_exit = re.search(r"in use at exit: ([\d,]+) bytes", text)
    if errors and usage and at_exit:
        figure(f"valgrind memcheck of {suite}: {errors.group(1)} errors, "
               f"{usage.group(1)} allocations and {usage.group(2)} frees, "
               f"{lost.group(1) if lost else 0} bytes definitely lost, "
               f"{at_exit.group(1)} bytes in use at exit", path)
    else:
        figure("", path)

fuzz_report = "build/fuzz/fuzz-report.txt"
fuzz = [line for line in read(fuzz_report).splitlines() if line.strip()]
if fuzz:
    figures.extend(f"- fuzz {line}" for line in fuzz)
else:
    missing.append(fuzz_report)

cpu = re.search(r"^model name\s*:\s*(.+)$", read("/proc/cpuinfo"), re.M)
machine = f"{cpu.group(1).strip() if cpu else 'unknown CPU'}, {os.cpu_count()} cores"
lines = [f"Figures of a run of `scripts/test.sh` on {date.today().isoformat()} ({machine}),",
         "recorded with `scripts/reliability-report.sh --update`:", ""] + figures

begin, end = "<!-- figures:begin -->", "<!-- figures:end -->"
doc = read("RELIABILITY.md")
if begin not in doc or end not in doc:
    sys.exit("RELIABILITY.md has no figures markers")
head, rest = doc.split(begin, 1)
tail = rest.split(end, 1)[1]
doc = head + begin + "\n" + "\n".join(lines) + "\n" + end + tail

os.makedirs("build/reliability", exist_ok=True)
with open("build/reliability/RELIABILITY.md", "w") as f:
    f.write(doc)
print("\n".join(figures))
for source in missing:
    print(f"missing: {source}", file=sys.stderr)
print("written: build/reliability/RELIABILITY.md", file=sys.stderr)

if os.environ["UPDATE"] == "1":
    if missing:
        sys.exit("RELIABILITY.md left as it was: figures missing (run scripts/test.sh first)")
    with open("RELIABILITY.md", "w") as f:
        f.write(doc)
    print("recorded in RELIABILITY.md", file=sys.stderr)
PY
