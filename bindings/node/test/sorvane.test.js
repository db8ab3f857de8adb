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
  lib.call = (head, rounds, done) => {
    lib.counts.runs += 1;
    lib.counts.active += 1;
    if (lib.counts.active > 1) lib.counts.overlapped = true;
    call(head, rounds, (err, result) => {
      lib.counts.active -= 1;
      done(err, result);
    });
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
        [ECHO_HOST, echo.port, 13], // the same address again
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

  it('reports the other targets as no reply, with their addresses', () => {
    const failed = Object.fromEntries(run.results.slice(1).map((r) => [r.target.id, r]));
    assert.deepEqual(Object.keys(failed).map(Number).sort(), [10, 11, 13]);
    for (const [id, address] of [[10, CLOSED_HOST], [11, null], [13, ECHO_HOST]]) {
      assert.equal(failed[id].status_name, 'PROBE_ERR_NO_REPLY', `id ${id}`);
      assert.equal(failed[id].target.address, address, `id ${id}`);
      assert.equal(failed[id].replies, 0, `id ${id}`);
    }
  });

  it('keeps the targets in the order given', () => {
    assert.deepEqual(run.targets.map((t) => [t.id, t.host]), [
      [10, CLOSED_HOST], [11, UNRESOLVABLE], [12, ECHO_HOST], [13, ECHO_HOST],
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
    ['port as text', [[ECHO_HOST, '7']], {}, RangeError],
    ['port true', [[ECHO_HOST, true]], {}, RangeError],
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
  ];

  it('rejects bad input before anything is allocated or sent', async () => {
    const lib = countingLibrary();
    for (const [name, targets, options, errorType] of cases) {
      await assert.rejects(sorvane.run(targets, { ...options, library: lib }), errorType, name);
    }
    assert.deepEqual([lib.counts.runs, lib.counts.released], [0, 0]);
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
    assert.equal(lib.counts.frees, 4);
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
    lib.call = (head, rounds, done) => done(null, null); // the library could not allocate
    const failing = sorvane.run([[UNRESOLVABLE, 7], [UNRESOLVABLE, 8]], { library: lib });
    const next = sorvane.run([], {});
    await assert.rejects(failing, /could not allocate/);
    assert.equal(lib.counts.released, 2); // the records came back to us
    assert.equal((await next).status, sorvane.PROBE_ERR_NO_TARGETS);
  });
});
