'use strict';
// Node.js binding of libsorvane, over koffi.
//
//   const sorvane = require('sorvane');
//   const run = await sorvane.run([['127.0.0.2', 7], ['127.0.0.2', 7007]], { rounds: 3 });
//   for (const r of run.results)        // best first
//     console.log(r.target.host, r.target.port, r.status_name, r.replies, r.mean_ms);
//
// run() hands the list to the library's measurement entry, sorvane_measure(),
// on one of koffi's worker threads, so the event loop goes on, and copies
// what it reports into frozen plain objects shaped like the Python binding's.
// The library looks the hosts up, tells repeated endpoints, addresses that
// are not one host and bad hosts apart, measures several ports of one
// address in successive runs, ranks them together and derives every figure;
// this module only marshals.
//
// Stopping: every call has a cancel flag in native memory that this side
// writes and the library reads. An AbortSignal given as `signal` sets it, and
// so does an exit of the process (process.exit(), an uncaught exception, a
// SIGINT handler that exits): the library then ends its call within 100 ms,
// every socket and thread released, so the exit is not held up and the next
// call starts at once. Calls are serialised: a run() made while another is
// in progress waits for it.

const koffi = require('koffi');
const path = require('node:path');
const fs = require('node:fs');

const VERSION = require('./package.json').version;
// sorvane.h's SORVANE_MAX_ROUNDS and SORVANE_MAX_HOST_LENGTH, for callers;
// the library checks both.
const MAX_ROUNDS = 1000;
const MAX_HOST_LENGTH = 253;
const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;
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
  PROBE_ERR_CANCELLED: 9,
  PROBE_ERR_ARGUMENT: 10,
  PROBE_ERR_UNRESOLVED: 101,
  PROBE_ERR_DUPLICATE: 102,
  PROBE_ERR_NOT_UNICAST: 103,
  PROBE_ERR_NOT_MEASURED: 104,
  PROBE_ERR_BAD_HOST: 105,
});
const STATUS_NAMES = new Map(Object.entries(STATUS).map(([name, code]) => [code, name]));

function statusName(code) {
  return STATUS_NAMES.get(code) ?? `UNKNOWN(${code})`;
}

// --- Records, in the order and with the natural alignment of sorvane.h ---

const HAS_QUANTILES = 0x2;
const HAS_JITTER = 0x4;
const HAS_IPDV = 0x8;
const FAMILY_NONE = 0;
// The statuses of targets the library probed (it hands their outcomes over).
const PROBED = [STATUS.PROBE_OK, STATUS.PROBE_ERR_SEND, STATUS.PROBE_ERR_NO_REPLY];

const Endpoint = koffi.struct('sorvane_endpoint', {
  host: 'void *', // a NUL-terminated buffer of this side's
  id: 'uint32_t',
  port: 'uint16_t',
  reserved: 'uint16_t',
});

const Figures = koffi.struct('sorvane_figures', {
  replies: 'int32_t',
  expected_replies: 'int32_t',
  mean_ms: 'double',
  rms_ms: 'double',
  stddev_ms: 'double',
  loss_percent: 'double',
  score: 'double',
  probes: 'uint32_t',
  unique_replies: 'uint32_t',
  duplicates: 'uint32_t',
  lost: 'uint32_t',
  reordered: 'uint32_t',
  present: 'uint32_t',
  min_ms: 'double',
  median_ms: 'double',
  p90_ms: 'double',
  p99_ms: 'double',
  max_ms: 'double',
  jitter_ms: 'double',
  ipdv_ms: 'double',
  unique_loss_percent: 'double',
});

const Report = koffi.struct('sorvane_target_report', {
  id: 'uint32_t',
  status: 'int32_t',
  rank: 'uint32_t',
  endpoint_index: 'uint32_t',
  duplicate_of: 'uint32_t',
  run: 'uint32_t',
  port: 'uint16_t',
  family: 'uint16_t',
  scope_id: 'uint32_t',
  address: koffi.array('uint8_t', 16),
  address_text: koffi.array('char', 64, 'String'),
  flags: 'uint32_t',
  stamps: 'uint32_t',
  figures: Figures,
});

const ProbeOutcome = koffi.struct('sorvane_probe_outcome', {
  sequence: 'uint32_t', // 0, 1, 2 ... in the order probes were sent to this target
  sent_us: 'uint32_t', // send time on the library's clock, microseconds (wraps at 2**32)
  rtt_us: 'uint32_t', // this reply's round trip, microseconds; 0 when lost
  arrival: 'uint32_t', // 0-based order of arrival among the target's credited replies
  copy: 'int32_t', // 0: first reply, 1, 2 ...: later copies, -1: no reply
});

