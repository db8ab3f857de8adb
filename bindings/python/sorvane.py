"""Python binding for libsorvane (standard library only, ctypes).

    import sorvane
    run = sorvane.run([("127.0.0.2", 7), ("127.0.0.2", 7007)], rounds=3)
    for r in run.results:            # best first
        print(r.target.host, r.target.port, r.status_name, r.replies, r.mean_ms)

A target is an Endpoint(host, port[, id]) or a (host, port) or (host, port, id)
tuple; without an id a target gets its index in the list.

The binding hands the list to the library's measurement entry,
sorvane_measure(), and copies what it reports into plain dataclasses. The
library looks the hosts up (names of up to 253 bytes, each once, within a
bound), gives repeated endpoints, addresses that are not one host and bad
hosts a status of their own, measures several ports of one address in
successive runs and ranks them all together, and derives every figure. The
binding only marshals: it checks what cannot be handed to C (types, a NUL
inside a host, numbers that do not fit their fields) and turns the library's
"arguments not usable" into ValueError.

The call blocks the calling thread, but the library runs on a worker thread
and the caller waits in short slices, so Ctrl-C raises KeyboardInterrupt at
once: the binding sets the library's cancel flag, the library ends the call
within 100 ms, every socket and thread released, and the next run() starts
at once.

The library is found, in this order: the `library` argument of run() or
Library(), the SORVANE_LIBRARY environment variable, next to this module, in
the installed layout (this module in <prefix>/share/sorvane/python, the
library in <prefix>/lib or, on Windows, <prefix>/bin), then the platform's
loader. A library file of another system or pointer size than the process's
(the 32-bit sorvane.dll in a 64-bit Python, say) is refused with a message
naming the file the process needs.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

__version__ = "0.2.0"

__all__ = [
    "Endpoint",
    "Target",
    "TargetResult",
    "RunResult",
    "Library",
    "Outcome",
    "Figures",
    "run",
    "status_name",
    "MAX_ROUNDS",
    "MAX_HOST_LENGTH",
    "FAMILIES",
]

# sorvane.h's SORVANE_MAX_ROUNDS and SORVANE_MAX_HOST_LENGTH, for callers;
# the library checks both.
MAX_ROUNDS = 1000
MAX_HOST_LENGTH = 253

_STATUS_NAMES = {
    0: "PROBE_OK",
    1: "PROBE_ERR_WINSOCK",
    2: "PROBE_ERR_SOCKET",
    3: "PROBE_ERR_BIND",
    4: "PROBE_ERR_NO_TARGETS",
    5: "PROBE_ERR_SELECT",
    6: "PROBE_ERR_SEND",
    8: "PROBE_ERR_NO_REPLY",
    9: "PROBE_ERR_CANCELLED",
    10: "PROBE_ERR_ARGUMENT",
    101: "PROBE_ERR_UNRESOLVED",
    102: "PROBE_ERR_DUPLICATE",
    103: "PROBE_ERR_NOT_UNICAST",
    104: "PROBE_ERR_NOT_MEASURED",
    105: "PROBE_ERR_BAD_HOST",
}
for _code, _name in _STATUS_NAMES.items():
    globals()[_name] = _code
    __all__.append(_name)

_CODES = {name: code for code, name in _STATUS_NAMES.items()}
_UINT32_MAX = 2**32 - 1
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def status_name(code: int) -> str:
    """The symbolic name of a run or target status code."""
    return _STATUS_NAMES.get(code, "UNKNOWN(%d)" % code)


# --- Records, in the order and with the natural alignment of sorvane.h ---

_HAS_SCORE, _HAS_QUANTILES, _HAS_JITTER, _HAS_IPDV = 0x1, 0x2, 0x4, 0x8
# The statuses of targets the library probed (it hands their outcomes over).
_PROBED = tuple(_CODES[name] for name in ("PROBE_OK", "PROBE_ERR_SEND", "PROBE_ERR_NO_REPLY"))
_FAMILY_NONE = 0
# run()'s family choices and the library's values for them.
_RESOLVE = {None: 0, 4: 4, 6: 6, "both": 10}
FAMILIES = tuple(_RESOLVE)


class _Endpoint(ctypes.Structure):
    _fields_ = [("host", ctypes.c_char_p), ("id", ctypes.c_uint32), ("port", ctypes.c_uint16),
                ("reserved", ctypes.c_uint16)]


def _fields(kind, *names):
    return [(name, kind) for name in names]


class _Figures(ctypes.Structure):
    _fields_ = (_fields(ctypes.c_int32, "replies", "expected_replies")
                + _fields(ctypes.c_double, "mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score")
                + _fields(ctypes.c_uint32, "probes", "unique_replies", "duplicates", "lost", "reordered", "present")
                + _fields(ctypes.c_double, "min_ms", "median_ms", "p90_ms", "p99_ms", "max_ms", "jitter_ms", "ipdv_ms",
                          "unique_loss_percent"))


class _Report(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("status", ctypes.c_int32)]
    _fields_ += _fields(ctypes.c_uint32, "rank", "endpoint_index", "duplicate_of", "run")
    _fields_ += [("port", ctypes.c_uint16), ("family", ctypes.c_uint16), ("scope_id", ctypes.c_uint32),
                 ("address", ctypes.c_uint8 * 16), ("address_text", ctypes.c_char * 64), ("flags", ctypes.c_uint32),
                 ("stamps", ctypes.c_uint32), ("figures", _Figures)]


# Callbacks use cdecl on every platform (CFUNCTYPE, never WINFUNCTYPE).
_ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                     ctypes.c_uint32, ctypes.c_double)
_OutcomesCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Report), ctypes.c_void_p,
                                     ctypes.c_uint32)


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("rounds", ctypes.c_int32), ("resolve_timeout_ms", ctypes.c_uint32),
                ("family", ctypes.c_uint32), ("timestamps", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("hosts_file", ctypes.c_char_p), ("cancel", ctypes.POINTER(ctypes.c_int32)),
                ("on_progress", _ProgressCallback), ("on_outcomes", _OutcomesCallback), ("context", ctypes.c_void_p)]


class _Measurement(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("status", ctypes.c_int32)]
    _fields_ += _fields(ctypes.c_uint32, "report_capacity", "report_count", "runs", "answered")
    _fields_ += [("rounds", ctypes.c_int32), ("timestamps", ctypes.c_uint32), ("duration_s", ctypes.c_double),
                 ("expected_s", ctypes.c_double), ("figures", _Figures), ("reports", ctypes.POINTER(_Report))]


# One probe_outcome record: sequence, sent_us, rtt_us, arrival (uint32) and
# copy (int32), 20 bytes without padding on every platform.
_OUTCOME_LAYOUT = struct.Struct("=IIIIi")


# --- Plain results ---


@dataclass(frozen=True)
class Endpoint:
    """One target to measure: a host name or literal address and a UDP port."""

    host: Union[str, bytes]
    port: int
    id: Optional[int] = None


@dataclass(frozen=True)
class Target:
    """A target as the library reported it."""

    id: int
    host: str
    port: int
    status: int
    status_name: str
    address: Optional[str]  # the address in its usual text form; None when the host gave none
    run: int = 0  # the 1-based library run that probed it; 0 when none did
    duplicate_of: Optional[int] = None  # for a duplicate: the id of the endpoint it repeats
    rank: int = 0  # 1 for the best
    family: Optional[int] = None  # 4 or 6: the address's family; None when there is no address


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
    """The distribution of round trips, as the library derives it; None
    where there are not the replies a figure needs."""

    probes: int  # distinct sequence numbers
    unique_replies: int  # probes with a first reply
    duplicates: int  # copies beyond the first reply
    lost: int  # probes without a reply
    reordered: int  # first replies that arrived after a later probe's first reply
    unique_loss_percent: float  # lost probes as a share of all, 0-100
    min_ms: Optional[float]
    median_ms: Optional[float]
    p90_ms: Optional[float]
    p99_ms: Optional[float]
    max_ms: Optional[float]
    jitter_ms: Optional[float]  # RFC 3550 interarrival estimate
    ipdv_ms: Optional[float]  # mean |IPDV| of consecutive probes


@dataclass(frozen=True)
class TargetResult:
    """The figures of one target: the library's, 0.0 where it measured none
    (a target that did not answer), and the distribution in `figures`."""

    target: Target
    replies: int
    mean_ms: float
    rms_ms: float
    stddev_ms: float
    loss_percent: float
    score: float
    # Every probe's outcome, ordered by sequence, then copy, and the
    # distribution; () and None for a target the library did not probe.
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
    """The outcome of one measurement: the list's figures, targets in the
    caller's order and per-target results ranked best first."""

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
    answered: int = 0
    figures: Optional[Figures] = None  # over every answered target; None when none answered
    duration_s: float = 0.0  # wall time of the runs
    expected_s: float = 0.0  # their planned duration


