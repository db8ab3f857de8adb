'use strict';
// Node.js binding of libsorvane, over koffi.
//
//   const sorvane = require('./sorvane');
//   const run = await sorvane.run([['127.0.0.2', 7], { host: '192.0.2.10', port: 7007, id: 42 }],
//                                 { rounds: 3 });
//   for (const r of run.results)        // best first
//     console.log(r.target.host, r.status_name, r.replies, r.mean_ms, r.score);
//
// run() builds the target records on the heap the library frees them from
// (libc malloc on Linux, HeapAlloc(GetProcessHeap(), 0, size) on Windows),
// makes the blocking call on one of koffi's worker threads, so the event loop
// goes on, copies the outcome into frozen plain objects shaped like the
// Python binding's, and always releases the records with sorvanefree()
// before it settles. Runs are serialised: a run() made while another is in
// progress waits for it.

const koffi = require('koffi');
const path = require('node:path');
const fs = require('node:fs');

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
  // Next to this module, then the installed layout: this module in
  // <prefix>/share/sorvane/node, the library in <prefix>/lib (Windows: bin).
  const prefix = path.join(__dirname, '..', '..', '..');
  const libdir = path.join(prefix, process.platform === 'win32' ? 'bin' : 'lib');
  const found = [__dirname, libdir].flatMap((dir) => libraryNames().map((name) => path.join(dir, name)));
  return found.filter((p) => fs.existsSync(p)).concat(libraryNames());
}

// A loaded libsorvane. `call` (the export run on a worker thread, with a
// Node-style callback), `free` and `heap` are plain properties, so a caller
// may wrap them (to count releases, for instance).
class Library {
  constructor(libraryPath) {
    if (process.platform === 'win32' && koffi.sizeof('void *') !== 4) {
      throw new Error('sorvane.dll is a 32-bit library; it needs a 32-bit (ia32) Node.js');
    }
    const errors = [];
    let handle = null;
    let loaded = null;
    for (const candidate of candidates(libraryPath)) {
      try {
        handle = koffi.load(candidate);
        loaded = candidate;
        break;
      } catch (err) {
        errors.push(`${candidate}: ${err.message}`);
      }
    }
    if (handle === null) throw new Error(`cannot load libsorvane (tried ${errors.join('; ')})`);
    this.path = loaded;
    const sorvane = handle.func('sorvane', 'void *', ['void *', 'int32_t', 'void *', 'void *']);
    this.call = (head, rounds, done) => sorvane.async(head, rounds, null, null, done);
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
    if (!isInteger(port) || port < 1 || port > 65535) {
      throw new RangeError(`target ${index}: port must be an integer in 1..65535, got ${String(port)}`);
    }
    if (!isInteger(id) || id < 0 || id > UINT32_MAX) {
      throw new RangeError(`target ${index}: id must be an integer in 0..2**32-1, got ${String(id)}`);
    }
    if (seenIds.has(id)) throw new RangeError(`target ${index}: id ${id} is used twice`);
    seenIds.add(id);
    const field = new Uint8Array(HOST_SIZE);
    field.set(encoded);
    checked.push({ id, host: field, port });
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
        host: t.host,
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

function callAsync(lib, head, rounds) {
  return new Promise((resolve, reject) => {
    lib.call(head, rounds, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

async function runLocked(lib, checked, rounds) {
  const blocks = buildList(lib.heap, checked);
  let result;
  try {
    result = await callAsync(lib, blocks.length ? blocks[0] : null, rounds);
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
  try {
    return copyRun(result);
  } finally {
    lib.free(result);
  }
}

// One run at a time per process: the library's pending-target queue is
// process-wide. Each run waits for the one before it.
let previousRun = Promise.resolve();

// Measures the targets and resolves to the ranked result. Rejects with a
// TypeError or RangeError for bad input before anything is allocated or
// sent: a host longer than 15 bytes (UTF-8) or containing a NUL, a port
// outside 1..65535, an id outside 0..2**32-1 or used twice, rounds that are
// not an integer or above MAX_ROUNDS, or a run whose capture buffer would
// exceed MAX_CAPTURE_BYTES. Rounds below 1 count as 1.
async function run(targets, options = {}) {
  const { rounds = 1 } = options;
  const checked = validateTargets(targets);
  validateRounds(rounds, checked.length);
  const lib = library(options.library);
  const mine = previousRun.then(() => runLocked(lib, checked, rounds));
  previousRun = mine.catch(() => {});
  return mine;
}

module.exports = Object.freeze({
  run,
  Library,
  statusName,
  STATUS,
  ...STATUS,
  HOST_SIZE,
  MAX_ROUNDS,
  MAX_CAPTURE_BYTES,
  version: VERSION,
  // For tests of the layout.
  records: Object.freeze({ ProbeTarget, TargetResult, ProbeResult }),
});
