'use strict';
// Node.js binding of libsorvane, over koffi.
//
//   const sorvane = require('./sorvane');
//   const run = await sorvane.run([['127.0.0.2', 7], ['127.0.0.2', 7007]], { rounds: 3 });
//   for (const r of run.results)        // best first
//     console.log(r.target.host, r.target.port, r.status_name, r.replies, r.mean_ms);
//
// run() looks the hosts up and plans the measurement as sorvane-probe does: a
// target with the address and port of an earlier one is its duplicate and is
// not probed again, and several ports of one address go into successive
// library runs, merged into one ranking.
//
// The library runs in a child process (this file, started with CHILD_FLAG),
// so that nothing of this process waits for it: process.exit() and an
// uncaught exception end this process at once and kill the child, and a
// child whose parent has gone kills itself. With a Library object as the
// `library` option the runs are made in this process instead, on one of
// koffi's worker threads; an exit then waits for the library's run to end.
//
// Records are built on the heap the library frees them from (libc malloc on
// Linux, HeapAlloc(GetProcessHeap(), 0, size) on Windows), the outcome is
// copied into frozen plain objects shaped like the Python binding's, and the
// records are always released with sorvanefree() before the run settles.
// Runs are serialised: a run() made while another is in progress waits for it.

const koffi = require('koffi');
const path = require('node:path');
const fs = require('node:fs');
const dns = require('node:dns');
const { fork } = require('node:child_process');

const VERSION = require('./package.json').version;
const HOST_SIZE = 16; // the host field, NUL included
// The same limit as sorvane-probe's: 1000 rounds already keep a run of two
// targets busy for about 10 s.
const MAX_ROUNDS = 1000;
// The library holds every reply of a run in one capture buffer of rounds x
// targets x 10 slots, each slot with its 8-byte payload 40 bytes on a 64-bit
// build (36 on 32-bit). Runs that would need more than this are refused.
const MAX_CAPTURE_BYTES = 2 ** 30;
const CAPTURE_SLOTS_PER_ROUND = 10;
const CAPTURE_SLOT_BYTES = 40;
const INT32_MIN = -(2 ** 31);
const UINT32_MAX = 2 ** 32 - 1;

const STATUS = Object.freeze({
  PROBE_OK: 0,
  PROBE_ERR_WINSOCK: 1,
  PROBE_ERR_SOCKET: 2,
  PROBE_ERR_BIND: 3,
  PROBE_ERR_NO_TARGETS: 4,
  PROBE_ERR_SELECT: 5,
  PROBE_ERR_SEND: 6,
  PROBE_ERR_NO_REPLY: 8,
  PROBE_ERR_UNRESOLVED: 101,
  PROBE_ERR_DUPLICATE: 102,
});
const STATUS_NAMES = new Map(Object.entries(STATUS).map(([name, code]) => [code, name]));

function statusName(code) {
  return STATUS_NAMES.get(code) ?? `UNKNOWN(${code})`;
}

// --- Records, in the order and with the natural alignment of the C header ---

const ProbeTarget = koffi.struct('sorvane_probe_target', {
  id: 'uint32_t',
  status: 'int32_t',
  address: koffi.array('uint8_t', 4), // network order: the address bytes
  host: koffi.array('uint8_t', HOST_SIZE),
  port: 'uint16_t',
  next: 'void *',
});

const TargetResult = koffi.struct('sorvane_target_result', {
  target: 'void *',
  replies: 'int32_t',
  mean_ms: 'double',
  rms_ms: 'double',
  stddev_ms: 'double',
  loss_percent: 'double',
  score: 'double',
  next: 'void *',
});

const ProbeResult = koffi.struct('sorvane_probe_result', {
  targets: 'void *',
  status: 'int32_t',
  expected_replies: 'int32_t',
  mean_ms: 'double',
  rms_ms: 'double',
  stddev_ms: 'double',
  loss_percent: 'double',
  score: 'double',
  results: 'void *',
});

