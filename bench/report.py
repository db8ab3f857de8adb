"""Rewrites the figure tables of BENCHMARKS.md from bench/results/.

    python3 bench/report.py [RESULTS_DIR] [BENCHMARKS_MD]

Every block between <!-- NAME:begin --> and <!-- NAME:end --> is replaced by
the table NAME built from the files that bench/run_all.sh writes; the text
outside the markers is left as it is. A block whose input file is missing
keeps its old text (the impaired-network figures need root, so a run
without them leaves the last ones in place).
"""
import math
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
from impaired_summary import LINKS  # noqa: E402  (the one table of links)

# Goals, as the figures are judged against them.
RUNTIME_GOALS = [("4x10", 1.01), ("100x10", 1.03)]
WAKEUP_US = 21.0
IMPAIRED_RTT_MS = 0.2
CPU_RATIO = 1.1
LINGER_CPU = 0.01  # "near zero": under 1 % of one core
OUTSIDE_SHARE = 0.01
PEAK_RATIO = 1.5
ENTRY_RATIO = 1.01
STAMPS_LOADED_MS = 0.03  # loaded mean over idle mean, kernel stamps, every wire
STAMPS_PING_MS = 0.1     # idle mean against ping's


class Missing(Exception):
    pass


def read(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        raise Missing(name)
    with open(path, encoding="utf-8") as f:
        return f.read()


def yes(ok):
    return "yes" if ok else "no"


def signed(value, digits=1):
    return f"{value:+.{digits}f}".replace("-", "−")


def shape(text):
    return text.replace("x", "×")


def num(value):
    return f"{value:,}"


def seconds(value, resolution=0.0):
    """A duration in the unit that shows it with three significant figures;
    below the input's resolution it is shown as less than that."""
    if resolution and value < resolution:
        return f"<{resolution * 1e6:g} µs"
    if value <= 0:
        return "0"
    for scale, unit in ((1.0, "s"), (1e-3, "ms"), (1e-6, "µs")):
        if value >= scale or unit == "µs":
            v = value / scale
            return f"{v:.3g} {unit}" if v < 100 else f"{v:.0f} {unit}"


def percent(share):
    if share < 0.001:
        return f"{share * 100:.3f} %"
    return f"{share * 100:.2f} %"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# ---- parsers -------------------------------------------------------------


def parse_stamps(text):
    """bench/stamps_compare.sh's lines, one or more runs of it: the mean of
    each column per wire and load, in the order first seen, and the load
    averages its comment lines give."""
    sums, order, header, loads = {}, [], None, []
    for line in text.splitlines():
        if line.startswith("# load average"):
            loads.append(line.split(":", 1)[1].split()[0])
            continue
        f = line.split("\t")
        if not line.strip() or line.startswith("#"):
            continue
        if f[0] == "wire":
            header = f[2:]
            continue
        key = (f[0], f[1])
        if key not in sums:
            sums[key] = [[] for _ in header]
            order.append(key)
        for column, value in zip(sums[key], f[2:]):
            column.append(float(value))
    means = {key: dict(zip(header, (statistics.fmean(c) for c in sums[key]))) for key in order}
    return order, means, loads


def parse_runtime(text):
    rows = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) == 7 and re.fullmatch(r"\d+x\d+", f[0]):
            rows[f[0]] = {"nominal": float(f[2]), "median": float(f[3]), "ratio": float(f[6])}
    return rows


# A row of bench_rtt's table: name, samples, mean, median (µs).
ROW = (r"(library mean_ms|reference [a-z0-9 -]+?, [a-z ]+?)(?: \(mean of runs\))?\s{2,}(\d+)\s+"
       r"(\S+)\s+(\S+)$")


def parse_rtt(text):
    """bench_rtt's table (µs) and, when present, sockperf's figures."""
    out = {}
    for line in text.splitlines():
        m = re.match(ROW, line.strip())
        if m:
            median = None if m.group(4) == "-" else float(m.group(4))
            out[m.group(1)] = (float(m.group(3)), median)
        m = re.search(r"avg-rtt=([\d.]+)", line)
        if m:
            out["sockperf mean"] = float(m.group(1))
        m = re.search(r"percentile 50\.000 =\s*([\d.]+)", line)
        if m:
            out["sockperf median"] = float(m.group(1))
    return out


