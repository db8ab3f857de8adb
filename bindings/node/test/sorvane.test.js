'use strict';
// Tests of the Node.js binding against the real library and sorvane-echo on
// loopback. Run with SORVANE_LIBRARY naming the built libsorvane.so and
// SORVANE_ECHO the built sorvane-echo: node --test bindings/node/test/

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const { once } = require('node:events');

const sorvane = require('..');

const ECHO_HOST = '127.0.0.2';
const CLOSED_HOST = '127.0.0.3';
const UNRESOLVABLE = '255.255.255.255';

// sorvane-echo on ECHO_HOST, port 0; resolves to the port it bound.
async function startEcho() {
  const child = spawn(process.env.SORVANE_ECHO, ['--listen', `${ECHO_HOST}:0`], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let seen = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /listening on [0-9.]+:([0-9]+)/.exec(seen);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`sorvane-echo exited (${code}): ${seen}`)));
  });
  return { child, port };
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

// The real library with its calls and the heap's releases counted.
function countingLibrary() {
  const lib = new sorvane.Library();
  lib.counts = { runs: 0, frees: 0, released: 0, active: 0, overlapped: false };
  const { call, free } = lib;
  const release = lib.heap.release;
  lib.call = (head, rounds, done, onOutcomes) => {
    lib.counts.runs += 1;
    lib.counts.active += 1;
    if (lib.counts.active > 1) lib.counts.overlapped = true;
    call(head, rounds, (err, result) => {
      lib.counts.active -= 1;
      done(err, result);
    }, onOutcomes);
  };
  lib.free = (result) => {
    lib.counts.frees += 1;
    free(result);
  };
  lib.heap.release = (block) => {
    lib.counts.released += 1;
    release(block);
  };
  return lib;
}

describe('a measured run', () => {
  const ROUNDS = 2;
  let echo;
  let run;
  let lib;
  let ticks = 0;

  before(async () => {
    echo = await startEcho();
    const closed = await closedPort();
    lib = countingLibrary();
    // The call blocks for about 1.5 s; the event loop must go on meanwhile.
    const timer = setInterval(() => { ticks += 1; }, 50);
    try {
      run = await sorvane.run([
        { host: CLOSED_HOST, port: closed, id: 10 },
        [UNRESOLVABLE, 7, 11],
        [ECHO_HOST, echo.port, 12],
        ['127.2', echo.port, 13], // the same address and port again
      ], { rounds: ROUNDS, library: lib });
    } finally {
      clearInterval(timer);
    }
  });

  after(() => echo.child.kill());

  it('runs off the event loop', () => {
    assert.ok(ticks >= 10, `only ${ticks} timer ticks during the run`);
  });

  it('gives the run figures', () => {
    assert.equal(run.status, sorvane.PROBE_OK);
    assert.equal(run.status_name, 'PROBE_OK');
    assert.equal(run.expected_replies, ROUNDS * 5);
    assert.ok(run.mean_ms > 0);
    assert.ok(run.rms_ms >= run.mean_ms);
  });

  it('ranks the echo first with every reply', () => {
    const best = run.results[0];
    assert.equal(best.target.id, 12);
    assert.equal(best.status_name, 'PROBE_OK');
    assert.equal(best.target.address, ECHO_HOST);
    assert.equal(best.target.port, echo.port);
    assert.equal(best.replies, ROUNDS * 5);
    assert.equal(best.loss_percent, 0);
  });

  it('says why the other targets have no figures, with their addresses', () => {
    const failed = Object.fromEntries(run.results.slice(1).map((r) => [r.target.id, r]));
    assert.deepEqual(Object.keys(failed).map(Number).sort(), [10, 11, 13]);
    for (const [id, status, address, runNumber, duplicateOf] of [
      [10, 'PROBE_ERR_NO_REPLY', CLOSED_HOST, 1, null],
      [11, 'PROBE_ERR_UNRESOLVED', null, 0, null],
      [13, 'PROBE_ERR_DUPLICATE', ECHO_HOST, 0, 12],
    ]) {
      assert.equal(failed[id].status_name, status, `id ${id}`);
      assert.equal(failed[id].target.address, address, `id ${id}`);
      assert.deepEqual([failed[id].target.run, failed[id].target.duplicate_of], [runNumber, duplicateOf], `id ${id}`);
      assert.equal(failed[id].replies, 0, `id ${id}`);
    }
    assert.equal(run.runs, 1);
  });

  it('keeps the targets in the order given', () => {
    assert.deepEqual(run.targets.map((t) => [t.id, t.host]), [
      [10, CLOSED_HOST], [11, UNRESOLVABLE], [12, ECHO_HOST], [13, '127.2'],
    ]);
  });

  it('resolves to frozen plain objects', () => {
    for (const value of [run, run.targets, run.results, run.targets[0], run.results[0],
      run.results[0].target]) {
      assert.ok(Object.isFrozen(value));
      assert.equal(Object.getPrototypeOf(value), Array.isArray(value) ? Array.prototype : Object.prototype);
    }
    assert.throws(() => { 'use strict'; run.results[0].score = 0; }, TypeError);
  });

  it('releases the result once; the library frees the records', () => {
    assert.deepEqual([lib.counts.runs, lib.counts.frees, lib.counts.released], [1, 1, 0]);
  });
});