// One probe's outcome: 20 bytes, no pointers, the same on every platform.
const ProbeOutcome = koffi.struct('sorvane_probe_outcome', {
  sequence: 'uint32_t', // 0, 1, 2 ... in the order probes were sent to this target
  sent_us: 'uint32_t', // send time on the library's clock, microseconds (wraps at 2**32)
  rtt_us: 'uint32_t', // this reply's round trip, microseconds; 0 when lost
  arrival: 'uint32_t', // 0-based order of arrival among the target's credited replies
  copy: 'int32_t', // 0: first reply, 1, 2 ...: later copies, -1: no reply
});
// Called by the library on its calling thread (one of koffi's workers);
// koffi hands each call to the event loop and holds the worker meanwhile.
const OutcomeCallback = koffi.proto('void sorvane_outcome_callback(void *context, void *target, void *outcomes, uint32_t count)');

// The 32-bit Windows layout is the binary interface hosts are built against.
if (process.platform === 'win32' && koffi.sizeof('void *') === 4) {
  if (koffi.sizeof(ProbeTarget) !== 36 || koffi.sizeof(TargetResult) !== 56 ||
      koffi.sizeof(ProbeResult) !== 64) {
    throw new Error('sorvane: record layouts differ from sorvane.h');
  }
}

// --- The heap the library frees target records on ---

function processHeap() {
  if (process.platform === 'win32') {
    const kernel32 = koffi.load('kernel32.dll');
    const GetProcessHeap = kernel32.func('void * __stdcall GetProcessHeap()');
    const HeapAlloc = kernel32.func('void * __stdcall HeapAlloc(void *heap, uint32_t flags, size_t size)');
    const HeapFree = kernel32.func('int __stdcall HeapFree(void *heap, uint32_t flags, void *block)');
    const heap = GetProcessHeap();
    return { alloc: (size) => HeapAlloc(heap, 0, size), release: (block) => HeapFree(heap, 0, block) };
  }
  const libc = koffi.load(process.platform === 'darwin' ? 'libSystem.dylib' : 'libc.so.6');
  const malloc = libc.func('void *malloc(size_t size)');
  const free = libc.func('void free(void *block)');
  return { alloc: (size) => malloc(size), release: (block) => free(block) };
}

// --- Loading ---

function libraryNames() {
  if (process.platform === 'win32') return ['sorvane.dll'];
  if (process.platform === 'darwin') return ['libsorvane.0.dylib', 'libsorvane.dylib'];
  return ['libsorvane.so.0', 'libsorvane.so'];
}

function candidates(explicit) {
  if (explicit) return [explicit];
  if (process.env.SORVANE_LIBRARY) return [process.env.SORVANE_LIBRARY];
  // The npm package's own library for this platform and pointer size
  // (native/linux-x64, native/win32-ia32, native/win32-x64), next to this
  // module, then the installed layout: this module in
  // <prefix>/share/sorvane/node, the library in <prefix>/lib (Windows: bin).
  const packaged = path.join(__dirname, 'native', `${process.platform}-${process.arch}`);
  const prefix = path.join(__dirname, '..', '..', '..');
  const libdir = path.join(prefix, process.platform === 'win32' ? 'bin' : 'lib');
  const found = [packaged, __dirname, libdir].flatMap((dir) => libraryNames().map((name) => path.join(dir, name)));
  return found.filter((p) => fs.existsSync(p)).concat(libraryNames());
}

const POINTER_BITS = 8 * koffi.sizeof('void *');

// The file this process can load, in words for an error message.
function neededLibrary() {
  if (process.platform === 'win32') {
    const arch = POINTER_BITS === 64 ? 'x64' : 'x86';
    return `the ${POINTER_BITS}-bit sorvane.dll (from sorvane-${VERSION}-windows-${arch}.zip)`;
  }
  return `a ${POINTER_BITS}-bit ${libraryNames()[0]}`;
}

// ['ELF' or 'PE', pointer bits] of a shared library file; null when the
// header is neither.
function binaryKind(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const head = Buffer.alloc(64);
    const got = fs.readSync(fd, head, 0, 64, 0);
    if (got >= 5 && head.readUInt32BE(0) === 0x7f454c46) return ['ELF', head[4] === 2 ? 64 : 32];
    if (got === 64 && head.toString('latin1', 0, 2) === 'MZ') {
      const pe = Buffer.alloc(6);
      if (fs.readSync(fd, pe, 0, 6, head.readUInt32LE(0x3c)) === 6 && pe.readUInt32BE(0) === 0x50450000) {
        const machine = pe.readUInt16LE(4);
        return ['PE', machine === 0x8664 || machine === 0xaa64 ? 64 : 32];
      }
    }
  } catch {
    // unreadable: the loader says why
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
  return null;
}