def parse_impaired(text):
    rows, rtt, host = [], {}, None
    info = {"runs": None, "order": None, "same": None}
    in_rtt = False
    for line in text.splitlines():
        f = line.split()
        if line.startswith("== bench_rtt"):
            in_rtt = True
        elif in_rtt and line.startswith("-- "):
            host = f[1]
            rtt[host] = {}
        elif in_rtt and host:
            m = re.match(ROW, line.strip())
            if m:
                rtt[host][m.group(1)] = float(m.group(3)) / 1000.0
        elif re.match(r"\d+ runs of", line):
            info["runs"] = int(f[0])
            info["probes"] = int(re.search(r"\((\d+) probes", line).group(1))
        elif len(f) == 10 and f[0] in LINKS:
            rows.append({"host": f[0], "library": float(f[2]), "ping": float(f[3]),
                         "diff": float(f[4]), "worst": float(f[5]), "cfg_loss": float(f[6]),
                         "loss": float(f[7]), "two_sd": float(f[8]), "inside": f[9]})
        elif line.startswith("ground truth order:"):
            info["order"] = line.split(":", 1)[1].split("(")[0].split()
        elif line.startswith("ranking identical"):
            m = re.search(r"in (\d+) of (\d+) runs", line)
            info["same"] = (int(m.group(1)), int(m.group(2)))
    return rows, rtt, info


def parse_cpu(text):
    out = {}
    for line in text.splitlines():
        m = re.match(r"(library \(median\)|bare sleeps\+sends|bare \+ 10 ms receiving)\s+(\S+)\s+(\S+)",
                     line)
        if m:
            out[m.group(1)] = (float(m.group(2)), float(m.group(3)))
        m = re.match(r"shape (\S+), (\d+) runs", line)
        if m:
            out["shape"], out["runs"] = m.group(1), int(m.group(2))
    return out


def parse_scale(text):
    lines = [l.split("\t") for l in text.splitlines() if l.strip()]
    header = lines[0]
    return [dict(zip(header, (float(v) for v in row))) for row in lines[1:]]


def parse_micro(text):
    out = {}
    for line in text.splitlines():
        m = re.match(r"BM_(\w+?)/(\d+)\s+([\d.]+) (ns|us|ms|s)\b", line)
        if m:
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(4)]
            out.setdefault(m.group(1), {})[int(m.group(2))] = float(m.group(3)) * scale
        m = re.match(r"BM_(\w+)_BigO\s+([\d.]+) (\S+)", line)
        if m:
            out.setdefault(m.group(1), {})["fit"] = (float(m.group(2)), m.group(3))
    return out


def parse_load(text):
    out = {}
    for line in text.splitlines():
        f = line.split(None, 2)
        m = re.search(r"load average: ([\d.]+), ([\d.]+), ([\d.]+)", line)
        t = re.match(r"(\d+):(\d+):(\d+) ", f[2]) if len(f) == 3 else None
        if m and t:
            entry = out.setdefault(f[0], {})
            entry[f[1]] = tuple(float(v) for v in m.groups())
            h, mi, se = (int(v) for v in t.groups())
            entry[f[1] + " clock"] = h * 3600 + mi * 60 + se
    return out


def parse_machine(text):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        out[key] = value.strip()
    return out


# ---- derived figures -----------------------------------------------------


def rtt_figures(r):
    lib = r["library mean_ms"][0]
    pp_k, pp_w = r["reference ping-pong, kernel stamp"], r["reference ping-pong, after wait"]
    th_k, th_w = r["reference threaded, kernel stamp"], r["reference threaded, after wait"]
    out = {
        "lib": lib,
        "bias_pp": lib - pp_k[0],
        "bias_th": lib - th_k[0],
        "wake_th_mean": th_w[0] - th_k[0],
        "wake_th_median": th_w[1] - th_k[1],
        "wake_pp_mean": pp_w[0] - pp_k[0],
        "wake_pp_median": pp_w[1] - pp_k[1],
        "lib_vs_woken": lib - th_w[0],
    }
    # The library's own pacing, when the file has it.
    if "reference paced, kernel stamp" in r:
        pc_k, pc_w = r["reference paced, kernel stamp"], r["reference paced, after wait"]
        out.update({"bias_pc": lib - pc_k[0], "lib_vs_paced_woken": lib - pc_w[0],
                    "wake_pc_mean": pc_w[0] - pc_k[0], "wake_pc_median": pc_w[1] - pc_k[1]})
        for gap in ("1 ms", "pause"):
            k = r[f"reference paced after {gap}, kernel stamp"]
            w = r[f"reference paced after {gap}, after wait"]
            out[f"wake_pc_{gap}"] = (w[0] - k[0], w[1] - k[1])
        out["pause_extra_kernel"] = (r["reference paced after pause, kernel stamp"][0]
                                     - r["reference paced after 1 ms, kernel stamp"][0])
        out["pause_extra_woken"] = (r["reference paced after pause, after wait"][0]
                                    - r["reference paced after 1 ms, after wait"][0])
    return out


