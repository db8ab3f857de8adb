'use strict';
// The Node.js binding's side of measure_conformance.py: one request on
// standard input ({"endpoints": [{"host", "port", "id"}], "rounds",
// "hosts_file", "family"}), the measurement through sorvane.run() on standard output
// in the prober's JSON form. Figures a target's status says were not
// measured are written as null, as the prober writes them.
const sorvane = require(process.argv[2]);

const COUNTS = ['probes', 'unique_replies', 'duplicates', 'lost', 'reordered', 'unique_loss_percent'];
const DISTRIBUTION = ['min_ms', 'median_ms', 'p90_ms', 'p99_ms', 'max_ms', 'jitter_ms', 'ipdv_ms'];
const LIBRARY = ['mean_ms', 'rms_ms', 'stddev_ms', 'loss_percent', 'score'];

function figures(row, measured, distribution) {
  const out = {};
  for (const name of LIBRARY) out[name] = measured ? row[name] : null;
  for (const name of [...COUNTS, ...DISTRIBUTION]) out[name] = distribution ? distribution[name] : null;
  return out;
}

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', async () => {
  const request = JSON.parse(input);
  const run = await sorvane.run(request.endpoints.map((e) => ({ host: e.host, port: e.port, id: e.id })),
                                { rounds: request.rounds, hostsFile: request.hosts_file, family: request.family ?? 0 });
  const out = { status_name: run.status_name, runs: run.runs, answered: run.answered,
                expected_replies: run.runs ? run.expected_replies : null,
                ...figures(run, run.answered > 0, run.figures) };
  out.targets = run.results.map((r) => ({
    id: r.target.id, status_name: r.status_name, rank: r.target.rank, run: r.target.run || null,
    duplicate_of: r.target.duplicate_of, address: r.target.address,
    replies: r.figures ? r.replies : null,
    ...figures(r, r.status === sorvane.PROBE_OK, r.figures),
  }));
  process.stdout.write(JSON.stringify(out));
});