// Called by the library on its calling thread (one of koffi's workers);
// koffi hands each call to the event loop and holds the worker meanwhile.
const ProgressCallback = koffi.proto('void sorvane_progress_callback(void *context, uint32_t runs_done, ' +
                                     'uint32_t runs, uint32_t targets_done, uint32_t targets, double expected_seconds)');
const OutcomesCallback = koffi.proto('void sorvane_report_outcomes_callback(void *context, void *report, ' +
                                     'void *outcomes, uint32_t count)');

const Options = koffi.struct('sorvane_measure_options', {
  size: 'uint32_t',
  rounds: 'int32_t',
  resolve_timeout_ms: 'uint32_t',
  family: 'uint32_t',
  timestamps: 'uint32_t',
  reserved: 'uint32_t',
  hosts_file: 'const char *',
  cancel: 'void *',
  on_progress: 'void *',
  on_outcomes: 'void *',
  context: 'void *',
});

const Measurement = koffi.struct('sorvane_measurement', {
  size: 'uint32_t',
  status: 'int32_t',
  report_capacity: 'uint32_t',
  report_count: 'uint32_t',
  runs: 'uint32_t',
  answered: 'uint32_t',
  rounds: 'int32_t',
  timestamps: 'uint32_t',
  duration_s: 'double',
  expected_s: 'double',
  figures: Figures,
  reports: 'void *',
});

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

// A loaded libsorvane. `measure` (the entry run on a worker thread, with a
// Node-style callback) is a plain property, so a caller may wrap it (to
// count calls, for instance).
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
    let entry;
    try {
      entry = handle.func('sorvane_measure', 'int32_t',
                          ['void *', 'uint32_t', koffi.pointer(Options), 'void *']);
    } catch {
      throw new Error(`${loaded} has no sorvane_measure (ordinal 4): a library older than this binding`);
    }
    this.measure = (endpoints, count, options, result, done) => entry.async(endpoints, count, options, result, done);
  }
}

let defaultLibrary = null;

function library(option) {
  if (option instanceof Library) return option;
  if (option !== undefined && option !== null) return new Library(option);
  if (defaultLibrary === null) defaultLibrary = new Library();
  return defaultLibrary;
}

// --- Marshalling: what cannot be handed to C ---

function isInteger(value) {
  return typeof value === 'number' && Number.isInteger(value);
}

// {id, host (a NUL-terminated Buffer), port} per target. Values the library
// judges (an empty or overlong host, port 0) pass through.
function marshalTargets(targets) {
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
    if (encoded.includes(0)) throw new RangeError(`target ${index}: host contains a NUL`);
    if (typeof port !== 'number') throw new TypeError(`target ${index}: port must be a number, got ${typeof port}`);
    if (!isInteger(port) || port < 0 || port > 65535) {
      throw new RangeError(`target ${index}: port must be an integer in 1..65535, got ${String(port)}`);
    }
    if (typeof id !== 'number') throw new TypeError(`target ${index}: id must be a number, got ${typeof id}`);
    if (!isInteger(id) || id < 0 || id > UINT32_MAX) {
      throw new RangeError(`target ${index}: id must be an integer in 0..2**32-1, got ${String(id)}`);
    }
    if (seenIds.has(id)) throw new RangeError(`target ${index}: id ${id} is used twice`);
    seenIds.add(id);
    checked.push({ id, host: Buffer.concat([encoded, Buffer.alloc(1)]), text: encoded, port });
    index += 1;
  }
  return checked;
}

const utf8 = new TextDecoder('utf-8');

function copyFigures(f) {
  const when = (bit, value) => ((f.present & bit) ? value : null);
  return Object.freeze({
    probes: f.probes,
    unique_replies: f.unique_replies,
    duplicates: f.duplicates,
    lost: f.lost,
    reordered: f.reordered,
    unique_loss_percent: f.unique_loss_percent,
    min_ms: when(HAS_QUANTILES, f.min_ms),
    median_ms: when(HAS_QUANTILES, f.median_ms),
    p90_ms: when(HAS_QUANTILES, f.p90_ms),
    p99_ms: when(HAS_QUANTILES, f.p99_ms),
    max_ms: when(HAS_QUANTILES, f.max_ms),
    jitter_ms: when(HAS_JITTER, f.jitter_ms),
    ipdv_ms: when(HAS_IPDV, f.ipdv_ms),
  });
}