def scale_figures(rows):
    big = rows[-1]
    call = big["outside"] + big["exchange"]
    return {
        "targets": int(big["targets"]),
        "outside": big["outside"],
        "call": call,
        "share": big["outside_share"],
        "share_without_statistics": (big["outside"] - big["statistics"]) / call,
        "over_nominal": big["exchange"] / big["nominal"] - 1.0,
        "peak_ratio": big["peak_ratio"],
        "peak_bytes": int(big["peak_bytes"]),
    }


# ---- blocks --------------------------------------------------------------


def parse_entry(text):
    """bench_entry's lines (call, targets, rounds, seconds, peak_bytes, replies, own_seconds),
    one group per list size in the order first met, and the caller's report array of each."""
    sizes = {}
    reports = {}
    size = None
    for line in text.splitlines():
        fields = line.split("\t")
        if fields[0] in ("raw", "entry"):
            size = (int(fields[1]), int(fields[2]))
            rows = sizes.setdefault(size, {"raw": [], "entry": []})
            rows[fields[0]].append({"seconds": float(fields[3]), "peak": int(fields[4]),
                                    "replies": int(fields[5]),
                                    "own": float(fields[6]) if fields[6] != "-" else 0.0})
        elif line.startswith("# ") and size is not None:
            found = re.search(r"reports \(caller's\) (\d+) bytes", line)
            if found:
                reports[size] = int(found.group(1))
    return sizes, reports


def entry_figures(res):
    """One set of figures per list size in entry.txt."""
    sizes, reports = parse_entry(read(res, "entry.txt"))
    figures = []
    for (targets, rounds), rows in sizes.items():
        raw, entry = rows["raw"], rows["entry"]
        f = {"targets": targets, "rounds": rounds, "repeats": len(raw),
             "raw_s": statistics.median(r["seconds"] for r in raw),
             "entry_s": statistics.median(r["seconds"] for r in entry),
             "own_s": statistics.median(r["own"] for r in entry),
             "raw_peak": statistics.median(r["peak"] for r in raw),
             "entry_peak": statistics.median(r["peak"] for r in entry),
             "reports": reports.get((targets, rounds), 0)}
        f["time_ratio"] = f["entry_s"] / f["raw_s"]
        f["own_share"] = f["own_s"] / f["raw_s"]
        f["peak_ratio"] = f["entry_peak"] / f["raw_peak"]
        figures.append(f)
    return figures


def rounds_text(rounds):
    return f"{rounds} round" if rounds == 1 else f"{rounds} rounds"


def block_entry(res):
    rows = []
    for f in entry_figures(res):
        size = f"{num(f['targets'])} × {f['rounds']} (median of {f['repeats']})"
        rows.append((size, "raw run (`sorvane_outcomes`)", f"{f['raw_s']:.3f} s", "—",
                     f"{f['raw_peak']:,.0f}", "1 / 1", "—"))
        rows.append(("", "`sorvane_measure`", f"{f['entry_s']:.3f} s", seconds(f["own_s"]),
                     f"{f['entry_peak']:,.0f}",
                     f"{f['time_ratio']:.4f} / {f['peak_ratio']:.4f}", f"{f['reports']:,}"))
    return table(["targets × rounds", "call", "wall time", "outside its runs", "peak bytes",
                  "÷ raw (time / memory)", "caller's report array (bytes)"], rows)


def block_machine(res):
    m = parse_machine(read(res, "machine.txt"))
    parts = [f"{m.get('cpus', '?')} vCPU {m.get('model', 'x86_64')}", m.get("kernel", "")]
    if m.get("debian"):
        parts.append(f"Debian {m['debian']}")
    if m.get("wine"):
        parts.append(m["wine"].replace("wine-", "Wine "))
    builds = [f"{name} {m[key]}" for key, name in (("build-linux", "Linux"),
                                                   ("build-windows", "Windows"))
              if m.get(key)]
    built = (f"; benchmarks built as {' and '.join(builds)} (CMAKE_BUILD_TYPE)"
             if builds else "")
    return (f"Machine of the figures: {', '.join(p for p in parts if p)}{built}; run of "
            f"{m.get('date', '?')}, with no other builds or tests running. The load average "
            "at the start and end of each benchmark is in the table below; the benchmarks' "
            "own threads and echoes count in it.")


