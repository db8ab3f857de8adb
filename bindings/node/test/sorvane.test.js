'use strict';
// Tests of the Node.js binding against the real library and sorvane-echo on
// loopback. Run with SORVANE_LIBRARY naming the built libsorvane.so and
// SORVANE_ECHO the built sorvane-echo: node --test bindings/node/test/
//
// What the library decides (statuses, runs, ranks, figures of lists of
// endpoints) is checked for every implementation by the conformance table,
// tests/data/measure_conformance.json; these tests cover the binding itself:
// its records, what it refuses before the call, the copy of what the library
// reports (bit for bit), outcomes, cancellation, loading, serialised runs.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const koffi = require('koffi');

const sorvane = require('..');

const ECHO_HOST = '127.0.0.2';
const CLOSED_HOST = '127.0.0.3';
const HEADER = path.join(__dirname, '..', '..', '..', 'include', 'sorvane.h');

// sorvane-echo on ECHO_HOST with one listener per entry of `listeners`
// (port 0 each); resolves to the ports they bound.
async function startEcho(listeners = ['']) {
  const args = listeners.flatMap((settings) => ['--listen', `${ECHO_HOST}:0${settings}`]);
  const child = spawn(process.env.SORVANE_ECHO, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let seen = '';
  const ports = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const found = [...seen.matchAll(/listening on [0-9.]+:([0-9]+)/g)].map((m) => Number(m[1]));
      if (found.length === listeners.length) resolve(found);
    });
    child.on('exit', (code) => reject(new Error(`sorvane-echo exited (${code}): ${seen}`)));
  });
  return { child, ports, port: ports[0] };
}

// A port on CLOSED_HOST with nothing behind it: bound, read back, released.
async function closedPort() {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, CLOSED_HOST);
  await once(socket, 'listening');
  const { port } = socket.address();
  socket.close();
  return port;
}