def _figures(record: _Figures) -> Figures:
    present = record.present

    def when(bit, value):
        return value if present & bit else None

    return Figures(
        probes=record.probes,
        unique_replies=record.unique_replies,
        duplicates=record.duplicates,
        lost=record.lost,
        reordered=record.reordered,
        unique_loss_percent=record.unique_loss_percent,
        min_ms=when(_HAS_QUANTILES, record.min_ms),
        median_ms=when(_HAS_QUANTILES, record.median_ms),
        p90_ms=when(_HAS_QUANTILES, record.p90_ms),
        p99_ms=when(_HAS_QUANTILES, record.p99_ms),
        max_ms=when(_HAS_QUANTILES, record.max_ms),
        jitter_ms=when(_HAS_JITTER, record.jitter_ms),
        ipdv_ms=when(_HAS_IPDV, record.ipdv_ms),
    )


def _target(report: _Report, host: bytes) -> Target:
    return Target(
        id=report.id,
        host=host.decode("utf-8", "replace"),
        port=report.port,
        status=report.status,
        status_name=status_name(report.status),
        address=report.address_text.decode("ascii") if report.family != _FAMILY_NONE else None,
        run=report.run,
        duplicate_of=report.duplicate_of if report.status == _CODES["PROBE_ERR_DUPLICATE"] else None,
        rank=report.rank,
        family=report.family if report.family != _FAMILY_NONE else None,
    )