def block_load(res):
    load = parse_load(read(res, "load.txt"))
    names = [("runtime-linux", "1. run length, Linux"), ("runtime-wine", "1. run length, Wine"),
             ("rtt-loopback", "2. RTT on loopback"), ("impaired", "3. impaired links"),
             ("cpu", "4. CPU"), ("scale", "5. scale"), ("micro", "6. microbenchmarks"),
             ("entry", "13. measurement entry")]
    fmt = lambda v: " / ".join(f"{x:.2f}" for x in v) if v else "—"  # noqa: E731
    def duration(entry):
        if "start clock" not in entry or "end clock" not in entry:
            return "—"
        return f"{(entry['end clock'] - entry['start clock']) % 86400} s"
    # In the order they ran (the impaired links come last).
    present = sorted((k for k, _ in names if k in load),
                     key=lambda k: load[k].get("start clock", 0))
    label = dict(names)
    rows = [(label[k], fmt(load[k].get("start")), fmt(load[k].get("end")), duration(load[k]))
            for k in present]
    return table(["benchmark", "load at start (1 / 5 / 15 min)", "load at end", "duration"],
                 rows)


def block_runtime(res):
    linux = parse_runtime(read(res, "runtime-linux.txt"))
    try:
        wine = parse_runtime(read(res, "runtime-wine.txt"))
    except Missing:
        wine = {}
    rows = []
    for key, l in linux.items():
        w = wine.get(key)
        rows.append((shape(key), f"{l['nominal']:.3f}", f"{l['median']:.4f}", f"{l['ratio']:.4f}",
                     f"{w['median']:.4f}" if w else "—", f"{w['ratio']:.4f}" if w else "—"))
    text = table(["shape", "nominal s", "Linux median s", "Linux ratio", "Wine median s",
                  "Wine ratio"], rows)
    # The longest shape's excess over its nominal sending time (all but the
    # 1.5 s linger): how far the paced sending itself runs over.
    key = max(linux, key=lambda k: linux[k]["nominal"])
    over = lambda r: percent((r["median"] - r["nominal"]) / (r["nominal"] - 1.5))  # noqa: E731
    text += (f"\n\nAt {shape(key)} the sending part ({linux[key]['nominal'] - 1.5:.2f} s nominal) "
             f"runs {over(linux[key])} over on Linux")
    text += f" and {over(wine[key])} under Wine." if key in wine else "."
    return text


RTT_LABELS = [
    ("reference ping-pong", "reference ping-pong"),
    ("reference threaded", "reference threaded, sends every 1 ms"),
    ("reference paced", "reference library pacing, all probes"),
    ("reference paced after 1 ms", "reference library pacing, probes after a 1 ms gap"),
    ("reference paced after pause", "reference library pacing, probes after the round pause"),
]


def block_rtt(res):
    r = parse_rtt(read(res, "rtt-loopback.txt"))
    md = lambda v: "—" if v is None else f"{v:.1f}"  # noqa: E731
    rows = [("library `mean_ms`", f"{r['library mean_ms'][0]:.1f}", "—")]
    for key, label in RTT_LABELS:
        for stamp, what in (("kernel stamp", "kernel stamp"), ("after wait",
                                                               "stamp after the wait")):
            if f"{key}, {stamp}" in r:
                value = r[f"{key}, {stamp}"]
                rows.append((f"{label}: {what}", f"{value[0]:.1f}", md(value[1])))
    if "sockperf mean" in r:
        rows.append(("sockperf ping-pong (RTT)", f"{r['sockperf mean']:.1f}",
                     md(r.get("sockperf median"))))
    d = rtt_figures(r)
    pair = lambda v: f"{v[0]:.1f} / {v[1]:.1f}"  # noqa: E731
    derived = [
        ("library − ping-pong kernel stamp (mean)", signed(d["bias_pp"])),
        ("library − threaded kernel stamp (mean): the bias", signed(d["bias_th"])),
        ("library − threaded stamp after the wait (mean)", signed(d["lib_vs_woken"])),
    ]
    if "bias_pc" in d:
        derived += [
            ("library − library-pacing kernel stamp (mean)", signed(d["bias_pc"])),
            ("library − library-pacing stamp after the wait (mean)",
             signed(d["lib_vs_paced_woken"])),
        ]
    derived += [
        ("wake-up, threaded: after the wait − kernel stamp, mean / median",
         pair((d["wake_th_mean"], d["wake_th_median"]))),
        ("wake-up, ping-pong: after the wait − kernel stamp, mean / median",
         pair((d["wake_pp_mean"], d["wake_pp_median"]))),
    ]
    if "bias_pc" in d:
        derived += [
            ("wake-up, library pacing: after the wait − kernel stamp, mean / median",
             pair((d["wake_pc_mean"], d["wake_pc_median"]))),
            ("wake-up, library pacing after a 1 ms gap, mean / median", pair(d["wake_pc_1 ms"])),
            ("wake-up, library pacing after the round pause, mean / median",
             pair(d["wake_pc_pause"])),
            ("after the round pause − after a 1 ms gap, kernel stamp (mean)",
             signed(d["pause_extra_kernel"])),
            ("after the round pause − after a 1 ms gap, stamp after the wait (mean)",
             signed(d["pause_extra_woken"])),
        ]
    return (table(["measurement", "mean", "median"], rows) + "\n\n"
            + table(["difference", "µs"], derived))