// A datagram counter on ECHO_HOST that echoes.
async function countingEcho() {
  const socket = dgram.createSocket('udp4');
  const echo = { socket, received: 0 };
  socket.on('message', (msg, from) => {
    echo.received += 1;
    socket.send(msg, from.port, from.address);
  });
  socket.bind(0, ECHO_HOST);
  await once(socket, 'listening');
  echo.port = socket.address().port;
  return echo;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The real library with its calls counted and what it wrote kept.
function countingLibrary() {
  const lib = new sorvane.Library();
  lib.counts = { calls: 0, active: 0, overlapped: false };
  const real = lib.measure;
  lib.measure = (endpoints, count, options, result, done) => {
    lib.counts.calls += 1;
    lib.counts.active += 1;
    if (lib.counts.active > 1) lib.counts.overlapped = true;
    real(endpoints, count, options, result, (err, status) => {
      lib.counts.active -= 1;
      const { Measurement, Report } = sorvane.records;
      lib.raw = koffi.decode(result, Measurement);
      lib.rawReports = lib.raw.report_count ? koffi.decode(lib.raw.reports, Report, lib.raw.report_count) : [];
      done(err, status);
    });
  };
  return lib;
}

// Every offset and size sorvane.h asserts for the measurement entry's
// records on a 64-bit platform.
function headerLayout() {
  const text = fs.readFileSync(HEADER, 'utf8');
  const common = text.slice(text.indexOf("/* The measurement entry's pointer-free records"));
  let lp64 = common.slice(common.indexOf('#elif defined(_WIN64)'));
  lp64 = lp64.slice(0, lp64.indexOf('#endif'));
  const block = common.slice(0, common.indexOf('#if defined(_WIN32)')) + lp64;
  const layout = new Map();
  for (const m of block.matchAll(/offsetof\((\w+), (\w+)\) == (\d+)/g)) layout.set(`${m[1]}.${m[2]}`, Number(m[3]));
  for (const m of block.matchAll(/sizeof\((\w+)\) == (\d+)/g)) layout.set(m[1], Number(m[2]));
  return layout;
}

describe('records', () => {
  it('match every offset the header asserts', { skip: koffi.sizeof('void *') !== 8 && '64-bit block' }, () => {
    const r = sorvane.records;
    const records = { sorvane_endpoint: r.Endpoint, sorvane_figures: r.Figures, sorvane_target_report: r.Report,
                      sorvane_measurement: r.Measurement, sorvane_measure_options: r.Options, options: r.Options };
    const layout = headerLayout();
    assert.ok(layout.size > 25);
    for (const [key, value] of layout) {
      const [record, field] = key.split('.');
      const got = field ? koffi.offsetof(records[record], field) : koffi.sizeof(records[record]);
      assert.equal(got, value, key);
    }
  });
});

describe('marshalling', () => {
  const refused = [
    ['host not text', [[1234, 7]], {}, TypeError],
    ['host with a NUL', [['127.0.0.1\0x', 7]], {}, RangeError],
    ['port 65536', [[ECHO_HOST, 65536]], {}, RangeError],
    ['port negative', [[ECHO_HOST, -1]], {}, RangeError],
    ['port as text', [[ECHO_HOST, '7']], {}, TypeError],
    ['port 7.5', [[ECHO_HOST, 7.5]], {}, RangeError],
    ['id as text', [[ECHO_HOST, 7, '3']], {}, TypeError],
    ['id negative', [[ECHO_HOST, 7, -1]], {}, RangeError],
    ['id above 32 bits', [[ECHO_HOST, 7, 2 ** 32]], {}, RangeError],
    ['id repeated', [[ECHO_HOST, 7, 3], [CLOSED_HOST, 7, 3]], {}, RangeError],
    ['implicit id repeated', [[ECHO_HOST, 7], [CLOSED_HOST, 7, 0]], {}, RangeError],
    ['not a target', ['127.0.0.1:7'], {}, TypeError],
    ['targets not a list', 42, {}, TypeError],
    ['rounds not an integer', [[ECHO_HOST, 7]], { rounds: 1.5 }, TypeError],
    ['rounds as text', [[ECHO_HOST, 7]], { rounds: '10' }, TypeError],
    ['an unknown option', [[ECHO_HOST, 7]], { round: 3 }, TypeError],
    ['library neither path nor Library', [[ECHO_HOST, 7]], { library: 42 }, TypeError],
    ['signal not an AbortSignal', [[ECHO_HOST, 7]], { signal: {} }, TypeError],
    ['onProgress not a function', [[ECHO_HOST, 7]], { onProgress: 3 }, TypeError],
    ['family 5', [[ECHO_HOST, 7]], { family: 5 }, RangeError],
    ['family as text', [[ECHO_HOST, 7]], { family: 'ipv6' }, RangeError],
  ];

  it('refuses what cannot be handed to C before the call', async () => {
    const lib = countingLibrary();
    for (const [name, targets, options, errorType] of refused) {
      const given = 'library' in options ? options : { ...options, library: lib };
      await assert.rejects(sorvane.run(targets, given), errorType, name);
    }
    assert.equal(lib.counts.calls, 0);
  });

  it('turns rounds the library refuses into a RangeError', async () => {
    const lib = countingLibrary();
    for (const rounds of [-1, sorvane.MAX_ROUNDS + 1]) {
      await assert.rejects(sorvane.run([[ECHO_HOST, 7]], { rounds, library: lib }), /refused the arguments/);
    }
    assert.equal(lib.counts.calls, 2);
  });

  it('takes options as an object, null or nothing', async () => {
    for (const options of ['rounds', 3, [], true]) {
      await assert.rejects(sorvane.run([], options), TypeError, String(options));
    }
    for (const options of [undefined, null, {}]) {
      const run = await sorvane.run([], options);
      assert.deepEqual([run.status_name, run.runs], ['PROBE_ERR_NO_TARGETS', 0]);
    }
  });

  it('hands the library what it judges itself', async () => {
    const hosts = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-hosts-')), 'hosts');
    fs.writeFileSync(hosts, '');
    const name = ['a'.repeat(63), 'b'.repeat(63), 'c'.repeat(63), 'd'.repeat(61)].join('.');
    const run = await sorvane.run([['', 7, 1], [ECHO_HOST, 0, 2], [`${name}x`, 7, 3], [name, 7, 4],
      [Buffer.from('224.0.0.1'), 65535, 2 ** 32 - 1]], { hostsFile: hosts });
    assert.equal(run.status_name, 'PROBE_ERR_NO_TARGETS');
    assert.deepEqual(run.targets.map((t) => [t.id, t.status_name]), [[1, 'PROBE_ERR_BAD_HOST'],
      [2, 'PROBE_ERR_BAD_HOST'], [3, 'PROBE_ERR_BAD_HOST'], [4, 'PROBE_ERR_UNRESOLVED'],
      [2 ** 32 - 1, 'PROBE_ERR_NOT_UNICAST']]);
    assert.equal(run.targets[4].host, '224.0.0.1');
    fs.rmSync(path.dirname(hosts), { recursive: true });
  });
});

describe('a measured list', () => {
  const ROUNDS = 2;
  let echo;
  let closed;
  let hosts;
  let lib;
  let run;
  const progress = [];

  before(async () => {
    echo = await startEcho(['', '']);
    closed = await closedPort();
    hosts = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-hosts-')), 'hosts');
    fs.writeFileSync(hosts, `${ECHO_HOST} an-echo-with-a-name-longer-than-fifteen-bytes.example.test\n`);
    lib = countingLibrary();
    run = await sorvane.run([
      { host: CLOSED_HOST, port: closed, id: 10 },
      { host: 'no-such-name.example.test', port: 7, id: 11 },
      { host: 'an-echo-with-a-name-longer-than-fifteen-bytes.example.test', port: echo.ports[0], id: 12 },
      { host: ECHO_HOST, port: echo.ports[0], id: 13 }, // the same address and port
      { host: ECHO_HOST, port: echo.ports[1], id: 14 }, // the same address, another port
    ], { rounds: ROUNDS, library: lib, hostsFile: hosts, onProgress: (p) => progress.push(p) });
  });

  after(() => {
    echo.child.kill();
    fs.rmSync(path.dirname(hosts), { recursive: true });
  });

  const byId = (id) => run.results.find((r) => r.target.id === id);

  it('reports statuses, runs and order', () => {
    assert.deepEqual([run.status_name, run.runs, run.answered], ['PROBE_OK', 2, 2]);
    assert.deepEqual(run.targets.map((t) => [t.id, t.status_name, t.run, t.duplicate_of]), [
      [10, 'PROBE_ERR_NO_REPLY', 1, null], [11, 'PROBE_ERR_UNRESOLVED', 0, null], [12, 'PROBE_OK', 1, null],
      [13, 'PROBE_ERR_DUPLICATE', 0, 12], [14, 'PROBE_OK', 2, null]]);
    assert.deepEqual(run.results.map((r) => r.target.rank), [1, 2, 3, 4, 5]);
    assert.deepEqual(new Set(run.results.slice(0, 2).map((r) => r.target.id)), new Set([12, 14]));
    assert.equal(byId(12).target.address, ECHO_HOST);
    assert.equal(byId(12).target.family, 4);
    assert.equal(byId(11).target.address, null);
    assert.equal(byId(11).target.family, null);
    assert.ok(Object.isFrozen(run) && Object.isFrozen(run.results[0]) && Object.isFrozen(run.results[0].outcomes));
  });

  it('copies the library figures bit for bit', () => {
    assert.equal(lib.rawReports.length, run.results.length);
    lib.rawReports.forEach((report, i) => {
      const r = run.results[i];
      assert.equal(r.target.id, report.id);
      for (const name of ['mean_ms', 'rms_ms', 'stddev_ms', 'loss_percent', 'score']) {
        assert.ok(Object.is(r[name], report.figures[name]), `${report.id} ${name}`);
      }
      assert.equal(r.replies, report.figures.replies);
      if (r.figures !== null && r.figures.median_ms !== null) {
        assert.ok(Object.is(r.figures.median_ms, report.figures.median_ms));
        assert.ok(Object.is(r.figures.p99_ms, report.figures.p99_ms));
      }
    });
    assert.ok(Object.is(run.score, lib.raw.figures.score));
    assert.equal(run.expected_replies, ROUNDS * 5);
  });

  it('gives outcomes and the distribution, null where not measured', () => {
    const silent = byId(10);
    assert.deepEqual([silent.replies, silent.figures.lost, silent.figures.median_ms], [0, ROUNDS * 5, null]);
    assert.deepEqual(silent.outcomes.map((o) => o.copy), Array(ROUNDS * 5).fill(-1));
    for (const id of [11, 13]) assert.deepEqual([byId(id).figures, byId(id).outcomes], [null, []]);
    for (const id of [12, 14]) {
      const answered = byId(id);
      assert.deepEqual([...new Set(answered.outcomes.map((o) => o.sequence))], [...Array(ROUNDS * 5).keys()]);
      const credited = answered.outcomes.filter((o) => o.copy >= 0);
      assert.equal(credited.length, answered.replies);
      const mean = credited.reduce((sum, o) => sum + o.rtt_us, 0) / 1000 / credited.length;
      assert.ok(Math.abs(mean - answered.mean_ms) < 1e-9);
      const f = answered.figures;
      assert.ok(f.min_ms <= f.median_ms && f.median_ms <= f.p90_ms && f.p90_ms <= f.max_ms);
    }
  });

  it('reports progress after the look-ups and each run', () => {
    assert.deepEqual(progress.map((p) => [p.runs_done, p.runs, p.targets_done, p.targets]),
                     [[0, 2, 0, 3], [1, 2, 2, 3], [2, 2, 3, 3]]);
    assert.ok(progress[0].expected_seconds > 3);
  });
});

describe('stopping a measurement', () => {
  it('an aborted signal ends the run within a second; the next starts at once', async () => {
    const echo = await countingEcho();
    try {
      const controller = new AbortController();
      const running = sorvane.run([[ECHO_HOST, echo.port]], { rounds: 200, signal: controller.signal });
      await sleep(500);
      const asked = process.hrtime.bigint();
      controller.abort();
      await assert.rejects(running, { name: 'AbortError' });
      const tookMs = Number(process.hrtime.bigint() - asked) / 1e6;
      assert.ok(tookMs < 1000, `the run ended ${tookMs.toFixed(0)} ms after the abort`);
      const started = process.hrtime.bigint();
      const next = await sorvane.run([[ECHO_HOST, echo.port]]);
      const nextMs = Number(process.hrtime.bigint() - started) / 1e6;
      assert.deepEqual([next.status_name, next.results[0].replies], ['PROBE_OK', 5]);
      assert.ok(nextMs < 2500, `the next run took ${nextMs.toFixed(0)} ms`);
      await sleep(200);
      assert.ok(echo.received < 200 * 5, `${echo.received} probes: the aborted run did not stop`);
    } finally {
      echo.socket.close();
    }
  });

  it('a signal aborted before the call sends nothing', async () => {
    const echo = await countingEcho();
    try {
      await assert.rejects(sorvane.run([[ECHO_HOST, echo.port]], { signal: AbortSignal.abort() }), { name: 'AbortError' });
      await sleep(200);
      assert.equal(echo.received, 0);
    } finally {
      echo.socket.close();
    }
  });

  it('an error thrown by onProgress rejects the run and stops it before sending', async () => {
    const echo = await countingEcho();
    try {
      const stop = new Error('stop');
      await assert.rejects(sorvane.run([[ECHO_HOST, echo.port]], { rounds: 50, onProgress: () => { throw stop; } }),
                           (err) => err === stop);
      await sleep(200);
      assert.equal(echo.received, 0);
    } finally {
      echo.socket.close();
    }
  });
});

describe('one run at a time', () => {
  it('serialises runs started together; each gets a complete result', async () => {
    const echo = await startEcho();
    try {
      const lib = countingLibrary();
      const runs = await Promise.all([1, 2].map((id) => sorvane.run([[ECHO_HOST, echo.port, id]], {
        library: lib,
      })));
      assert.equal(lib.counts.overlapped, false);
      runs.forEach((run, i) => {
        assert.equal(run.status_name, 'PROBE_OK');
        assert.deepEqual(run.results.map((r) => [r.target.id, r.replies]), [[i + 1, 5]]);
      });
    } finally {
      echo.child.kill();
    }
  });

  it('a failed run does not stop the next one', async () => {
    const lib = countingLibrary();
    lib.measure = (endpoints, count, options, result, done) => done(new Error('the call failed'));
    const failing = sorvane.run([[ECHO_HOST, 7]], { library: lib });
    const next = sorvane.run([], {});
    await assert.rejects(failing, /the call failed/);
    assert.equal((await next).status, sorvane.PROBE_ERR_NO_TARGETS);
  });
});

describe('a missing library', () => {
  it('names SORVANE_LIBRARY and the file needed', async () => {
    await assert.rejects(sorvane.run([], { library: '/nonexistent/libsorvane.so' }),
                         /needs a 64-bit libsorvane\.so\.0.*SORVANE_LIBRARY/s);
  });
});

describe('loading the library', () => {
  it('refuses a library of another system or pointer size and names the file needed', () => {
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    // Headers only: an i386 and an x86-64 PE image, a 32-bit ELF object.
    const pe = (machine) => {
      const b = Buffer.alloc(320);
      b.write('MZ', 0, 'latin1');
      b.writeUInt32LE(64, 0x3c);
      b.write('PE\0\0', 64, 'latin1');
      b.writeUInt16LE(machine, 68);
      return b;
    };
    const elf32 = Buffer.concat([Buffer.from([0x7f, 0x45, 0x4c, 0x46, 1]), Buffer.alloc(315)]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-arch-'));
    try {
      for (const [name, header, what] of [['sorvane.dll', pe(0x14c), '32-bit Windows DLL'],
        ['sorvane64.dll', pe(0x8664), '64-bit Windows DLL'], ['libsorvane.so.0', elf32, '32-bit ELF library']]) {
        const file = path.join(dir, name);
        fs.writeFileSync(file, header);
        assert.throws(() => new sorvane.Library(file), (err) => {
          assert.match(err.message, new RegExp(`${file.replace(/[.]/g, '\\.')} is a ${what}`));
          assert.match(err.message, /needs a 64-bit libsorvane\.so\.0/);
          return true;
        });
      }
    } finally {
      fs.rmSync(dir, { recursive: true });
    }
  });
});
