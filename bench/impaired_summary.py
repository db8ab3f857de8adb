"""Summary of bench/impaired.sh: the library against the configured links and
against ping, loss against its binomial spread, ranking against the order
the configured impairments imply under the score."""
import math
import sys
from collections import defaultdict

# host: (round trip ms, one-way jitter half-width ms, loss %), as set in
# netns_links.sh. Delays are per direction, so the round trip is twice.
LINKS = {
    "10.78.0.11": (2.0, 0.0, 0.0),
    "10.78.0.12": (10.0, 0.0, 0.0),
    "10.78.0.13": (10.0, 2.5, 0.0),
    "10.78.0.14": (3.0, 0.0, 10.0),
    "10.78.0.15": (20.0, 0.0, 0.0),
}


def score(mean, variance, loss):
    return mean + (2.0 * variance / mean if variance else 0.0) + 1.5 * loss * loss


def truth_order():
    def configured(host):
        rtt, jitter, loss = LINKS[host]
        # Uniform +-jitter on each of the two directions.
        variance = 2.0 * (2.0 * jitter) ** 2 / 12.0
        return score(rtt, variance, loss)
    return sorted(LINKS, key=configured), {h: configured(h) for h in LINKS}


def main(library_path, ping_path, rounds):
    probes = 5 * rounds
    runs = defaultdict(list)
    lib = defaultdict(list)
    for line in open(library_path):
        f = line.split()
        rec = {f[i]: f[i + 1] for i in range(0, len(f) - 1, 2)}
        runs[int(rec["run"])].append((int(rec["rank"]), rec["host"]))
        lib[rec["host"]].append((int(rec["replies"]), float(rec["mean_ms"]), float(rec["loss"])))
    ping = defaultdict(list)
    for line in open(ping_path):
        f = line.split()
        rec = {f[i]: f[i + 1] for i in range(0, len(f) - 1, 2)}
        if rec.get("avg_ms"):
            ping[rec["host"]].append(float(rec["avg_ms"]))

    order, truth = truth_order()
    print(f"{len(runs)} runs of {rounds} rounds ({probes} probes per target and run)")
    print(f"{'host':<11} {'cfg rtt':>7} {'library':>8} {'ping':>8} {'lib-ping':>8} "
          f"{'max|run diff|':>13} {'cfg loss':>8} {'lib loss':>8} {'2 sd':>6} {'runs in 2sd':>11}")
    for host in LINKS:
        rtt, _, loss = LINKS[host]
        samples = lib[host]
        replies = sum(r for r, _, _ in samples)
        mean = sum(r * m for r, m, _ in samples) / replies if replies else float("nan")
        ping_mean = sum(ping[host]) / len(ping[host]) if ping[host] else float("nan")
        diffs = [abs(m - p) for (_, m, _), p in zip(samples, ping[host])]
        mean_loss = sum(l for _, _, l in samples) / len(samples)
        sd = 100.0 * math.sqrt((loss / 100) * (1 - loss / 100) / probes)
        inside = sum(1 for _, _, l in samples if abs(l - loss) <= 2 * sd + 1)
        print(f"{host:<11} {rtt:7.2f} {mean:8.3f} {ping_mean:8.3f} {mean - ping_mean:8.3f} "
              f"{max(diffs) if diffs else float('nan'):13.3f} {loss:8.1f} {mean_loss:8.2f} "
              f"{2 * sd:6.2f} {inside:>7}/{len(samples)}")
    print("ground truth order:", " ".join(order),
          "(scores " + ", ".join(f"{truth[h]:.2f}" for h in order) + ")")
    same = 0
    for run in sorted(runs):
        got = [h for _, h in sorted(runs[run])]
        ok = got == order
        same += ok
        if not ok:
            print(f"run {run}: ranked", " ".join(got))
    print(f"ranking identical to the ground truth in {same} of {len(runs)} runs")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