def link_label(host):
    rtt, jitter, _ = LINKS[host]
    return f"{rtt:g} ± {2 * jitter:g} ms" if jitter else f"{rtt:g} ms"


def block_impaired(res):
    rows, _, info = parse_impaired(read(res, "impaired.txt"))
    out = []
    for r in rows:
        loss = "0" if r["cfg_loss"] == 0 else f"{r['cfg_loss']:g} %"
        measured = "0" if r["cfg_loss"] == 0 and r["loss"] == 0 else (
            f"{r['loss']:.1f} % (2 σ = {r['two_sd']:.1f})")
        out.append((r["host"], link_label(r["host"]), loss, f"{r['library']:.3f}",
                    f"{r['ping']:.3f}", f"{r['diff']:+.3f}".replace("-", "−"),
                    f"{r['worst']:.3f}", measured, r["inside"]))
    text = table(["link", "configured round trip", "loss", "library mean ms", "ping mean ms",
                  "library − ping", "worst run", "loss measured (mean of runs)",
                  "runs within 2 σ"], out)
    if info["order"] and info["same"]:
        order = ", ".join(h.rsplit(".", 1)[1] for h in info["order"])
        text += (f"\n\nRanking: identical to the ground truth ({order}) in {info['same'][0]} "
                 f"of {info['same'][1]} runs.")
    return text


def block_impaired_rtt(res):
    _, rtt, _ = parse_impaired(read(res, "impaired.txt"))
    rows, ping = [], {r["host"]: r["ping"] for r in parse_impaired(read(res, "impaired.txt"))[0]}
    for host, r in rtt.items():
        if not r:
            rows.append((host, link_label(host), "failed", "", "", ""))
            continue
        rows.append((host, link_label(host), f"{r['reference ping-pong, kernel stamp']:.3f}",
                     f"{r['reference threaded, kernel stamp']:.3f}",
                     f"{r['library mean_ms']:.3f}", f"{ping.get(host, math.nan):.3f}"))
    if not rows:
        raise Missing("bench_rtt through the links in impaired.txt")
    return table(["link", "configured round trip", "kernel stamp, one probe in flight ms",
                  "kernel stamp, probes 1 ms apart ms", "library (same run) ms",
                  "ping (table above) ms"], rows)


def block_cpu(res):
    c = parse_cpu(read(res, "cpu.txt"))
    rows = [("library", "library (median)"), ("bare sleeps and sends", "bare sleeps+sends"),
            ("bare + minimal receive loop", "bare + 10 ms receiving")]
    lib = c["library (median)"]
    bare = c["bare sleeps+sends"]
    recv = c["bare + 10 ms receiving"]
    text = table(["", "CPU s per wall s, whole call", "during the linger"],
                 [(label, f"{c[k][0]:.4f}", f"{c[k][1]:.4f}") for label, k in rows])
    text += "\n\n" + table(["ratio", "whole call", "during the linger"], [
        ("library ÷ bare sleeps and sends", f"{lib[0] / bare[0]:.2f}", f"{lib[1] / bare[1]:.2f}"),
        ("library ÷ bare + minimal receive loop", f"{lib[0] / recv[0]:.2f}",
         f"{lib[1] / recv[1]:.2f}"),
    ])
    return text