function copyResult(report, checked, outcomes) {
  const f = report.figures;
  const target = Object.freeze({
    id: report.id,
    host: utf8.decode(checked[report.endpoint_index].text),
    port: report.port,
    status: report.status,
    status_name: statusName(report.status),
    address: report.family === FAMILY_NONE ? null : report.address_text,
    run: report.run,
    duplicate_of: report.status === STATUS.PROBE_ERR_DUPLICATE ? report.duplicate_of : null,
    rank: report.rank,
    family: report.family === FAMILY_NONE ? null : report.family,
  });
  return Object.freeze({
    target,
    status: target.status,
    status_name: target.status_name,
    replies: f.replies,
    mean_ms: f.mean_ms,
    rms_ms: f.rms_ms,
    stddev_ms: f.stddev_ms,
    loss_percent: f.loss_percent,
    score: f.score,
    outcomes: Object.freeze(outcomes.get(report.endpoint_index) ?? []),
    figures: PROBED.includes(report.status) ? copyFigures(f) : null,
    endpoint_index: report.endpoint_index,
  });
}

function copyMeasurement(measurement, reports, checked, outcomes) {
  const results = reports.map((report) => copyResult(report, checked, outcomes));
  const byInput = [...results].sort((a, b) => a.endpoint_index - b.endpoint_index);
  const f = measurement.figures;
  return Object.freeze({
    status: measurement.status,
    status_name: statusName(measurement.status),
    expected_replies: f.expected_replies,
    mean_ms: f.mean_ms,
    rms_ms: f.rms_ms,
    stddev_ms: f.stddev_ms,
    loss_percent: f.loss_percent,
    score: f.score,
    runs: measurement.runs,
    answered: measurement.answered,
    figures: measurement.answered ? copyFigures(f) : null,
    duration_s: measurement.duration_s,
    expected_s: measurement.expected_s,
    targets: Object.freeze(byInput.map((r) => r.target)),
    results: Object.freeze(results),
  });
}

// --- The call ---

// The cancel flags of the calls in flight: an exit of the process sets them,
// so the library returns at once instead of holding the exit up.
const inFlight = new Set();
let exitHookInstalled = false;

function cancelOnExit() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const flag of inFlight) koffi.encode(flag, 'int32_t', 1);
  });
}

function measure(lib, checked, { rounds, family, hostsFile, resolveTimeoutMs, onProgress, signal }) {
  cancelOnExit();
  const count = checked.length;
  // With both families a name may give two targets.
  const capacity = family === 'both' ? count * 2 : count;
  const endpoints = koffi.alloc(Endpoint, Math.max(count, 1));
  koffi.encode(endpoints, koffi.array(Endpoint, Math.max(count, 1)),
               checked.length ? checked.map((t) => ({ host: t.host, id: t.id, port: t.port, reserved: 0 }))
                 : [{ host: null, id: 0, port: 0, reserved: 0 }]);
  const reports = koffi.alloc(Report, Math.max(capacity, 1));
  const result = koffi.alloc(Measurement, 1);
  koffi.encode(result, Measurement, {
    size: koffi.sizeof(Measurement), status: 0, report_capacity: capacity, report_count: 0, runs: 0, answered: 0,
    rounds: 0, timestamps: 0, duration_s: 0, expected_s: 0, figures: {}, reports,
  });
  const flag = koffi.alloc('int32_t', 1);
  koffi.encode(flag, 'int32_t', 0);
  const outcomes = new Map();
  let failure = null;
  const onOutcomes = koffi.register((context, report, records, n) => {
    try {
      const index = koffi.decode(report, Report).endpoint_index;
      outcomes.set(index, n > 0 ? koffi.decode(records, ProbeOutcome, n).map((o) => Object.freeze(o)) : []);
    } catch (err) {
      failure ??= err; // must not unwind into the library
    }
  }, koffi.pointer(OutcomesCallback));
  const progress = onProgress ? koffi.register((context, runsDone, runs, targetsDone, targets, expected) => {
    try {
      onProgress({ runs_done: runsDone, runs, targets_done: targetsDone, targets, expected_seconds: expected });
    } catch (err) {
      failure ??= err; // stops the call
      koffi.encode(flag, 'int32_t', 1);
    }
  }, koffi.pointer(ProgressCallback)) : null;
  const abort = () => koffi.encode(flag, 'int32_t', 1);
  if (signal) {
    if (signal.aborted) abort();
    signal.addEventListener('abort', abort, { once: true });
  }
  inFlight.add(flag);
  const options = {
    size: koffi.sizeof(Options), rounds, resolve_timeout_ms: resolveTimeoutMs, family: RESOLVE.get(family ?? 0),
    timestamps: 0, reserved: 0, hosts_file: hostsFile ?? null, cancel: flag, on_progress: progress, on_outcomes: onOutcomes,
    context: null,
  };
  return new Promise((resolve, reject) => {
    lib.measure(endpoints, count, options, result, (err, status) => {
      inFlight.delete(flag);
      signal?.removeEventListener('abort', abort);
      koffi.unregister(onOutcomes);
      if (progress) koffi.unregister(progress);
      try {
        if (err) throw err;
        if (failure) throw failure;
        if (status === STATUS.PROBE_ERR_CANCELLED && signal?.aborted) {
          throw signal.reason ?? new DOMException('the measurement was aborted', 'AbortError');
        }
        if (status === STATUS.PROBE_ERR_ARGUMENT) {
          throw new RangeError(`the library refused the arguments (rounds must be 0..${MAX_ROUNDS}, got ${rounds})`);
        }
        const measurement = koffi.decode(result, Measurement);
        const copied = koffi.decode(reports, Report, measurement.report_count);
        resolve(copyMeasurement(measurement, copied, checked, outcomes));
      } catch (e) {
        reject(e);
      } finally {
        for (const block of [endpoints, reports, result, flag]) koffi.free(block);
      }
    });
  });
}

