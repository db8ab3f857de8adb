"""Python binding for libsorvane (standard library only, ctypes).

    import sorvane
    run = sorvane.run([("127.0.0.2", 7), ("127.0.0.2", 7007)], rounds=3)
    for r in run.results:            # best first
        print(r.target.host, r.target.port, r.status_name, r.replies, r.mean_ms)

A target is an Endpoint(host, port[, id]) or a (host, port) or (host, port, id)
tuple; without an id a target gets its index in the list.

The binding looks the hosts up itself and plans the measurement as
sorvane-probe does: a target with the address and port of an earlier one is
its duplicate (PROBE_ERR_DUPLICATE, duplicate_of names the earlier id) and is
not probed again, and several ports of one address go into successive library
runs (the library would take the second port as a duplicate). The results of
the runs are merged into one ranking. Each run lasts about 1.5 s plus its
sending.

The call blocks the calling thread, but the library runs on a worker thread
and the caller waits in short slices, so Ctrl-C raises KeyboardInterrupt at
once. The library cannot stop a run it has begun: the worker finishes that
library run in the background (making no further ones) and releases its
records, and the next run() waits for it before it starts.

The library is found, in this order: the `library` argument of run() or
Library(), the SORVANE_LIBRARY environment variable, next to this module, in
the installed layout (this module in <prefix>/share/sorvane/python, the
library in <prefix>/lib or, on Windows, <prefix>/bin), then the platform's
loader. A library file of another system or pointer size than the process's
(the 32-bit sorvane.dll in a 64-bit Python, say) is refused with a message
naming the file the process needs.

The results are plain dataclasses copied out of the library's records; the
records themselves are always released with sorvanefree() before run()
returns or raises.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import socket
import struct
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

__version__ = "0.1.0"

__all__ = [
    "Endpoint",
    "Target",
    "TargetResult",
    "RunResult",
    "Library",
    "Outcome",
    "Figures",
    "derive_figures",
    "run",
    "status_name",
    "HOST_SIZE",
    "MAX_ROUNDS",
    "MAX_CAPTURE_BYTES",
]

HOST_SIZE = 16  # the host field, NUL included

# The same limit as sorvane-probe's: 1000 rounds already keep a run of two
# targets busy for about 10 s.
MAX_ROUNDS = 1000
# The library holds every reply of a run in one capture buffer of rounds x
# targets x 10 slots, each slot with its 8-byte payload 40 bytes on a 64-bit
# build (36 on 32-bit). Runs that would need more than this are refused.
MAX_CAPTURE_BYTES = 1 << 30
_CAPTURE_SLOTS_PER_ROUND = 10
_CAPTURE_SLOT_BYTES = 40

PROBE_OK = 0
PROBE_ERR_WINSOCK = 1
PROBE_ERR_SOCKET = 2
PROBE_ERR_BIND = 3
PROBE_ERR_NO_TARGETS = 4
PROBE_ERR_SELECT = 5
PROBE_ERR_SEND = 6
PROBE_ERR_NO_REPLY = 8
PROBE_ERR_UNRESOLVED = 101
PROBE_ERR_DUPLICATE = 102

_STATUS_NAMES = {
    PROBE_OK: "PROBE_OK",
    PROBE_ERR_WINSOCK: "PROBE_ERR_WINSOCK",
    PROBE_ERR_SOCKET: "PROBE_ERR_SOCKET",
    PROBE_ERR_BIND: "PROBE_ERR_BIND",
    PROBE_ERR_NO_TARGETS: "PROBE_ERR_NO_TARGETS",
    PROBE_ERR_SELECT: "PROBE_ERR_SELECT",
    PROBE_ERR_SEND: "PROBE_ERR_SEND",
    PROBE_ERR_NO_REPLY: "PROBE_ERR_NO_REPLY",
    PROBE_ERR_UNRESOLVED: "PROBE_ERR_UNRESOLVED",
    PROBE_ERR_DUPLICATE: "PROBE_ERR_DUPLICATE",
}
for _code, _name in _STATUS_NAMES.items():
    globals()[_name] = _code
    __all__.append(_name)

_UNRESOLVED_ADDRESS = 0xFFFFFFFF
_INT32_MAX = 2**31 - 1
_UINT32_MAX = 2**32 - 1


def status_name(code: int) -> str:
    """The symbolic name of a run or target status code."""
    return _STATUS_NAMES.get(code, "UNKNOWN(%d)" % code)


# --- Records, in the order and with the natural alignment of the C header ---


class _ProbeTarget(ctypes.Structure):
    pass


_ProbeTarget._fields_ = [
    ("id", ctypes.c_uint32),
    ("status", ctypes.c_int32),
    ("address", ctypes.c_uint32),
    ("host", ctypes.c_char * HOST_SIZE),
    ("port", ctypes.c_uint16),
    ("next", ctypes.POINTER(_ProbeTarget)),
]


class _TargetResult(ctypes.Structure):
    pass


_TargetResult._fields_ = [
    ("target", ctypes.POINTER(_ProbeTarget)),
    ("replies", ctypes.c_int32),
    ("mean_ms", ctypes.c_double),
    ("rms_ms", ctypes.c_double),
    ("stddev_ms", ctypes.c_double),
    ("loss_percent", ctypes.c_double),
    ("score", ctypes.c_double),
    ("next", ctypes.POINTER(_TargetResult)),
]


class _ProbeResult(ctypes.Structure):
    _fields_ = [
        ("targets", ctypes.POINTER(_ProbeTarget)),
        ("status", ctypes.c_int32),
        ("expected_replies", ctypes.c_int32),
        ("mean_ms", ctypes.c_double),
        ("rms_ms", ctypes.c_double),
        ("stddev_ms", ctypes.c_double),
        ("loss_percent", ctypes.c_double),
        ("score", ctypes.c_double),
        ("results", ctypes.POINTER(_TargetResult)),
    ]


# Callbacks use cdecl on every platform (CFUNCTYPE, never WINFUNCTYPE).
_TargetCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(_TargetResult))
_SummaryCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(_ProbeResult))
# One probe_outcome record: sequence, sent_us, rtt_us, arrival (uint32) and
# copy (int32), 20 bytes without padding on every platform.
_OUTCOME_LAYOUT = struct.Struct("=IIIIi")
_OutcomeCallback = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.POINTER(_ProbeTarget), ctypes.c_void_p, ctypes.c_uint32
)

# The 32-bit Windows layout is the binary interface hosts are built against.
if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
    assert ctypes.sizeof(_ProbeTarget) == 36 and _ProbeTarget.next.offset == 32
    assert ctypes.sizeof(_TargetResult) == 56 and _TargetResult.next.offset == 48
    assert ctypes.sizeof(_ProbeResult) == 64 and _ProbeResult.results.offset == 56


# --- Plain results ---


@dataclass(frozen=True)
class Endpoint:
    """One target to measure: a host name or dotted IPv4 text and a UDP port."""

    host: Union[str, bytes]
    port: int
    id: Optional[int] = None


@dataclass(frozen=True)
class Target:
    """A target as the library left it."""

    id: int
    host: str
    port: int
    status: int
    status_name: str
    address: Optional[str]  # dotted IPv4; None when the host gave no address
    run: int = 0  # the 1-based library run that probed it; 0 when none did
    duplicate_of: Optional[int] = None  # for a duplicate: the id of the earlier target


class Outcome(NamedTuple):
    """One probe's outcome as the library hands it over: one per reply
    credited to a probe, and one for each probe that got none."""

    sequence: int  # 0, 1, 2 ... in the order probes were sent to this target
    sent_us: int  # send time on the library's clock, microseconds (wraps at 2**32)
    rtt_us: int  # this reply's round trip, microseconds; 0 when lost
    arrival: int  # 0-based order of arrival among the target's credited replies
    copy: int  # 0: first reply, 1, 2 ...: later copies, -1: no reply


@dataclass(frozen=True)
class Figures:
    """The distribution of a target's round trips, derived from its
    outcomes the same way sorvane-probe derives them (see derive_figures)."""

    probes: int  # distinct sequence numbers
    unique_replies: int  # probes with a first reply
    duplicates: int  # copies beyond the first reply
    lost: int  # probes without a reply
    reordered: int  # first replies that arrived after a later probe's first reply
    unique_loss_percent: float  # lost probes as a share of all, 0-100
    min_ms: Optional[float]  # None when no reply
    median_ms: Optional[float]
    p90_ms: Optional[float]
    p99_ms: Optional[float]
    max_ms: Optional[float]
    jitter_ms: Optional[float]  # RFC 3550 interarrival estimate; None below two replies
    ipdv_ms: Optional[float]  # mean |IPDV| of consecutive probes; None without such a pair


@dataclass(frozen=True)
class TargetResult:
    """The figures of one target."""

    target: Target
    replies: int
    mean_ms: float
    rms_ms: float
    stddev_ms: float
    loss_percent: float
    score: float
    # Every probe's outcome, ordered by sequence, then copy, and the figures
    # derived from them; () and None for a target the library did not probe
    # (or a library without sorvane_outcomes).
    outcomes: Tuple[Outcome, ...] = ()
    figures: Optional[Figures] = None

    @property
    def status(self) -> int:
        return self.target.status

    @property
    def status_name(self) -> str:
        return self.target.status_name


@dataclass(frozen=True)
class RunResult:
    """The outcome of one run: run figures, targets in the caller's order and
    per-target results ranked best first."""

    status: int
    status_name: str
    expected_replies: int
    mean_ms: float
    rms_ms: float
    stddev_ms: float
    loss_percent: float
    score: float
    targets: Tuple[Target, ...]
    results: Tuple[TargetResult, ...]
    runs: int = 1  # library runs made: one per port shared by an address, 0 when none was usable


def _copy_target(record: _ProbeTarget) -> Target:
    address = record.address
    dotted = None
    if address != _UNRESOLVED_ADDRESS:
        # The value is in network order in memory: its native bytes are the
        # address bytes.
        dotted = socket.inet_ntoa(struct.pack("=I", address))
    return Target(
        id=record.id,
        host=record.host.decode("utf-8", "replace"),
        port=record.port,
        status=record.status,
        status_name=status_name(record.status),
        address=dotted,
    )


def _copy_target_result(record: _TargetResult) -> TargetResult:
    return TargetResult(
        target=_copy_target(record.target.contents),
        replies=record.replies,
        mean_ms=record.mean_ms,
        rms_ms=record.rms_ms,
        stddev_ms=record.stddev_ms,
        loss_percent=record.loss_percent,
        score=record.score,
    )


def _walk(head):
    while head:
        node = head.contents
        yield node
        head = node.next


def _copy_run(record: _ProbeResult) -> RunResult:
    return RunResult(
        status=record.status,
        status_name=status_name(record.status),
        expected_replies=record.expected_replies,
        mean_ms=record.mean_ms,
        rms_ms=record.rms_ms,
        stddev_ms=record.stddev_ms,
        loss_percent=record.loss_percent,
        score=record.score,
        targets=tuple(_copy_target(t) for t in _walk(record.targets)),
        results=tuple(_copy_target_result(r) for r in _walk(record.results)),
    )


# --- The heap the library frees target records on ---


class _Heap:
    """Allocates blocks the library can free: the process heap on Windows,
    the C library's malloc elsewhere."""

    def __init__(self) -> None:
        if sys.platform == "win32":
            kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            kernel32.GetProcessHeap.restype = ctypes.c_void_p
            kernel32.GetProcessHeap.argtypes = []
            kernel32.HeapAlloc.restype = ctypes.c_void_p
            kernel32.HeapAlloc.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_size_t]
            kernel32.HeapFree.restype = ctypes.c_int
            kernel32.HeapFree.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
            heap = kernel32.GetProcessHeap()
            self.alloc = lambda size: kernel32.HeapAlloc(heap, 0, size)
            self.release = lambda block: kernel32.HeapFree(heap, 0, block)
        else:
            libc = ctypes.CDLL(ctypes.util.find_library("c"))
            libc.malloc.restype = ctypes.c_void_p
            libc.malloc.argtypes = [ctypes.c_size_t]
            libc.free.restype = None
            libc.free.argtypes = [ctypes.c_void_p]
            self.alloc = libc.malloc
            self.release = libc.free