// Refuses, with a message naming the file needed, a library built for
// another system or pointer size than this process's.
function checkArchitecture(file) {
  const kind = binaryKind(file);
  if (kind === null) return;
  const wanted = [process.platform === 'win32' ? 'PE' : 'ELF', POINTER_BITS];
  if (kind[0] !== wanted[0] || kind[1] !== wanted[1]) {
    const what = `${kind[1]}-bit ${kind[0] === 'PE' ? 'Windows DLL' : 'ELF library'}`;
    throw new Error(`${file} is a ${what}; this ${POINTER_BITS}-bit Node.js needs ${neededLibrary()}`);
  }
}

// A loaded libsorvane. `call` (the export run on a worker thread, with a
// Node-style callback), `free` and `heap` are plain properties, so a caller
// may wrap them (to count releases, for instance).
class Library {
  constructor(libraryPath) {
    const errors = [];
    let handle = null;
    let loaded = null;
    for (const candidate of candidates(libraryPath)) {
      try {
        if (fs.existsSync(candidate)) checkArchitecture(candidate);
        handle = koffi.load(candidate);
        loaded = candidate;
        break;
      } catch (err) {
        errors.push(`${candidate}: ${err.message}`);
      }
    }
    if (handle === null) {
      throw new Error(`cannot load libsorvane: this process needs ${neededLibrary()} ` +
                      `(tried ${errors.join('; ')}); ` +
                      "set SORVANE_LIBRARY to the library's path or pass { library: PATH }");
    }
    this.path = loaded;
    const sorvane = handle.func('sorvane', 'void *', ['void *', 'int32_t', 'void *', 'void *']);
    // With the outcomes export (ordinal 3), the same run also hands over
    // every probe's outcome: onOutcomes(libraryId, outcomes) per probed
    // target. A library without it runs plain sorvane() and hands none.
    let withOutcomes = null;
    try {
      withOutcomes = handle.func('sorvane_outcomes', 'void *',
                                 ['void *', 'int32_t', 'void *', 'void *', koffi.pointer(OutcomeCallback), 'void *']);
    } catch {
      withOutcomes = null;
    }
    this.call = (head, rounds, done, onOutcomes) => {
      if (withOutcomes === null || !onOutcomes) {
        sorvane.async(head, rounds, null, null, done);
        return;
      }
      const callback = koffi.register((context, target, outcomes, count) => {
        try {
          const id = koffi.decode(target, ProbeTarget).id;
          onOutcomes(id, count > 0 ? koffi.decode(outcomes, ProbeOutcome, count) : []);
        } catch (err) {
          onOutcomes.failure ??= err; // must not unwind into the library
        }
      }, koffi.pointer(OutcomeCallback));
      withOutcomes.async(head, rounds, null, null, callback, null, (err, result) => {
        koffi.unregister(callback);
        done(err, result);
      });
    };
    this.free = handle.func('sorvanefree', 'void', ['void *']);
    this.heap = processHeap();
  }
}

let defaultLibrary = null;

function library(option) {
  if (option instanceof Library) return option;
  if (option !== undefined && option !== null) return new Library(option);
  if (defaultLibrary === null) defaultLibrary = new Library();
  return defaultLibrary;
}

// --- Validation ---

function isInteger(value) {
  return typeof value === 'number' && Number.isInteger(value);
}