def block_scale(res):
    rows = parse_scale(read(res, "scale.tsv"))
    out = []
    for r in rows:
        build = r["build"] + r["free"] + r["report"]
        us = 1e-6  # the file's resolution
        out.append((num(int(r["targets"])), seconds(r["prepare"], us),
                    f"{r['exchange']:.3f} s ({r['nominal']:.3f} s)",
                    seconds(r["statistics"], us), seconds(r["rank"], us), seconds(build, us),
                    percent(r["outside_share"]), num(int(r["peak_bytes"])),
                    f"{r['peak_ratio']:.3f}", f"{r['maxrss_kb'] / 1024:.1f} MiB"))
    text = table(["targets", "prepare", "exchange (nominal)", "statistics", "rank",
                  "build + free + report", "outside share", "peak bytes", "peak ÷ base",
                  "max RSS"], out)
    s = scale_figures(rows)
    text += "\n\n" + table([f"at {num(s['targets'])} targets", ""], [
        ("outside the exchange", f"{seconds(s['outside'])} of {seconds(s['call'])}, "
                                 f"{percent(s['share'])}"),
        ("outside share without `compute_statistics`", percent(s["share_without_statistics"])),
        ("exchange over nominal", percent(s["over_nominal"])),
    ])
    return text


def parse_sleep(text):
    """bench_sleep: {(way, asked ms): mean ms} and the way sleep_ms chose."""
    means = {}
    method = "?"
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) == 3 and parts[0] != "way":
            means[(parts[0], int(parts[1]))] = float(parts[2])
        elif line.startswith("sleep_ms pauses with:"):
            method = line.split(":", 1)[1].strip()
    return means, method


def block_sleep(res):
    linux, linux_method = parse_sleep(read(res, "sleep-linux.txt"))
    wine, wine_method = parse_sleep(read(res, "sleep-wine.txt"))
    rows = []
    for way, label in (("sleep_ms", "`sleep_ms`, as the senders pause"),
                       ("timer", "high-resolution waitable timer alone"),
                       ("Sleep", "`Sleep` alone")):
        for asked in (1, 5):
            l = linux.get((way, asked))
            w = wine.get((way, asked))
            if l is None and w is None:
                continue
            rows.append((label, f"{asked} ms", "—" if l is None else f"{l:.4f} ms",
                         "—" if w is None else f"{w:.4f} ms"))
    text = table(["pause", "asked", "Linux mean", "Wine mean"], rows)
    text += (f"\n\n`sleep_ms` paused with {linux_method} on Linux and with {wine_method} "
             "under Wine.")
    return text


def block_micro(res):
    m = parse_micro(read(res, "micro.txt"))
    names = ["compute_statistics", "rank_targets", "prepare_targets", "prepare_targets_dotted"]
    sizes = sorted({k for n in names for k in m.get(n, {}) if isinstance(k, int)})
    rows = [(num(n), *(seconds(m[b][n]) if n in m.get(b, {}) else "—" for b in names))
            for n in sizes]
    fit = lambda b: "—" if "fit" not in m.get(b, {}) else (  # noqa: E731
        f"{m[b]['fit'][0]:g} {m[b]['fit'][1].replace('^2', '²').replace('NlgN', 'N log N')} ns")
    rows.append(("fit", *(fit(b) for b in names)))
    return table(["targets"] + names, rows)