# --- Loading ---


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["sorvane.dll"]
    if sys.platform == "darwin":
        return ["libsorvane.0.dylib", "libsorvane.dylib"]
    return ["libsorvane.so.0", "libsorvane.so"]


def _pointer_bits() -> int:
    return 8 * ctypes.sizeof(ctypes.c_void_p)


def _needed_library() -> str:
    """The file this process can load, in words for an error message."""
    if sys.platform == "win32":
        arch = "x64" if _pointer_bits() == 64 else "x86"
        return "the %d-bit sorvane.dll (from sorvane-%s-windows-%s.zip or the %s wheel)" % (
            _pointer_bits(), __version__, arch, "win_amd64" if arch == "x64" else "win32")
    return "a %d-bit %s" % (_pointer_bits(), _library_names()[0])


def _binary_kind(path: str) -> Optional[Tuple[str, int]]:
    """("ELF" or "PE", pointer bits) of a shared library file; None when the
    header is neither."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF":
                return "ELF", 64 if head[4] == 2 else 32
            if head[:2] == b"MZ" and len(head) == 64:
                f.seek(struct.unpack_from("<I", head, 0x3C)[0])
                pe = f.read(6)
                if pe[:4] == b"PE\0\0":
                    machine = struct.unpack_from("<H", pe, 4)[0]
                    return "PE", 64 if machine in (0x8664, 0xAA64) else 32
    except OSError:
        pass
    return None


def _check_architecture(path: str) -> None:
    """Refuses, with a message naming the file needed, a library built for
    another system or pointer size than this process's."""
    kind = _binary_kind(path)
    if kind is None:
        return
    wanted = ("PE" if sys.platform == "win32" else "ELF", _pointer_bits())
    if kind != wanted:
        what = "%d-bit %s" % (kind[1], "Windows DLL" if kind[0] == "PE" else "ELF library")
        raise OSError("%s is a %s; this %d-bit Python needs %s" % (path, what, _pointer_bits(), _needed_library()))