function validateTargets(targets) {
  if (targets === null || typeof targets !== 'object' || typeof targets[Symbol.iterator] !== 'function') {
    throw new TypeError('targets must be an iterable of [host, port, id?] or {host, port, id?}');
  }
  const checked = [];
  const seenIds = new Set();
  let index = 0;
  for (const entry of targets) {
    let host;
    let port;
    let id;
    if (Array.isArray(entry) && (entry.length === 2 || entry.length === 3)) {
      [host, port, id] = entry;
    } else if (entry !== null && typeof entry === 'object' && !Array.isArray(entry)) {
      ({ host, port, id } = entry);
    } else {
      throw new TypeError(`target ${index}: expected [host, port, id?] or {host, port, id?}`);
    }
    if (id === undefined || id === null) id = index;
    let encoded;
    if (typeof host === 'string') {
      encoded = Buffer.from(host, 'utf8');
    } else if (host instanceof Uint8Array) {
      encoded = Buffer.from(host);
    } else {
      throw new TypeError(`target ${index}: host must be a string or bytes`);
    }
    if (encoded.length > HOST_SIZE - 1) {
      throw new RangeError(`target ${index}: host is ${encoded.length} bytes; at most ${HOST_SIZE - 1} fit`);
    }
    if (encoded.includes(0)) throw new RangeError(`target ${index}: host contains a NUL`);
    if (typeof port !== 'number') throw new TypeError(`target ${index}: port must be a number, got ${typeof port}`);
    if (!isInteger(port) || port < 1 || port > 65535) {
      throw new RangeError(`target ${index}: port must be an integer in 1..65535, got ${String(port)}`);
    }
    if (typeof id !== 'number') throw new TypeError(`target ${index}: id must be a number, got ${typeof id}`);
    if (!isInteger(id) || id < 0 || id > UINT32_MAX) {
      throw new RangeError(`target ${index}: id must be an integer in 0..2**32-1, got ${String(id)}`);
    }
    if (seenIds.has(id)) throw new RangeError(`target ${index}: id ${id} is used twice`);
    seenIds.add(id);
    checked.push({ id, host: new Uint8Array(encoded), port });
    index += 1;
  }
  return checked;
}

function validateRounds(rounds, targetCount) {
  if (!isInteger(rounds)) throw new TypeError(`rounds must be an integer, got ${String(rounds)}`);
  if (rounds < INT32_MIN || rounds > MAX_ROUNDS) {
    throw new RangeError(`rounds must be at most ${MAX_ROUNDS}, got ${rounds}`);
  }
  const captureBytes = Math.max(rounds, 1) * targetCount * CAPTURE_SLOTS_PER_ROUND * CAPTURE_SLOT_BYTES;
  if (captureBytes > MAX_CAPTURE_BYTES) {
    throw new RangeError(`${targetCount} targets x ${rounds} rounds need a capture buffer of ` +
                         `${Math.floor(captureBytes / 2 ** 20)} MiB; at most ${MAX_CAPTURE_BYTES / 2 ** 20} MiB`);
  }
}

// --- Copies out of the library's records ---

const utf8 = new TextDecoder('utf-8');

function copyTarget(pointer) {
  const record = koffi.decode(pointer, ProbeTarget);
  const end = record.host.indexOf(0);
  const address = Array.from(record.address);
  return Object.freeze({
    id: record.id,
    host: utf8.decode(record.host.subarray(0, end < 0 ? HOST_SIZE : end)),
    port: record.port,
    status: record.status,
    status_name: statusName(record.status),
    // 255.255.255.255 is what the library leaves in an unresolved target.
    address: address.every((b) => b === 255) ? null : address.join('.'),
  });
}

function copyTargetResult(record) {
  const target = copyTarget(record.target);
  return Object.freeze({
    target,
    status: target.status,
    status_name: target.status_name,
    replies: record.replies,
    mean_ms: record.mean_ms,
    rms_ms: record.rms_ms,
    stddev_ms: record.stddev_ms,
    loss_percent: record.loss_percent,
    score: record.score,
  });
}

function copyRun(pointer) {
  const record = koffi.decode(pointer, ProbeResult);
  const targets = [];
  for (let p = record.targets; p; p = koffi.decode(p, ProbeTarget).next) targets.push(copyTarget(p));
  const results = [];
  for (let p = record.results; p;) {
    const node = koffi.decode(p, TargetResult);
    results.push(copyTargetResult(node));
    p = node.next;
  }
  return Object.freeze({
    status: record.status,
    status_name: statusName(record.status),
    expected_replies: record.expected_replies,
    mean_ms: record.mean_ms,
    rms_ms: record.rms_ms,
    stddev_ms: record.stddev_ms,
    loss_percent: record.loss_percent,
    score: record.score,
    targets: Object.freeze(targets),
    results: Object.freeze(results),
  });
}