def _copy(measurement: _Measurement, hosts: Sequence[bytes], outcomes) -> RunResult:
    ranked = []  # (endpoint index, result), best first
    for i in range(measurement.report_count):
        report = measurement.reports[i]
        f = report.figures
        ranked.append((report.endpoint_index, TargetResult(
            target=_target(report, hosts[report.endpoint_index]),
            replies=f.replies,
            mean_ms=f.mean_ms,
            rms_ms=f.rms_ms,
            stddev_ms=f.stddev_ms,
            loss_percent=f.loss_percent,
            score=f.score,
            outcomes=outcomes.get(report.endpoint_index, ()),
            figures=_figures(f) if report.status in _PROBED else None,
        )))
    f = measurement.figures
    return RunResult(
        status=measurement.status,
        status_name=status_name(measurement.status),
        expected_replies=f.expected_replies,
        mean_ms=f.mean_ms,
        rms_ms=f.rms_ms,
        stddev_ms=f.stddev_ms,
        loss_percent=f.loss_percent,
        score=f.score,
        targets=tuple(r.target for _, r in sorted(ranked, key=lambda pair: pair[0])),
        results=tuple(r for _, r in ranked),
        runs=measurement.runs,
        answered=measurement.answered,
        figures=_figures(f) if measurement.answered else None,
        duration_s=measurement.duration_s,
        expected_s=measurement.expected_s,
    )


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
    """A loaded libsorvane with its measurement entry typed.

    `measure` is a plain attribute, so a caller may wrap it (to count calls,
    for instance)."""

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
        try:
            self.measure = handle.sorvane_measure
        except AttributeError:
            raise OSError("%s has no sorvane_measure (ordinal 4): a library older than this binding" % candidate)
        self.measure.restype = ctypes.c_int32
        self.measure.argtypes = [ctypes.POINTER(_Endpoint), ctypes.c_uint32, ctypes.POINTER(_Options),
                                 ctypes.POINTER(_Measurement)]