def _candidates(explicit: Optional[str]) -> List[str]:
    if explicit:
        return [os.fspath(explicit)]
    from_env = os.environ.get("SORVANE_LIBRARY")
    if from_env:
        return [from_env]
    here = os.path.dirname(os.path.abspath(__file__))
    names = _library_names()
    found = [os.path.join(here, n) for n in names]
    # Installed: <prefix>/share/sorvane/python/sorvane.py.
    prefix = os.path.normpath(os.path.join(here, os.pardir, os.pardir, os.pardir))
    libdir = "bin" if sys.platform == "win32" else "lib"
    found += [os.path.join(prefix, libdir, n) for n in names]
    return [p for p in found if os.path.isfile(p)] + names


class Library:
    """A loaded libsorvane with its two exports typed.

    `sorvane` and `sorvanefree` are plain attributes, so a caller may wrap
    them (to count releases, for instance)."""

    def __init__(self, path: Optional[str] = None) -> None:
        errors = []
        handle = None
        candidates = _candidates(path)
        for candidate in candidates:
            try:
                if os.path.isfile(candidate):
                    _check_architecture(candidate)
                handle = ctypes.CDLL(candidate)
                break
            except OSError as exc:
                errors.append("%s: %s" % (candidate, exc))
        if handle is None:
            raise OSError(
                "cannot load libsorvane: this process needs %s (tried %s); set SORVANE_LIBRARY "
                "to the library's path or pass library=PATH" % (_needed_library(), "; ".join(errors))
            )
        self.path = candidate
        self.handle = handle
        self.sorvane = handle.sorvane
        self.sorvane.restype = ctypes.POINTER(_ProbeResult)
        self.sorvane.argtypes = [
            ctypes.POINTER(_ProbeTarget),
            ctypes.c_int32,
            _TargetCallback,
            _SummaryCallback,
        ]
        self.sorvanefree = handle.sorvanefree
        # The same run with every probe's outcome handed over; None in a
        # library older than this export.
        self.sorvane_outcomes = getattr(handle, "sorvane_outcomes", None)
        if self.sorvane_outcomes is not None:
            self.sorvane_outcomes.restype = ctypes.POINTER(_ProbeResult)
            self.sorvane_outcomes.argtypes = [
                ctypes.POINTER(_ProbeTarget),
                ctypes.c_int32,
                _TargetCallback,
                _SummaryCallback,
                _OutcomeCallback,
                ctypes.c_void_p,
            ]
        self.sorvanefree.restype = None
        self.sorvanefree.argtypes = [ctypes.POINTER(_ProbeResult)]
        self.heap = _Heap()