describe('input validation', () => {
  const cases = [
    ['host of 16 bytes', [['a'.repeat(16), 7]], {}, RangeError],
    ['host of 16 UTF-8 bytes', [['\u00e9'.repeat(8), 7]], {}, RangeError],
    ['host with a NUL', [['127.0.0.1\0x', 7]], {}, RangeError],
    ['host not text', [[1234, 7]], {}, TypeError],
    ['port 0', [[ECHO_HOST, 0]], {}, RangeError],
    ['port 65536', [[ECHO_HOST, 65536]], {}, RangeError],
    ['port as text', [[ECHO_HOST, '7']], {}, TypeError],
    ['port true', [[ECHO_HOST, true]], {}, TypeError],
    ['id as text', [[ECHO_HOST, 7, '3']], {}, TypeError],
    ['port 7.5', [[ECHO_HOST, 7.5]], {}, RangeError],
    ['id negative', [[ECHO_HOST, 7, -1]], {}, RangeError],
    ['id above 32 bits', [[ECHO_HOST, 7, 2 ** 32]], {}, RangeError],
    ['id repeated', [[ECHO_HOST, 7, 3], [CLOSED_HOST, 7, 3]], {}, RangeError],
    ['implicit id repeated', [[ECHO_HOST, 7], [CLOSED_HOST, 7, 0]], {}, RangeError],
    ['not a target', ['127.0.0.1:7'], {}, TypeError],
    ['targets not a list', 42, {}, TypeError],
    ['rounds not an integer', [[ECHO_HOST, 7]], { rounds: 1.5 }, TypeError],
    ['rounds as text', [[ECHO_HOST, 7]], { rounds: '10' }, TypeError],
    ['rounds above the tool limit', [[ECHO_HOST, 7]], { rounds: sorvane.MAX_ROUNDS + 1 }, RangeError],
    // 2685 targets x 1000 rounds x 10 slots x 40 bytes is just over 1 GiB.
    ['capture buffer over 1 GiB', Array(2685).fill([UNRESOLVABLE, 7]), { rounds: 1000 }, RangeError],
    // One good target before the bad one: nothing of it may be left over.
    ['bad after good', [[ECHO_HOST, 7], [ECHO_HOST, 70000]], {}, RangeError],
    ['an unknown option', [[ECHO_HOST, 7]], { round: 3 }, TypeError],
    ['library neither path nor Library', [[ECHO_HOST, 7]], { library: 42 }, TypeError],
  ];

  it('rejects bad input before anything is allocated or sent', async () => {
    const lib = countingLibrary();
    for (const [name, targets, options, errorType] of cases) {
      const given = 'library' in options ? options : { ...options, library: lib };
      await assert.rejects(sorvane.run(targets, given), errorType, name);
    }
    assert.deepEqual([lib.counts.runs, lib.counts.released], [0, 0]);
  });

  it('takes options as an object, null or nothing', async () => {
    for (const options of ['rounds', 3, [], true]) {
      await assert.rejects(sorvane.run([], options), TypeError, String(options));
    }
    for (const options of [undefined, null, {}]) {
      assert.equal((await sorvane.run([], options)).status_name, 'PROBE_ERR_NO_TARGETS');
    }
  });

  it('names SORVANE_LIBRARY when the library cannot be loaded', async () => {
    await assert.rejects(sorvane.run([], { library: '/nonexistent/libsorvane.so' }), /SORVANE_LIBRARY/);
  });

  it('accepts the limits', async () => {
    const lib = countingLibrary();
    const run = await sorvane.run([
      [UNRESOLVABLE, 1, 2 ** 32 - 1],
      { host: '\u00e9'.repeat(7) + 'x', port: 65535, id: 0 },
      [Buffer.from('a'.repeat(15)), 9, 5],
    ], { library: lib });
    assert.equal(run.status, sorvane.PROBE_ERR_NO_TARGETS);
    assert.deepEqual(run.targets.map((t) => [t.host, t.port, t.id]), [
      [UNRESOLVABLE, 1, 2 ** 32 - 1], ['\u00e9'.repeat(7) + 'x', 65535, 0], ['a'.repeat(15), 9, 5],
    ]);
    assert.deepEqual(run.targets.map((t) => t.status_name), Array(3).fill('PROBE_ERR_UNRESOLVED'));
  });

  it('accepts the largest run and counts rounds below 1 as 1', async () => {
    const lib = countingLibrary();
    const largest = await sorvane.run(Array(2684).fill([UNRESOLVABLE, 7]), {
      rounds: sorvane.MAX_ROUNDS, library: lib,
    });
    assert.equal(largest.targets.length, 2684);
    for (const rounds of [0, -5, -(2 ** 31)]) {
      assert.equal((await sorvane.run([], { rounds, library: lib })).expected_replies, 5);
    }
    // Nothing usable: no library call, nothing allocated.
    assert.deepEqual([lib.counts.runs, lib.counts.frees, lib.counts.released], [0, 0, 0]);
  });
});