// --- The run ---

const OPTIONS = ['rounds', 'library', 'signal', 'family', 'hostsFile', 'resolveTimeoutMs', 'onProgress'];
// The family choices and the library's values for them.
const RESOLVE = new Map([[0, 0], [4, 4], [6, 6], ['both', 10]]);

function validateOptions(asked) {
  const options = asked ?? {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`options must be an object, got ${Array.isArray(options) ? 'an array' : typeof options}`);
  }
  for (const name of Object.keys(options)) {
    if (!OPTIONS.includes(name)) throw new TypeError(`unknown option '${name}'; the options are ${OPTIONS.join(', ')}`);
  }
  const { library: given, rounds = 1, signal, family = 0, hostsFile, resolveTimeoutMs = 0, onProgress } = options;
  if (given !== undefined && given !== null && typeof given !== 'string' && !(given instanceof Library)) {
    throw new TypeError('the library option must be a path or a sorvane.Library');
  }
  if (!isInteger(rounds)) throw new TypeError(`rounds must be an integer, got ${String(rounds)}`);
  if (rounds < INT32_MIN || rounds > INT32_MAX) throw new RangeError(`rounds must be at most ${MAX_ROUNDS}, got ${rounds}`);
  if (!isInteger(resolveTimeoutMs) || resolveTimeoutMs < 0 || resolveTimeoutMs > UINT32_MAX) {
    throw new TypeError(`resolveTimeoutMs must be an integer in 0..2**32-1, got ${String(resolveTimeoutMs)}`);
  }
  if (family !== null && !RESOLVE.has(family)) throw new RangeError(`family must be 0, 4, 6 or 'both', got ${String(family)}`);
  if (hostsFile !== undefined && hostsFile !== null && typeof hostsFile !== 'string') {
    throw new TypeError('hostsFile must be a path');
  }
  if (onProgress !== undefined && onProgress !== null && typeof onProgress !== 'function') {
    throw new TypeError('onProgress must be a function');
  }
  if (signal !== undefined && signal !== null && !(signal instanceof AbortSignal)) {
    throw new TypeError('signal must be an AbortSignal');
  }
  return { given, rounds, signal, family, hostsFile, resolveTimeoutMs, onProgress };
}

// One measurement at a time per process (the library refuses an overlapping
// one): each run waits for the one before it.
let previousRun = Promise.resolve();

// Measures the targets and resolves to the ranked result. Rejects before
// anything is looked up or sent: with a TypeError for a value of the wrong
// kind (targets, a host, a port or id that is not a number, rounds, options
// that are not an object, an unknown option), a RangeError for a host with a
// NUL, a port outside 0..65535, an id outside 0..2**32-1 or used twice, or
// rounds the library refuses (above MAX_ROUNDS, below 0; 0 is the library's
// default of 10), or a family other than 0 (a name's IPv4 address when it has
// one, else its IPv6 address), 4, 6 (that family only) or 'both' (each family
// a name has, as a target of its own). With `signal` aborted during the run it rejects with the
// signal's reason once the library has stopped (within 100 ms).
async function run(targets, options) {
  const { given, ...settings } = validateOptions(options);
  const checked = marshalTargets(targets);
  const lib = library(given); // loads here, so a missing library rejects at once
  const mine = previousRun.then(() => measure(lib, checked, settings));
  previousRun = mine.catch(() => {});
  return mine;
}

module.exports = Object.freeze({
  run,
  Library,
  statusName,
  STATUS,
  ...STATUS,
  MAX_ROUNDS,
  MAX_HOST_LENGTH,
  version: VERSION,
  // For tests of the layout.
  records: Object.freeze({ Endpoint, Figures, Report, Options, Measurement, ProbeOutcome }),
});