_default_library: Optional[Library] = None
_load_lock = threading.Lock()
# One run at a time per process: the library's pending-target queue is
# process-wide. The worker of each run() holds this lock for the whole
# measurement, so callers on other threads, and the call after an interrupted
# one, wait their turn. A call from a callback is refused: callbacks belong to
# a run() that has not returned yet.
_run_lock = threading.Lock()
_in_callback = threading.local()
# How long the calling thread waits at a time for the worker: the longest a
# KeyboardInterrupt can be delayed where waits are not interrupted (Windows).
_WAIT_SLICE_S = 0.05


def _library(library: Union[Library, str, None]) -> Library:
    global _default_library
    if isinstance(library, Library):
        return library
    if library is not None:
        return Library(library)
    with _load_lock:
        if _default_library is None:
            _default_library = Library()
        return _default_library


# --- Validation ---

TargetLike = Union[Endpoint, Tuple[Union[str, bytes], int], Tuple[Union[str, bytes], int, int]]


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _validate(targets: Iterable[TargetLike]) -> List[Tuple[int, bytes, int]]:
    checked = []
    seen_ids = set()
    for index, entry in enumerate(targets):
        if isinstance(entry, Endpoint):
            host, port, ident = entry.host, entry.port, entry.id
        elif isinstance(entry, tuple) and len(entry) in (2, 3):
            host, port = entry[0], entry[1]
            ident = entry[2] if len(entry) == 3 else None
        else:
            raise ValueError("target %d: expected Endpoint or (host, port[, id]), got %r" % (index, entry))
        if ident is None:
            ident = index
        if isinstance(host, str):
            encoded = host.encode("utf-8")
        elif isinstance(host, bytes):
            encoded = host
        else:
            raise ValueError("target %d: host must be str or bytes, got %r" % (index, host))
        if len(encoded) > HOST_SIZE - 1:
            raise ValueError(
                "target %d: host %r is %d bytes; at most %d fit" % (index, host, len(encoded), HOST_SIZE - 1)
            )
        if b"\0" in encoded:
            raise ValueError("target %d: host %r contains a NUL" % (index, host))
        if not _is_int(port) or not 1 <= port <= 65535:
            raise ValueError("target %d: port must be an integer in 1..65535, got %r" % (index, port))
        if not _is_int(ident) or not 0 <= ident <= _UINT32_MAX:
            raise ValueError("target %d: id must be an integer in 0..2**32-1, got %r" % (index, ident))
        if ident in seen_ids:
            raise ValueError("target %d: id %d is used twice" % (index, ident))
        seen_ids.add(ident)
        checked.append((ident, encoded, port))
    return checked