// Counts what reaches it and echoes it, on a loopback address.
async function countingEcho(host) {
  const socket = dgram.createSocket('udp4');
  const echo = { socket, received: 0 };
  socket.on('message', (msg, from) => {
    echo.received += 1;
    socket.send(msg, from.port, from.address);
  });
  socket.bind(0, host);
  await once(socket, 'listening');
  echo.port = socket.address().port;
  return echo;
}

describe('targets told apart by address and port, in a child process', () => {
  let first;
  let second;
  let run;

  before(async () => {
    first = await countingEcho(ECHO_HOST);
    second = await countingEcho(ECHO_HOST);
    run = await sorvane.run([
      [ECHO_HOST, first.port, 1],
      [ECHO_HOST, second.port, 2], // same address, another port: a run of its own
      ['127.2', second.port, 3], // the address and port of 2
    ]);
  });

  after(() => { first.socket.close(); second.socket.close(); });

  it('measures each port of one address in a run of its own', () => {
    assert.equal(run.status_name, 'PROBE_OK');
    assert.equal(run.runs, 2);
    assert.deepEqual(run.targets.map((t) => [t.id, t.run, t.status_name]), [
      [1, 1, 'PROBE_OK'], [2, 2, 'PROBE_OK'], [3, 0, 'PROBE_ERR_DUPLICATE'],
    ]);
    assert.deepEqual([first.received, second.received], [5, 5]); // the duplicate not probed
    assert.deepEqual(run.results.slice(0, 2).map((r) => r.replies), [5, 5]);
    assert.ok(run.results[0].score <= run.results[1].score);
    assert.equal(run.results[2].target.id, 3);
  });

  it('names the earlier target of a duplicate', () => {
    const duplicate = run.targets[2];
    assert.deepEqual([duplicate.duplicate_of, duplicate.address, duplicate.host], [2, ECHO_HOST, '127.2']);
  });

  it('pools the run figures over both runs', () => {
    const [a, b] = run.results;
    const mean = (a.mean_ms * a.replies + b.mean_ms * b.replies) / (a.replies + b.replies);
    assert.ok(Math.abs(run.mean_ms - mean) < 1e-9, `${run.mean_ms} against ${mean}`);
    assert.equal(run.loss_percent, 0);
  });

  it('resolves to frozen plain objects', () => {
    assert.ok(Object.isFrozen(run) && Object.isFrozen(run.results[0].target));
  });
});

describe('derived figures', () => {
  // The table of cases worked by hand that the prober's and the Python
  // binding's tests read too.
  const table = require('../../../tests/data/derived_figures.json');

  it('match the reference cases', () => {
    assert.ok(table.cases.length > 0);
    for (const c of table.cases) {
      const figures = sorvane.deriveFigures(c.outcomes);
      for (const [name, expected] of Object.entries(c.expected)) {
        if (expected === null) {
          assert.equal(figures[name], null, `${c.name}: ${name}`);
        } else {
          assert.ok(Math.abs(figures[name] - expected) <= table.tolerance,
                    `${c.name}: ${name} is ${figures[name]}, expected ${expected}`);
        }
      }
    }
  });
});