// --- The run ---

function hostField(bytes) {
  const field = new Uint8Array(HOST_SIZE);
  field.set(bytes);
  return field;
}

// Allocates the records one block each, linked in the caller's order, and
// returns the blocks (first is the head).
function buildList(heap, checked) {
  const size = koffi.sizeof(ProbeTarget);
  const blocks = [];
  try {
    for (let i = 0; i < checked.length; i += 1) {
      const block = heap.alloc(size);
      if (!block) throw new Error('cannot allocate a target record');
      blocks.push(block);
    }
    checked.forEach((t, i) => {
      koffi.encode(blocks[i], ProbeTarget, {
        id: t.id,
        status: 0,
        address: [0, 0, 0, 0],
        host: hostField(t.host),
        port: t.port,
        next: i + 1 < blocks.length ? blocks[i + 1] : null,
      });
    });
  } catch (err) {
    blocks.forEach((block) => heap.release(block));
    throw err;
  }
  return blocks;
}

function callAsync(lib, head, rounds, onOutcomes) {
  return new Promise((resolve, reject) => {
    lib.call(head, rounds, (err, result) => (err ? reject(err) : resolve(result)), onOutcomes);
  });
}

// One library run of records {id, host (bytes), port}: the copy of its
// result and each probed record's outcomes by library id (a Map), the
// records released.
async function callLibrary(lib, records, rounds) {
  const blocks = buildList(lib.heap, records);
  const outcomes = new Map();
  const onOutcomes = (id, list) => {
    outcomes.set(id, Object.freeze(list.map((o) => Object.freeze({
      sequence: o.sequence, sent_us: o.sent_us, rtt_us: o.rtt_us, arrival: o.arrival, copy: o.copy,
    }))));
  };
  let result;
  try {
    result = await callAsync(lib, blocks.length ? blocks[0] : null, rounds, onOutcomes);
  } catch (err) {
    // The call did not happen: the records are still ours.
    blocks.forEach((block) => lib.heap.release(block));
    throw err;
  }
  if (!result) {
    // The library took nothing: the records are still ours.
    blocks.forEach((block) => lib.heap.release(block));
    throw new Error('libsorvane could not allocate its result');
  }
  let copied;
  try {
    copied = copyRun(result);
  } finally {
    lib.free(result);
  }
  if (onOutcomes.failure) throw onOutcomes.failure;
  return { report: copied, outcomes };
}

// --- Derived figures, computed as sorvane-probe computes them ---

function quantileOfSorted(values, fraction) {
  const h = (values.length - 1) * Math.min(Math.max(fraction, 0), 1);
  const below = Math.floor(h);
  if (below + 1 >= values.length) return values[values.length - 1];
  return values[below] + (h - below) * (values[below + 1] - values[below]);
}

