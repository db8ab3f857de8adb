'use strict';
// What the Node.js binding's measuring child costs a run: the median wall
// time of run() for a target that does not resolve (so nothing is sent and
// the library returns at once), made in a child process (the default) and in
// this process (a sorvane.Library passed as `library`).
//   SORVANE_LIBRARY=build/linux/bin/libsorvane.so \
//   NODE_PATH=build/linux/bindings/node/npm/node_modules node bench/node_child_cost.js [RUNS]
const path = require('node:path');
const sorvane = require(path.join(__dirname, '..', 'bindings', 'node'));

async function medianMs(options, runs) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const start = process.hrtime.bigint();
    await sorvane.run([['255.255.255.255', 7]], options);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(runs / 2)];
}

(async () => {
  const runs = Number(process.argv[2] ?? 20);
  const child = await medianMs({}, runs);
  const inProcess = await medianMs({ library: new sorvane.Library() }, runs);
  console.log(`run() without sending, median of ${runs}: child process ${child.toFixed(1)} ms, ` +
              `in this process ${inProcess.toFixed(2)} ms`);
})();