# --- Derived figures, computed as sorvane-probe computes them ---


def _quantile_of_sorted(values: Sequence[float], fraction: float) -> float:
    """Linear interpolation between closest ranks: h = (n - 1) q."""
    h = (len(values) - 1) * min(max(fraction, 0.0), 1.0)
    below = math.floor(h)
    if below + 1 >= len(values):
        return values[-1]
    return values[below] + (h - below) * (values[below + 1] - values[below])


def derive_figures(outcomes: Iterable[Outcome]) -> Figures:
    """The distribution of one target's round trips from its outcomes (in
    any order: Outcome tuples, plain 5-tuples or dicts with their fields).

    A probe is a distinct sequence number; its record with copy 0 is its
    first reply, copy 1, 2 ... are duplicates, copy -1 a probe without reply.
    min, median, p90, p99 and max are over first replies only, interpolated
    linearly between closest ranks. jitter is RFC 3550's estimate over the
    answered probes in sequence order (J += (|D| - J) / 16 from 0); ipdv is
    the mean |D| over consecutive sequence numbers both answered; reordered
    counts first replies that arrived after a later probe's first reply."""
    records = (Outcome(**o) if isinstance(o, dict) else Outcome(*o) for o in outcomes)
    ordered = sorted(records, key=lambda o: (o.sequence, o.copy))
    probes = duplicates = 0
    firsts = []  # (sequence, arrival, rtt_ms) in sequence order
    previous_sequence = None
    for o in ordered:
        if o.sequence != previous_sequence:
            probes += 1
            previous_sequence = o.sequence
        if o.copy == 0:
            firsts.append((o.sequence, o.arrival, o.rtt_us / 1000.0))
        elif o.copy > 0:
            duplicates += 1
    reordered = 0
    earliest_later = _UINT32_MAX
    for _, arrival, _ in reversed(firsts):
        if arrival > earliest_later:
            reordered += 1
        earliest_later = min(earliest_later, arrival)
    ms = sorted(rtt for _, _, rtt in firsts)
    order = (None,) * 5
    if ms:
        order = (ms[0], _quantile_of_sorted(ms, 0.5), _quantile_of_sorted(ms, 0.9), _quantile_of_sorted(ms, 0.99), ms[-1])
    jitter = ipdv = None
    if len(firsts) >= 2:
        jitter, ipdv_sum, ipdv_pairs = 0.0, 0.0, 0
        for (sequence_a, _, rtt_a), (sequence_b, _, rtt_b) in zip(firsts, firsts[1:]):
            difference = abs(rtt_b - rtt_a)
            jitter += (difference - jitter) / 16.0
            if sequence_b == sequence_a + 1:
                ipdv_sum += difference
                ipdv_pairs += 1
        ipdv = ipdv_sum / ipdv_pairs if ipdv_pairs else None
    lost = probes - len(firsts)
    return Figures(
        probes=probes,
        unique_replies=len(firsts),
        duplicates=duplicates,
        lost=lost,
        reordered=reordered,
        unique_loss_percent=100.0 * lost / probes if probes else 0.0,
        min_ms=order[0],
        median_ms=order[1],
        p90_ms=order[2],
        p99_ms=order[3],
        max_ms=order[4],
        jitter_ms=jitter,
        ipdv_ms=ipdv,
    )