// The prober's --samples and its figures of one run against an echo that
// delays, jitters, loses and copies: deriveFigures over the samples gives the
// prober's figures bit for bit.
describe('figures as the prober derives them', { skip: !process.env.SORVANE_PROBE && 'needs sorvane-probe' }, () => {
  it('are the same from the same outcomes', async () => {
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const { execFileSync } = require('node:child_process');
    const echo = spawn(process.env.SORVANE_ECHO, ['--listen', '127.0.0.2:0,delay=3,jitter=3,loss=20,duplicate=30',
      '--listen', '127.0.0.3:0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-figures-'));
    try {
      const ports = await new Promise((resolve, reject) => {
        let seen = '';
        echo.stdout.on('data', (chunk) => {
          seen += chunk;
          const found = [...seen.matchAll(/listening on [0-9.]+:([0-9]+)/g)].map((m) => Number(m[1]));
          if (found.length === 2) resolve(found);
        });
        echo.on('exit', () => reject(new Error(`sorvane-echo ended: ${seen}`)));
      });
      const samplesFile = path.join(dir, 'samples.jsonl');
      const report = JSON.parse(execFileSync(process.env.SORVANE_PROBE, ['--rounds', '20', '--format', 'json',
        '--samples', samplesFile, `127.0.0.2:${ports[0]}`, `127.0.0.3:${ports[1]}`], { encoding: 'utf8' }));
      const samples = fs.readFileSync(samplesFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
      assert.equal(report.targets.length, 2);
      for (const target of report.targets) {
        const outcomes = samples.filter((s) => s.id === target.id);
        assert.equal(new Set(outcomes.map((o) => o.sequence)).size, 100);
        const figures = sorvane.deriveFigures(outcomes);
        for (const name of Object.keys(figures)) assert.equal(figures[name], target[name], `${target.host}: ${name}`);
      }
    } finally {
      echo.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// Echoes the i-th datagram it receives copies(i) times (0: drops it).
async function impairedEcho(host, copies) {
  const socket = dgram.createSocket('udp4');
  let seen = 0;
  socket.on('message', (msg, from) => {
    for (let n = copies(seen); n > 0; n -= 1) socket.send(msg, from.port, from.address);
    seen += 1;
  });
  socket.bind(0, host);
  await once(socket, 'listening');
  return { socket, port: socket.address().port };
}

describe('per-probe outcomes through the binding', () => {
  // Every fifth datagram dropped, the first of each five answered twice:
  // the library counts the copies as replies (no loss), the figures show both.
  const ROUNDS = 2;
  for (const [where, library] of [['in a child process', () => undefined], ['in this process', () => new sorvane.Library()]]) {
    it(`lists every probe and copy, and the loss the copies hide (${where})`, async () => {
      const echo = await impairedEcho(ECHO_HOST, (i) => (i % 5 === 4 ? 0 : i % 5 === 0 ? 2 : 1));
      let run;
      try {
        run = await sorvane.run([[ECHO_HOST, echo.port], [CLOSED_HOST, await closedPort()], [UNRESOLVABLE, 7]],
                                { rounds: ROUNDS, library: library() });
      } finally {
        echo.socket.close();
      }
      const [answered, silent, unresolved] = [ECHO_HOST, CLOSED_HOST, UNRESOLVABLE].map(
        (host) => run.results.find((r) => r.target.host === host));
      const { outcomes } = answered;
      assert.deepEqual([...new Set(outcomes.map((o) => o.sequence))], [...Array(ROUNDS * 5).keys()]);
      assert.deepEqual(outcomes.filter((o) => o.copy === -1).map((o) => o.sequence), [4, 9]);
      assert.deepEqual(outcomes.filter((o) => o.copy === 1).map((o) => o.sequence), [0, 5]);
      assert.equal(answered.replies, outcomes.filter((o) => o.copy >= 0).length);
      assert.deepEqual([answered.replies, answered.loss_percent], [ROUNDS * 5, 0]);
      const f = answered.figures;
      assert.deepEqual([f.probes, f.unique_replies, f.duplicates, f.lost, f.unique_loss_percent], [10, 8, 2, 2, 20]);
      assert.ok(f.min_ms <= f.median_ms && f.median_ms <= f.p90_ms && f.p90_ms <= f.p99_ms && f.p99_ms <= f.max_ms);
      assert.deepEqual(f, sorvane.deriveFigures(outcomes));
      assert.deepEqual(silent.outcomes.map((o) => o.copy), Array(ROUNDS * 5).fill(-1));
      assert.deepEqual([silent.figures.lost, silent.figures.median_ms], [ROUNDS * 5, null]);
      assert.deepEqual([unresolved.outcomes, unresolved.figures], [[], null]);
    });
  }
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
    lib.call = (head, rounds, done) => done(null, null); // the library could not allocate
    const failing = sorvane.run([[ECHO_HOST, 7], [CLOSED_HOST, 8]], { library: lib });
    const next = sorvane.run([], {});
    await assert.rejects(failing, /could not allocate/);
    assert.equal(lib.counts.released, 2); // the records came back to us
    assert.equal((await next).status, sorvane.PROBE_ERR_NO_TARGETS);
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