def block_summary(res):
    rows = []
    linux = parse_runtime(read(res, "runtime-linux.txt"))
    for key, goal in RUNTIME_GOALS:
        ratio = linux[key]["ratio"]
        rows.append((1, f"run ÷ nominal ≤ {goal:g} at {shape(key)} (Linux)", f"{ratio:.4f}",
                     yes(ratio <= goal)))
    try:
        wine = parse_runtime(read(res, "runtime-wine.txt"))
        rows.append((1, "(Wine, no goal)", " / ".join(f"{v['ratio']:.4f}" for v in wine.values()),
                     "— platform, see 1"))
    except Missing:
        pass

    d = rtt_figures(parse_rtt(read(res, "rtt-loopback.txt")))
    met = yes(d["bias_th"] <= WAKEUP_US)
    if d["bias_th"] > WAKEUP_US:
        met += ", see 2"
    rows.append((2, f"library bias over kernel-stamped reference ≤ wake-up cost "
                    f"(~{WAKEUP_US:g} µs median)",
                 f"{signed(d['bias_th'])} µs on the mean against the threaded reference's kernel "
                 f"stamp; that pattern's wake-up {d['wake_th_median']:.1f} µs median, "
                 f"{d['wake_th_mean']:.1f} µs mean"
                 + (f"; {signed(d['lib_vs_paced_woken'])} µs against the after-wait stamp of the "
                    "library's own pacing" if "bias_pc" in d else ""), met))

    try:
        links, _, info = parse_impaired(read(res, "impaired.txt"))
        inside = [r for r in links if abs(r["diff"]) <= IMPAIRED_RTT_MS]
        outside = [r for r in links if abs(r["diff"]) > IMPAIRED_RTT_MS]
        text = f"{len(inside)} of {len(links)} links"
        if outside:
            text += "; " + ", ".join(f"{r['diff']:+.3f} ms (link {r['host'].rsplit('.', 1)[1]})"
                                     for r in outside)
        rows.append((3, f"mean RTT within {IMPAIRED_RTT_MS:g} ms of the peer tool on every link",
                     text, "yes" if not outside else "no, see 3"))
        lossy = [r for r in links if r["cfg_loss"] > 0]
        ins = sum(int(r["inside"].split("/")[0]) for r in lossy)
        total = sum(int(r["inside"].split("/")[1]) for r in lossy)
        rows.append((3, "loss within the binomial spread",
                     f"{ins} of {total} runs inside 2 σ on the lossy link", yes(ins == total)))
        same, runs = info["same"]
        rows.append((3, "ranking identical to the ground truth on every run",
                     f"{same} of {runs}", yes(same == runs)))
    except Missing:
        pass

    c = parse_cpu(read(res, "cpu.txt"))
    lib, bare, recv = (c["library (median)"], c["bare sleeps+sends"],
                       c["bare + 10 ms receiving"])
    r_bare, r_recv = lib[0] / bare[0], lib[0] / recv[0]
    if r_bare <= CPU_RATIO:
        met = "yes"
    elif r_recv <= CPU_RATIO:
        met = "no against sleeps and sends alone; yes with the receive loop, see 4"
    else:
        met = "no, see 4"
    rows.append((4, f"CPU ≤ {CPU_RATIO:g} × bare sleeps and sends",
                 f"{r_bare:.2f} × bare; {r_recv:.2f} × bare with a minimal receive loop", met))
    rows.append((4, f"near zero during the linger (< {LINGER_CPU * 100:g} % of one core)",
                 f"{lib[1]:.4f} CPU s/s (bare receive loop: {recv[1]:.4f})",
                 yes(lib[1] < LINGER_CPU)))

    s = scale_figures(parse_scale(read(res, "scale.tsv")))
    rows.append((5, f"everything outside sending and linger < {OUTSIDE_SHARE * 100:g} % of the "
                    f"call at {num(s['targets'])} targets",
                 f"{percent(s['share'])} ({seconds(s['outside'])} of {seconds(s['call'])})",
                 "yes" if s["share"] < OUTSIDE_SHARE else "no — the design's linear walks, see 5"))
    rows.append((5, f"peak memory ≤ {PEAK_RATIO:g} × capture array + address table + records",
                 f"{s['peak_ratio']:.3f} × ({s['peak_bytes'] / 1e6:.2f} MB at "
                 f"{num(s['targets'])})", yes(s["peak_ratio"] <= PEAK_RATIO)))
    try:
        loaded, idle, _ = stamps_figures(res)
        over = [(w, l, d) for w, l, d in loaded if d > STAMPS_LOADED_MS]
        worst = max(d for _, _, d in loaded)
        text = f"{len(loaded) - len(over)} of {len(loaded)} wire loads; highest {signed(worst, 3)} ms"
        if over:
            text += " (" + ", ".join(f"{STAMPS_WIRES.get(w, w)} {l} {signed(d, 3)}"
                                     for w, l, d in over) + ")"
        rows.append((11, f"kernel stamps: loaded mean ≤ idle mean + {STAMPS_LOADED_MS:g} ms on "
                         "every wire", text, "yes" if not over else "no, see 11"))
        far = [(w, d) for w, d in idle if abs(d) > STAMPS_PING_MS]
        text = f"{len(idle) - len(far)} of {len(idle)} wires"
        if far:
            text += " (" + ", ".join(f"{STAMPS_WIRES.get(w, w)} {signed(d, 3)}" for w, d in far) + ")"
        rows.append((11, f"kernel stamps: idle mean within {STAMPS_PING_MS:g} ms of ping's",
                     text, "yes" if not far else "no, see 11"))
    except Missing:
        pass
    try:
        # The goals are at the largest list measured, over every number of rounds it was.
        figures = entry_figures(res)
        most = max(f["targets"] for f in figures)
        largest = [f for f in figures if f["targets"] == most]
        own = max(largest, key=lambda f: f["own_share"])
        peak = max(largest, key=lambda f: f["peak_ratio"])
        rows.append((13, f"the measurement entry's own time ≤ {(ENTRY_RATIO - 1) * 100:g} % of "
                         f"the raw runs' at {num(most)} targets",
                     f"{percent(own['own_share'])} ({seconds(own['own_s'])} at "
                     f"{rounds_text(own['rounds'])}; whole calls {own['time_ratio']:.4f} ×)",
                     yes(own["own_share"] <= ENTRY_RATIO - 1)))
        rows.append((13, f"its peak memory ≤ {ENTRY_RATIO:g} × the raw runs' at "
                         f"{num(most)} targets",
                     " / ".join(f"{f['peak_ratio']:.4f} × at {rounds_text(f['rounds'])}"
                                for f in largest),
                     "yes" if peak["peak_ratio"] <= ENTRY_RATIO else "no, see 13"))
    except Missing:
        pass
    return table(["#", "Goal", "Measured", "Met"], rows)