# --- Planning: addresses and runs, as sorvane-probe plans them ---


class _Cancelled(Exception):
    """The caller stopped waiting: no further library run is made."""


def _resolve(host: bytes) -> Optional[str]:
    """The dotted IPv4 address of a host, looked up as the library looks it
    up (the system's resolver, then dotted text); None when there is none.
    255.255.255.255 is the library's mark of an unresolved target."""
    packed = None
    try:
        found = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_DGRAM)
        if found:
            packed = socket.inet_aton(found[0][4][0])
    except (OSError, UnicodeError, ValueError):
        pass
    if packed is None:
        try:
            packed = socket.inet_aton(host.decode("latin-1"))
        except (OSError, ValueError):
            return None
    return None if packed == b"\xff\xff\xff\xff" else socket.inet_ntoa(packed)


@dataclass
class _Planned:
    ident: int
    host: bytes
    port: int
    address: Optional[str]
    run: int = 0  # 1-based; 0 for unresolved targets and duplicates
    duplicate_of: Optional[int] = None


def _plan(checked, resolve, cancelled: threading.Event) -> List[_Planned]:
    """Each host looked up once; the k-th distinct port given for an address
    goes to run k; a target with the address and port of an earlier one is
    its duplicate."""
    addresses = {}
    planned = []
    first_with_endpoint = {}
    runs_of_address = {}
    for ident, host, port in checked:
        if host not in addresses:
            if cancelled.is_set():
                raise _Cancelled()
            addresses[host] = resolve(host)
        target = _Planned(ident, host, port, addresses[host])
        if target.address is not None:
            endpoint = (target.address, port)
            if endpoint in first_with_endpoint:
                target.duplicate_of = first_with_endpoint[endpoint]
            else:
                first_with_endpoint[endpoint] = ident
                target.run = runs_of_address[target.address] = runs_of_address.get(target.address, 0) + 1
        planned.append(target)
    return planned


# --- The runs ---


def _call_library(lib: Library, members: Sequence[Tuple[int, bytes, int]], rounds: int):
    """One library run of (library id, dotted host, port) records: the copy
    of its result and each probed record's outcomes by library id; the
    records released."""
    outcomes: Dict[int, Tuple[Outcome, ...]] = {}
    failure: List[BaseException] = []

    def take_outcomes(_context, target, records, count):
        try:
            data = ctypes.string_at(records, count * _OUTCOME_LAYOUT.size) if count else b""
            outcomes[target.contents.id] = tuple(Outcome._make(r) for r in _OUTCOME_LAYOUT.iter_unpack(data))
        except BaseException as exc:  # must not unwind through C
            failure.append(exc)

    on_outcomes = _OutcomeCallback(take_outcomes)
    head, blocks = _build_list(lib.heap, members)
    try:
        if lib.sorvane_outcomes is not None:
            result = lib.sorvane_outcomes(head, rounds, _TargetCallback(), _SummaryCallback(), on_outcomes, None)
        else:
            result = lib.sorvane(head, rounds, _TargetCallback(), _SummaryCallback())
    except BaseException:
        # Raised by ctypes before the call: the records are still ours.
        for block in blocks:
            lib.heap.release(block)
        raise
    if not result:
        # The library took nothing: the records are still ours.
        for block in blocks:
            lib.heap.release(block)
        raise MemoryError("libsorvane could not allocate its result")
    try:
        copied = _copy_run(result.contents)
    finally:
        lib.sorvanefree(result)
    if failure:
        raise failure[0]
    return copied, outcomes


def _quality_score(mean: float, sd: float, loss: float) -> float:
    spread = ((sd * sd) / mean) * 2.0 if sd != 0.0 else 0.0
    return mean + spread + loss * loss * 1.5


