'use strict';
// Exits during a run, timed: process.exit(), an uncaught exception and a
// SIGINT handler that exits must end a process within a second, not when the
// library's run ends, and no probe may go out afterwards; a host killed
// outright must not leave its run behind either. Each case runs a Node
// process of its own against an echo on loopback, half a second into a run
// of about 3.5 s. Run alone (the bounds are times):
//   SORVANE_LIBRARY=... node --test test/timed_exit.test.js

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const path = require('node:path');
const { once } = require('node:events');

const ROUNDS = 200; // about 2 s of sending, then 1.5 s of waiting for late replies
const BOUND_MS = 1000;

const HOST_SCRIPT = `
const sorvane = require(${JSON.stringify(path.join(__dirname, '..', 'sorvane.js'))});
const [port, how] = process.argv.slice(1);
process.on('SIGINT', () => process.exit(130));
sorvane.run([['127.0.0.2', Number(port)]], { rounds: ${ROUNDS} })
  .then(() => console.log('finished'), (err) => console.log('failed', err.message));
setTimeout(() => {
  console.log('running');
  if (how === 'exit') process.exit(3);
  if (how === 'throw') throw new Error('uncaught, on purpose');
}, 500);
`;

async function countingEcho() {
  const socket = dgram.createSocket('udp4');
  const echo = { socket, received: 0 };
  socket.on('message', (msg, from) => {
    echo.received += 1;
    socket.send(msg, from.port, from.address);
  });
  socket.bind(0, '127.0.0.2');
  await once(socket, 'listening');
  echo.port = socket.address().port;
  return echo;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the host, waits for its "running", lets `act` end it, and returns
// how long it took to exit, its exit code or signal, and whether probes kept
// arriving after it had gone.
async function endDuringRun(how, act) {
  const echo = await countingEcho();
  try {
    const host = spawn(process.execPath, ['-e', HOST_SCRIPT, String(echo.port), how], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const exited = once(host, 'exit');
    let out = '';
    await new Promise((resolve, reject) => {
      host.stdout.on('data', (chunk) => {
        out += chunk;
        if (out.includes('running')) resolve();
      });
      exited.then(() => reject(new Error(`the host ended before its run: ${out}`)));
    });
    const asked = process.hrtime.bigint();
    act(host);
    const [code, signal] = await exited;
    const tookMs = Number(process.hrtime.bigint() - asked) / 1e6;
    const probesBefore = echo.received;
    await sleep(300); // what was already on its way has arrived
    const settled = echo.received;
    await sleep(500);
    return { tookMs, code, signal, out, probesBefore, lateProbes: echo.received - settled };
  } finally {
    echo.socket.close();
  }
}

describe('ending a host during a run', () => {
  const cases = [
    ['process.exit()', 'exit', () => {}, { code: 3 }],
    ['an uncaught exception', 'throw', () => {}, { code: 1 }],
    ['a SIGINT handler that exits', 'wait', (host) => host.kill('SIGINT'), { code: 130 }],
  ];
  for (const [name, how, act, expected] of cases) {
    it(`${name} ends it within a second and stops the probes`, async (t) => {
      const ended = await endDuringRun(how, act);
      t.diagnostic(`ended ${ended.tookMs.toFixed(1)} ms after it was asked`);
      assert.ok(ended.probesBefore > 0, 'the run had not started sending');
      assert.ok(ended.tookMs < BOUND_MS, `the host ended ${ended.tookMs.toFixed(0)} ms after it was asked`);
      assert.equal(ended.code, expected.code);
      assert.ok(!ended.out.includes('finished'));
      assert.equal(ended.lateProbes, 0, 'probes still went out after the host had ended');
    });
  }

  it('a host killed outright leaves no run behind', async () => {
    const ended = await endDuringRun('wait', (host) => host.kill('SIGKILL'));
    assert.equal(ended.signal, 'SIGKILL');
    assert.equal(ended.lateProbes, 0, 'the run went on without its host');
  });
});