// The distribution of one target's round trips from its outcomes (in any
// order). A probe is a distinct sequence number; its record with copy 0 is
// its first reply, copy 1, 2 ... are duplicates, copy -1 a probe without a
// reply. min, median, p90, p99 and max are over first replies only,
// interpolated linearly between closest ranks (h = (n - 1) q); jitter is RFC
// 3550's estimate over the answered probes in sequence order (J += (|D| - J)
// / 16 from 0); ipdv the mean |D| over consecutive sequence numbers both
// answered; reordered counts first replies that arrived after a later
// probe's first reply. Figures without the replies they need are null.
function deriveFigures(outcomes) {
  const ordered = Array.from(outcomes).sort((a, b) => (a.sequence - b.sequence) || (a.copy - b.copy));
  let probes = 0;
  let duplicates = 0;
  const firsts = [];
  ordered.forEach((o, i) => {
    if (i === 0 || ordered[i - 1].sequence !== o.sequence) probes += 1;
    if (o.copy === 0) firsts.push({ sequence: o.sequence, arrival: o.arrival, ms: o.rtt_us / 1000 });
    else if (o.copy > 0) duplicates += 1;
  });
  let reordered = 0;
  let earliestLater = UINT32_MAX;
  for (let i = firsts.length - 1; i >= 0; i -= 1) {
    if (firsts[i].arrival > earliestLater) reordered += 1;
    earliestLater = Math.min(earliestLater, firsts[i].arrival);
  }
  const ms = firsts.map((f) => f.ms).sort((a, b) => a - b);
  const some = ms.length > 0;
  let jitter = null;
  let ipdv = null;
  if (firsts.length >= 2) {
    let j = 0;
    let ipdvSum = 0;
    let ipdvPairs = 0;
    for (let i = 1; i < firsts.length; i += 1) {
      const difference = Math.abs(firsts[i].ms - firsts[i - 1].ms);
      j += (difference - j) / 16;
      if (firsts[i].sequence === firsts[i - 1].sequence + 1) {
        ipdvSum += difference;
        ipdvPairs += 1;
      }
    }
    jitter = j;
    ipdv = ipdvPairs > 0 ? ipdvSum / ipdvPairs : null;
  }
  const lost = probes - firsts.length;
  return Object.freeze({
    probes,
    unique_replies: firsts.length,
    duplicates,
    lost,
    reordered,
    unique_loss_percent: probes > 0 ? (100 * lost) / probes : 0,
    min_ms: some ? ms[0] : null,
    median_ms: some ? quantileOfSorted(ms, 0.5) : null,
    p90_ms: some ? quantileOfSorted(ms, 0.9) : null,
    p99_ms: some ? quantileOfSorted(ms, 0.99) : null,
    max_ms: some ? ms[ms.length - 1] : null,
    jitter_ms: jitter,
    ipdv_ms: ipdv,
  });
}

// --- Planning: addresses and runs, as sorvane-probe plans them ---

// The dotted IPv4 address of a host through the system's resolver, as the
// library looks it up; null when there is none. 255.255.255.255 is the
// library's mark of an unresolved target.
async function resolveHost(bytes) {
  try {
    const { address } = await dns.promises.lookup(utf8.decode(bytes), { family: 4 });
    return address === '255.255.255.255' ? null : address;
  } catch {
    return null;
  }
}

// Each host looked up once; the k-th distinct port given for an address goes
// to run k (0: not probed); a target with the address and port of an earlier
// one is its duplicate.
async function plan(checked) {
  const addresses = new Map();
  const firstWithEndpoint = new Map();
  const runsOfAddress = new Map();
  const planned = [];
  for (const t of checked) {
    const key = Buffer.from(t.host).toString('latin1');
    if (!addresses.has(key)) addresses.set(key, await resolveHost(t.host));
    const target = { ...t, address: addresses.get(key), run: 0, duplicate_of: null };
    if (target.address !== null) {
      const endpoint = `${target.address}:${t.port}`;
      if (firstWithEndpoint.has(endpoint)) {
        target.duplicate_of = firstWithEndpoint.get(endpoint);
      } else {
        firstWithEndpoint.set(endpoint, t.id);
        target.run = (runsOfAddress.get(target.address) ?? 0) + 1;
        runsOfAddress.set(target.address, target.run);
      }
    }
    planned.push(target);
  }
  return planned;
}

function qualityScore(mean, sd, loss) {
  const spread = sd !== 0 ? ((sd * sd) / mean) * 2 : 0;
  return mean + spread + loss * loss * 1.5;
}