STAMPS_WIRES = {"loopback": "loopback (in a namespace)", "2ms": "2 ms", "10ms": "10 ms",
                "20ms": "20 ms"}
STAMPS_COLUMNS = ["ping_ms", "sockperf_ms", "sorvane_user_ms", "sorvane_kernel_receive_ms",
                  "sorvane_kernel_ms"]


def block_stamps(res):
    order, means, _ = parse_stamps(read(res, "stamps.txt"))
    rows = []
    for wire, load in order:
        m, idle = means[(wire, load)], means[(wire, "idle")]
        cells = [f"{m[c]:.3f}" for c in STAMPS_COLUMNS]
        if load != "idle":
            cells += [signed(m[c] - idle[c], 3) for c in STAMPS_COLUMNS[2:]]
        else:
            cells += ["", "", ""]
        rows.append([STAMPS_WIRES.get(wire, wire), load] + cells)
    return table(["wire", "load", "ping", "sockperf", "user", "kernel receive",
                  "kernel receive + send", "user − idle", "kernel receive − idle",
                  "kernel receive + send − idle"], rows)


def stamps_figures(res):
    order, means, loads = parse_stamps(read(res, "stamps.txt"))
    loaded = [(w, l, means[(w, l)]["sorvane_kernel_ms"] - means[(w, "idle")]["sorvane_kernel_ms"])
              for w, l in order if l != "idle"]
    idle = [(w, means[(w, "idle")]["sorvane_kernel_ms"] - means[(w, "idle")]["ping_ms"])
            for w, l in order if l == "idle"]
    return loaded, idle, loads


BLOCKS = {
    "machine": block_machine,
    "load": block_load,
    "summary": block_summary,
    "runtime": block_runtime,
    "rtt": block_rtt,
    "impaired": block_impaired,
    "impaired-rtt": block_impaired_rtt,
    "cpu": block_cpu,
    "scale": block_scale,
    "micro": block_micro,
    "sleep": block_sleep,
    "entry": block_entry,
    "stamps": block_stamps,
}


def main(argv):
    results = argv[1] if len(argv) > 1 else os.path.join(HERE, "results")
    doc = argv[2] if len(argv) > 2 else os.path.join(HERE, "..", "BENCHMARKS.md")
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    status = 0
    for name, build in BLOCKS.items():
        pattern = re.compile(rf"(<!-- {re.escape(name)}:begin -->\n)(.*?)(<!-- {re.escape(name)}:end -->)",
                             re.S)
        if not pattern.search(text):
            print(f"report: no <!-- {name}:begin --> … end markers in {doc}", file=sys.stderr)
            status = 1
            continue
        try:
            body = build(results)
        except Missing as missing:
            print(f"report: {name}: {missing} is missing, block left as it was", file=sys.stderr)
            continue
        except (KeyError, IndexError, ValueError, ZeroDivisionError) as error:
            print(f"report: {name}: cannot read the figures ({error!r})", file=sys.stderr)
            status = 1
            continue
        text = pattern.sub(lambda m: m.group(1) + body + "\n" + m.group(3), text, count=1)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