_default_library: Optional[Library] = None
_load_lock = threading.Lock()
# One measurement at a time per process (the library refuses an overlapping
# one): callers on other threads wait their turn.
_run_lock = threading.Lock()
_in_callback = threading.local()
# How long the calling thread waits at a time for the worker: the longest a
# KeyboardInterrupt can be delayed where waits are not interrupted (Windows).
_WAIT_SLICE_S = 0.05
# After a cancel the library returns within 100 ms; a bound with room for a
# loaded machine before the interrupt is raised anyway.
_CANCEL_WAIT_S = 2.0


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


# --- Marshalling ---

TargetLike = Union[Endpoint, Tuple[Union[str, bytes], int], Tuple[Union[str, bytes], int, int]]


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _marshal(targets: Iterable[TargetLike]) -> List[Tuple[int, bytes, int]]:
    """(id, host bytes, port) per target: what fits the C fields. Values the
    library judges (an empty or overlong host, port 0) pass through."""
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
        if b"\0" in encoded:
            raise ValueError("target %d: host %r contains a NUL" % (index, host))
        if not _is_int(port) or not 0 <= port <= 65535:
            raise ValueError("target %d: port must be an integer in 1..65535, got %r" % (index, port))
        if not _is_int(ident) or not 0 <= ident <= _UINT32_MAX:
            raise ValueError("target %d: id must be an integer in 0..2**32-1, got %r" % (index, ident))
        if ident in seen_ids:
            raise ValueError("target %d: id %d is used twice" % (index, ident))
        seen_ids.add(ident)
        checked.append((ident, encoded, port))
    return checked


def _check_callback(name: str, callback) -> None:
    if callback is not None and not callable(callback):
        raise TypeError("%s must be callable or None, got %r" % (name, callback))


# --- The call ---


def _measure(lib: Library, checked, rounds: int, family, hosts_file: Optional[bytes], resolve_timeout_ms: int,
             cancel: ctypes.c_int32, on_progress):
    """One sorvane_measure() call on this thread: the copied result."""
    count = len(checked)
    # With both families a name may give two targets.
    capacity = count * 2 if family == "both" else count
    endpoints = (_Endpoint * max(count, 1))()
    for i, (ident, host, port) in enumerate(checked):
        endpoints[i].host, endpoints[i].id, endpoints[i].port = host, ident, port
    reports = (_Report * max(capacity, 1))()
    result = _Measurement(size=ctypes.sizeof(_Measurement), report_capacity=capacity,
                          reports=ctypes.cast(reports, ctypes.POINTER(_Report)))
    outcomes = {}
    failure: List[BaseException] = []

    def take_outcomes(_context, report, records, n):
        try:
            data = ctypes.string_at(records, n * _OUTCOME_LAYOUT.size) if n else b""
            outcomes[report.contents.endpoint_index] = tuple(
                Outcome._make(r) for r in _OUTCOME_LAYOUT.iter_unpack(data))
        except BaseException as exc:  # must not unwind through C
            failure.append(exc)

    def take_progress(_context, runs_done, runs, targets_done, targets, expected_seconds):
        try:
            on_progress(runs_done, runs, targets_done, targets, expected_seconds)
        except BaseException as exc:  # must not unwind through C; stops the call
            failure.append(exc)
            cancel.value = 1

    options = _Options(size=ctypes.sizeof(_Options), rounds=rounds, resolve_timeout_ms=resolve_timeout_ms,
                       family=_RESOLVE[family], hosts_file=hosts_file, cancel=ctypes.pointer(cancel),
                       on_progress=_ProgressCallback(take_progress) if on_progress else _ProgressCallback(),
                       on_outcomes=_OutcomesCallback(take_outcomes))
    status = lib.measure(endpoints, count, ctypes.byref(options), ctypes.byref(result))
    if failure:
        raise failure[0]
    if status == _CODES["PROBE_ERR_ARGUMENT"]:
        raise ValueError("the library refused the arguments (rounds must be 0..%d, got %d)" % (MAX_ROUNDS, rounds))
    return _copy(result, [host for _, host, _ in checked], outcomes)