// Plans and makes the runs one after the other, stopping at the first that
// fails, and merges them: answered targets by score (ties: earlier run, then
// the library's order), then the rest in the order given; the run figures
// the library's for a single completed run, otherwise pooled over every
// answered target the way the library pools one run's.
async function measure(lib, checked, rounds) {
  const planned = await plan(checked);
  const runs = planned.reduce((most, p) => Math.max(most, p.run), 0);
  const expected = Math.max(rounds, 1) * 5;
  const state = planned.map((p) => ({
    status: p.address === null ? STATUS.PROBE_ERR_UNRESOLVED
      : p.duplicate_of !== null ? STATUS.PROBE_ERR_DUPLICATE : STATUS.PROBE_OK,
    row: null,
    outcomes: null,
    run: 0,
    rank: 0,
  }));
  let runStatus = runs ? STATUS.PROBE_OK : STATUS.PROBE_ERR_NO_TARGETS;
  const reports = [];
  for (let runNumber = 1; runNumber <= runs; runNumber += 1) {
    // The library's id is the position in the list, from 1: unique whatever
    // ids were given.
    const records = [];
    planned.forEach((p, i) => {
      if (p.run === runNumber) records.push({ id: i + 1, host: Buffer.from(p.address, 'latin1'), port: p.port });
    });
    const { report, outcomes } = await callLibrary(lib, records, rounds);
    reports.push(report);
    report.results.forEach((row, rank) => {
      Object.assign(state[row.target.id - 1], {
        status: row.status, row, run: runNumber, rank, outcomes: outcomes.get(row.target.id) ?? null,
      });
    });
    if (report.status !== STATUS.PROBE_OK) {
      runStatus = report.status;
      break;
    }
  }

  const answered = (i) => state[i].row !== null && state[i].status === STATUS.PROBE_OK &&
                          reports[state[i].run - 1].status === STATUS.PROBE_OK;
  const targets = planned.map((p, i) => Object.freeze({
    id: p.id,
    host: utf8.decode(p.host),
    port: p.port,
    status: state[i].status,
    status_name: statusName(state[i].status),
    address: p.address,
    run: state[i].run,
    duplicate_of: p.duplicate_of,
  }));
  const resultOf = (i) => {
    const row = state[i].row;
    return Object.freeze({
      target: targets[i],
      status: targets[i].status,
      status_name: targets[i].status_name,
      replies: row ? row.replies : 0,
      mean_ms: row ? row.mean_ms : 0,
      rms_ms: row ? row.rms_ms : 0,
      stddev_ms: row ? row.stddev_ms : 0,
      loss_percent: row ? row.loss_percent : 0,
      score: row ? row.score : 0,
      // Every probe's outcome, ordered by sequence, then copy, and the
      // figures derived from them; [] and null for a target not probed.
      outcomes: state[i].outcomes ?? Object.freeze([]),
      figures: state[i].outcomes ? deriveFigures(state[i].outcomes) : null,
    });
  };
  const indices = planned.map((_, i) => i);
  const first = indices.filter(answered).sort((a, b) => (state[a].row.score - state[b].row.score) ||
    (state[a].run - state[b].run) || (state[a].rank - state[b].rank));
  const rest = indices.filter((i) => !answered(i));
  const results = first.concat(rest).map(resultOf);

  let figures = { mean_ms: 0, rms_ms: 0, stddev_ms: 0, loss_percent: 0, score: 0 };
  if (reports.length === 1 && reports[0].status === STATUS.PROBE_OK) {
    const { mean_ms, rms_ms, stddev_ms, loss_percent, score } = reports[0];
    figures = { mean_ms, rms_ms, stddev_ms, loss_percent, score };
  } else {
    const pooled = results.slice(0, first.length);
    const replies = pooled.reduce((sum, r) => sum + r.replies, 0);
    if (replies > 0) {
      const mean = pooled.reduce((sum, r) => sum + r.mean_ms * r.replies, 0) / replies;
      const rms = Math.sqrt(pooled.reduce((sum, r) => sum + r.rms_ms * r.rms_ms * r.replies, 0) / replies);
      const variance = rms * rms - mean * mean;
      const sd = variance > 0 ? Math.sqrt(variance) : 0;
      const loss = 100 - Math.floor((replies * 100) / (pooled.length * expected));
      figures = { mean_ms: mean, rms_ms: rms, stddev_ms: sd, loss_percent: loss, score: qualityScore(mean, sd, loss) };
    }
  }
  return Object.freeze({
    status: runStatus,
    status_name: statusName(runStatus),
    expected_replies: expected,
    ...figures,
    targets: Object.freeze(targets),
    results: Object.freeze(results),
    runs: reports.length,
  });
}

// --- The measuring child ---

const CHILD_FLAG = '--sorvane-measure';
const liveChildren = new Set();
let exitHookInstalled = false;