def _measure(lib: Library, checked, rounds: int, cancelled: threading.Event, resolve=None) -> RunResult:
    planned = _plan(checked, resolve or _resolve, cancelled)
    runs = max((p.run for p in planned), default=0)
    expected = max(rounds, 1) * 5
    # What each target has so far: status, address, figures, run, rank in its run.
    state = []
    for p in planned:
        status = PROBE_OK
        if p.address is None:
            status = PROBE_ERR_UNRESOLVED
        elif p.duplicate_of is not None:
            status = PROBE_ERR_DUPLICATE
        state.append({"status": status, "figures": None, "run": 0, "rank": 0, "outcomes": None})
    run_status = PROBE_OK if runs else PROBE_ERR_NO_TARGETS
    reports = []
    for run_number in range(1, runs + 1):
        if cancelled.is_set():
            raise _Cancelled()
        members = [i for i, p in enumerate(planned) if p.run == run_number]
        # The library's id is the position in the list, from 1: unique
        # whatever ids were given.
        records = [(i + 1, planned[i].address.encode("ascii"), planned[i].port) for i in members]
        report, outcomes = _call_library(lib, records, rounds)
        reports.append(report)
        for rank, row in enumerate(report.results):
            entry = state[row.target.id - 1]
            entry.update(status=row.status, run=run_number, rank=rank, figures=row)
            entry["outcomes"] = outcomes.get(row.target.id)
        if report.status != PROBE_OK:
            run_status = report.status
            break

    completed = {i + 1 for i, r in enumerate(reports) if r.status == PROBE_OK}

    def answered(index):
        entry = state[index]
        return entry["run"] in completed and entry["status"] == PROBE_OK

    targets = []
    for p, entry in zip(planned, state):
        targets.append(
            Target(
                id=p.ident,
                host=p.host.decode("utf-8", "replace"),
                port=p.port,
                status=entry["status"],
                status_name=status_name(entry["status"]),
                address=p.address,
                run=entry["run"],
                duplicate_of=p.duplicate_of,
            )
        )

    def result_of(index):
        row = state[index]["figures"]
        if row is None:  # not probed
            return TargetResult(targets[index], 0, 0.0, 0.0, 0.0, 0.0, 0.0)
        outcomes = state[index]["outcomes"]
        return TargetResult(
            targets[index],
            row.replies,
            row.mean_ms,
            row.rms_ms,
            row.stddev_ms,
            row.loss_percent,
            row.score,
            outcomes=outcomes or (),
            figures=derive_figures(outcomes) if outcomes is not None else None,
        )

    # Answered targets by score (ties: earlier run, then the library's
    # order), then the rest in the order given.
    first = sorted(
        (i for i in range(len(planned)) if answered(i)),
        key=lambda i: (state[i]["figures"].score, state[i]["run"], state[i]["rank"]),
    )
    rest = [i for i in range(len(planned)) if not answered(i)]
    results = tuple(result_of(i) for i in first + rest)
    pooled = results[: len(first)]

    figures = (0.0, 0.0, 0.0, 0.0, 0.0)
    if len(reports) == 1 and reports[0].status == PROBE_OK:
        only = reports[0]
        figures = (only.mean_ms, only.rms_ms, only.stddev_ms, only.loss_percent, only.score)
    else:
        # Pooled over the answered targets of every run, as the library pools
        # the targets of one run.
        replies = sum(r.replies for r in pooled)
        if replies:
            mean = sum(r.mean_ms * r.replies for r in pooled) / replies
            rms = math.sqrt(sum(r.rms_ms * r.rms_ms * r.replies for r in pooled) / replies)
            variance = rms * rms - mean * mean
            sd = math.sqrt(variance) if variance > 0.0 else 0.0
            loss = float(100 - replies * 100 // (len(pooled) * expected))
            figures = (mean, rms, sd, loss, _quality_score(mean, sd, loss))
    return RunResult(
        status=run_status,
        status_name=status_name(run_status),
        expected_replies=expected,
        mean_ms=figures[0],
        rms_ms=figures[1],
        stddev_ms=figures[2],
        loss_percent=figures[3],
        score=figures[4],
        targets=tuple(targets),
        results=results,
        runs=len(reports),
    )


def _build_list(heap: _Heap, checked: Sequence[Tuple[int, bytes, int]]):
    """Allocates the records one block each, linked in the caller's order.
    Returns the head pointer and the block addresses (for release when the
    library does not take them)."""
    size = ctypes.sizeof(_ProbeTarget)
    blocks = []
    try:
        for _ in checked:
            block = heap.alloc(size)
            if not block:
                raise MemoryError("cannot allocate a target record")
            blocks.append(block)
        for i, (ident, host, port) in enumerate(checked):
            ctypes.memset(blocks[i], 0, size)
            record = _ProbeTarget.from_address(blocks[i])
            record.id = ident
            record.host = host
            record.port = port
            if i + 1 < len(blocks):
                record.next = ctypes.cast(blocks[i + 1], ctypes.POINTER(_ProbeTarget))
    except BaseException:
        for block in blocks:
            heap.release(block)
        raise
    head = ctypes.cast(blocks[0], ctypes.POINTER(_ProbeTarget)) if blocks else None
    return head, blocks


def _in_background(measurement: Callable[[threading.Event], RunResult]) -> RunResult:
    """Runs the measurement on a worker thread that holds the run lock, and
    waits for it in short slices, so that a KeyboardInterrupt (or any other
    exception raised in this thread) arrives at once. On such an exception
    the worker is told to make no further library run; the one in progress
    ends in the background and releases its records."""
    outcome = {}
    done = threading.Event()
    cancelled = threading.Event()

    def work():
        try:
            with _run_lock:
                if cancelled.is_set():
                    return
                outcome["value"] = measurement(cancelled)
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc
        finally:
            done.set()

    # A daemon: an interpreter that exits (after an uncaught Ctrl-C, say)
    # does not wait for a library run nobody waits for.
    worker = threading.Thread(target=work, name="sorvane-run", daemon=True)
    worker.start()
    try:
        while not done.wait(_WAIT_SLICE_S):
            pass
    except BaseException:
        cancelled.set()
        raise
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _check_callback(name: str, callback) -> None:
    if callback is not None and not callable(callback):
        raise TypeError("%s must be callable or None, got %r" % (name, callback))


def run(
    targets: Iterable[TargetLike],
    rounds: int = 1,
    on_target: Optional[Callable[[TargetResult], None]] = None,
    on_summary: Optional[Callable[[RunResult], None]] = None,
    library: Union[Library, str, None] = None,
) -> RunResult:
    """Measures the targets and returns the ranked result.

    Targets with the address and port of an earlier target are duplicates
    (PROBE_ERR_DUPLICATE) and are not probed; several ports of one address
    are measured in successive library runs (RunResult.runs, Target.run).
    Each probed target's result carries every probe's outcome and the
    figures derived from them (TargetResult.outcomes, .figures).

    on_target is called with each TargetResult in ranked order, then
    on_summary once with the RunResult, on the calling thread before run()
    returns, once every library run is over and released. When a callback
    raises, no further callback is called and the exception propagates.

    Raises ValueError for a host longer than 15 bytes (UTF-8) or containing a
    NUL, a port outside 1..65535, an id outside 0..2**32-1 or used twice,
    rounds that are not an integer or above MAX_ROUNDS, or a run whose
    capture buffer would exceed MAX_CAPTURE_BYTES; TypeError for a callback
    that is not callable; nothing is looked up or sent then. Rounds below 1
    count as 1.

    KeyboardInterrupt (Ctrl-C) during the run is raised at once; the library
    run in progress finishes in the background and the next run() waits for
    it. Raises RuntimeError when called from inside one of its own callbacks.
    """
    if getattr(_in_callback, "active", False):
        raise RuntimeError("sorvane.run() called from a callback of the run in progress; "
                           "only one run may be in progress at a time")
    if not _is_int(rounds) or not -(2**31) <= rounds <= MAX_ROUNDS:
        raise ValueError("rounds must be an integer of at most %d, got %r" % (MAX_ROUNDS, rounds))
    _check_callback("on_target", on_target)
    _check_callback("on_summary", on_summary)
    checked = _validate(targets)
    capture_bytes = max(rounds, 1) * len(checked) * _CAPTURE_SLOTS_PER_ROUND * _CAPTURE_SLOT_BYTES
    if capture_bytes > MAX_CAPTURE_BYTES:
        raise ValueError(
            "%d targets x %d rounds need a capture buffer of %d MiB; at most %d MiB"
            % (len(checked), rounds, capture_bytes >> 20, MAX_CAPTURE_BYTES >> 20)
        )
    lib = _library(library)
    result = _in_background(lambda cancelled: _measure(lib, checked, rounds, cancelled))
    _report(result, on_target, on_summary)
    return result


def _report(result: RunResult, on_target, on_summary) -> None:
    _in_callback.active = True
    try:
        if on_target is not None:
            for row in result.results:
                on_target(row)
        if on_summary is not None:
            on_summary(result)
    finally:
        _in_callback.active = False