def _in_background(measurement: Callable[[], RunResult], cancel: ctypes.c_int32) -> RunResult:
    """Runs the measurement on a worker thread and waits for it in short
    slices, so that a KeyboardInterrupt (or any other exception raised in
    this thread) arrives at once. On such an exception the library's cancel
    flag is set and the worker's return awaited (the library ends the call
    within 100 ms), so nothing of the call outlives run()."""
    outcome = {}
    done = threading.Event()

    def work():
        try:
            outcome["value"] = measurement()
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc
        finally:
            done.set()

    # A daemon: an interpreter that exits does not wait for it.
    worker = threading.Thread(target=work, name="sorvane-measure", daemon=True)
    worker.start()
    try:
        while not done.wait(_WAIT_SLICE_S):
            pass
    except BaseException:
        cancel.value = 1
        done.wait(_CANCEL_WAIT_S)
        raise
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def run(
    targets: Iterable[TargetLike],
    rounds: int = 1,
    on_target: Optional[Callable[[TargetResult], None]] = None,
    on_summary: Optional[Callable[[RunResult], None]] = None,
    library: Union[Library, str, None] = None,
    on_progress: Optional[Callable[[int, int, int, int, float], None]] = None,
    hosts_file: Optional[str] = None,
    resolve_timeout_ms: int = 0,
    family: Union[int, str, None] = None,
) -> RunResult:
    """Measures the targets with the library's sorvane_measure() and returns
    the ranked result.

    The library decides every status: a target with the address and port of
    an earlier one is its duplicate (PROBE_ERR_DUPLICATE, Target.duplicate_of)
    and is not probed; an address that is not one host is
    PROBE_ERR_NOT_UNICAST; an empty host, one over 253 bytes or port 0 is
    PROBE_ERR_BAD_HOST; several ports of one address are measured in
    successive library runs (RunResult.runs, Target.run). Each probed
    target's result carries every probe's outcome and the library's
    distribution figures (TargetResult.outcomes, .figures).

    on_progress(runs_done, runs, targets_done, targets, expected_seconds) is
    called on the library's thread after the look-ups and after each run;
    hosts_file names a file in the format of /etc/hosts to look names up in
    instead of the system's resolver; resolve_timeout_ms bounds all look-ups
    together (0: the library's default). family chooses which address of
    a name is measured: None, a name's IPv4 address when it has one and
    else its IPv6 address; 4 or 6, that family only; "both", each family
    the name has, as a target of its own. Address literals are measured as
    written. on_target is called with each
    TargetResult in ranked order, then on_summary once with the RunResult,
    on the calling thread before run() returns. When a callback raises, no
    further callback is called and the exception propagates.

    Raises ValueError for a host that is not text or bytes or contains a NUL,
    a port outside 0..65535, an id outside 0..2**32-1 or used twice, or
    rounds the library refuses (above MAX_ROUNDS, below 0; 0 means the
    library's default of 10) or a family not in FAMILIES; TypeError for a
    callback that is not callable.
    Nothing is looked up or sent then.

    KeyboardInterrupt (Ctrl-C) during the run is raised at once, after the
    library's cancel flag has ended the call. Raises RuntimeError when
    called from inside one of its own callbacks.
    """
    if getattr(_in_callback, "active", False):
        raise RuntimeError("sorvane.run() called from a callback of the run in progress; "
                           "only one run may be in progress at a time")
    if not _is_int(rounds) or not _INT32_MIN <= rounds <= _INT32_MAX:
        raise ValueError("rounds must be an integer of at most %d, got %r" % (MAX_ROUNDS, rounds))
    if not _is_int(resolve_timeout_ms) or not 0 <= resolve_timeout_ms <= _UINT32_MAX:
        raise ValueError("resolve_timeout_ms must be an integer in 0..2**32-1, got %r" % (resolve_timeout_ms,))
    if isinstance(family, bool) or family not in _RESOLVE:
        raise ValueError("family must be one of None, 4, 6 or 'both', got %r" % (family,))
    _check_callback("on_target", on_target)
    _check_callback("on_summary", on_summary)
    _check_callback("on_progress", on_progress)
    checked = _marshal(targets)
    hosts = os.fsencode(hosts_file) if hosts_file is not None else None
    lib = _library(library)
    with _run_lock:
        cancel = ctypes.c_int32(0)
        result = _in_background(
            lambda: _measure(lib, checked, rounds, family, hosts, resolve_timeout_ms, cancel, on_progress), cancel)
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