// An exit of this process, asked for or from an uncaught exception, takes
// the runs in progress with it instead of leaving them to finish alone.
function killChildrenOnExit() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const child of liveChildren) child.kill('SIGKILL');
  });
}

function deepFreeze(value) {
  if (value !== null && typeof value === 'object') {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

function errorFrom(reply) {
  const Type = { TypeError, RangeError }[reply.name] ?? Error;
  return new Type(reply.message);
}

function measureInChild(libraryPath, checked, rounds) {
  killChildrenOnExit();
  return new Promise((resolve, reject) => {
    const child = fork(__filename, [CHILD_FLAG], {
      execArgv: [], // not the parent's --test, --inspect ...
      stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
      serialization: 'advanced',
    });
    liveChildren.add(child);
    let reply = null;
    child.on('message', (message) => { reply = message; });
    child.on('error', (err) => { if (reply === null) reply = { error: { name: 'Error', message: err.message } }; });
    child.on('exit', (code, signal) => {
      liveChildren.delete(child);
      if (reply !== null && reply.error === undefined) resolve(deepFreeze(reply.result));
      else if (reply !== null) reject(errorFrom(reply.error));
      else reject(new Error(`the measuring process ended (${signal ?? code}) without a result`));
    });
    child.send({ libraryPath, checked, rounds });
  });
}

function childMain() {
  // The parent went away without killing this process: stop the run too.
  const orphaned = () => process.kill(process.pid, 'SIGKILL');
  process.on('disconnect', orphaned);
  process.once('message', async ({ libraryPath, checked, rounds }) => {
    let reply;
    try {
      reply = { result: await measure(new Library(libraryPath), checked, rounds) };
    } catch (err) {
      reply = { error: { name: err.name, message: err.message } };
    }
    process.off('disconnect', orphaned);
    process.send(reply, () => process.disconnect());
  });
}

// --- The run ---

const OPTIONS = ['rounds', 'library'];

function validateOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`options must be an object, got ${Array.isArray(options) ? 'an array' : typeof options}`);
  }
  for (const name of Object.keys(options)) {
    if (!OPTIONS.includes(name)) throw new TypeError(`unknown option '${name}'; the options are ${OPTIONS.join(', ')}`);
  }
  const { library: given } = options;
  if (given !== undefined && given !== null && typeof given !== 'string' && !(given instanceof Library)) {
    throw new TypeError('the library option must be a path or a sorvane.Library');
  }
  return options;
}

// One run at a time per process: the library's pending-target queue is
// process-wide, and runs in children side by side would disturb each
// other's round trips. Each run waits for the one before it.
let previousRun = Promise.resolve();

// Measures the targets and resolves to the ranked result. Rejects before
// anything is looked up, allocated or sent: with a TypeError for a value of
// the wrong kind (targets, a host, a port or id that is not a number, rounds,
// options that are not an object, an unknown option), a RangeError for a
// host longer than 15 bytes (UTF-8) or containing a NUL, a port outside
// 1..65535, an id outside 0..2**32-1 or used twice, rounds above MAX_ROUNDS,
// or a run whose capture buffer would exceed MAX_CAPTURE_BYTES. Rounds below
// 1 count as 1.
async function run(targets, options) {
  const { rounds = 1, library: given } = validateOptions(options);
  const checked = validateTargets(targets);
  validateRounds(rounds, checked.length);
  const lib = library(given); // loads here, so a missing library rejects at once
  const measurement = given instanceof Library
    ? () => measure(lib, checked, rounds)
    : () => measureInChild(lib.path, checked, rounds);
  const mine = previousRun.then(measurement);
  previousRun = mine.catch(() => {});
  return mine;
}

if (require.main === module && process.argv[2] === CHILD_FLAG && process.send) {
  childMain();
}

module.exports = Object.freeze({
  run,
  deriveFigures,
  Library,
  statusName,
  STATUS,
  ...STATUS,
  HOST_SIZE,
  MAX_ROUNDS,
  MAX_CAPTURE_BYTES,
  version: VERSION,
  // For tests of the layout.
  records: Object.freeze({ ProbeTarget, TargetResult, ProbeResult, ProbeOutcome }),
});
