#!/usr/bin/env python3
"""The Python binding's side of measure_conformance.py: one request on
standard input ({"endpoints": [{"host", "port", "id"}], "rounds",
"hosts_file", "family"}), the measurement through sorvane.run() on standard output in
the prober's JSON form. Figures a target's status says were not measured
are written as null, as the prober writes them."""
import json
import sys

import sorvane

COUNTS = ("probes", "unique_replies", "duplicates", "lost", "reordered", "unique_loss_percent")
DISTRIBUTION = ("min_ms", "median_ms", "p90_ms", "p99_ms", "max_ms", "jitter_ms", "ipdv_ms")
LIBRARY = ("mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score")


def figures(row, measured, distribution):
    out = {name: (getattr(row, name) if measured else None) for name in LIBRARY}
    for name in COUNTS + DISTRIBUTION:
        out[name] = getattr(distribution, name) if distribution is not None else None
    return out


def main():
    request = json.load(sys.stdin)
    run = sorvane.run([sorvane.Endpoint(e["host"], e["port"], e["id"]) for e in request["endpoints"]],
                      rounds=request["rounds"], hosts_file=request["hosts_file"],
                      family=request.get("family"))
    out = {"status_name": run.status_name, "runs": run.runs, "answered": run.answered,
           "expected_replies": run.expected_replies if run.runs else None}
    out.update(figures(run, run.answered > 0, run.figures))
    out["targets"] = []
    for r in run.results:
        t = r.target
        row = {"id": t.id, "status_name": t.status_name, "rank": t.rank, "run": t.run or None,
               "duplicate_of": t.duplicate_of, "address": t.address,
               "replies": r.replies if r.figures is not None else None}
        row.update(figures(r, t.status == sorvane.PROBE_OK, r.figures))
        out["targets"].append(row)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
