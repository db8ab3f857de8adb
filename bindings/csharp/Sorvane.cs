// C# binding for sorvane: P/Invoke of the measurement entry, sorvane_measure(),
// and a small API that copies what the library reports into immutable objects.
//
//     var run = await SorvaneLibrary.RunAsync(new[] { new Endpoint("203.0.113.5", 7007),
//                                                     new Endpoint("203.0.113.6", 7007) },
//                                             rounds: 10, cancellationToken: token);
//     foreach (var r in run.Results)          // best first
//         Console.WriteLine($"{r.Target.Host} {r.Target.Status} {r.MeanMs} {r.Score}");
//
// The library looks the hosts up, tells repeated endpoints, addresses that are
// not one host and bad hosts apart, measures several ports of one address in
// successive runs, ranks them together and derives every figure; this file
// only marshals. The native library is "sorvane": sorvane.dll on Windows (the
// x86 or the x64 build, matching the process), libsorvane.so elsewhere. The
// two records with pointers are written at the offsets of sorvane.h for the
// process's pointer size, so one assembly (Sorvane.Net.dll, a name that cannot
// collide with the native sorvane.dll in one folder) serves 32-bit and 64-bit
// processes. Plain C# 7, no unsafe code: it builds with Mono's mcs, .NET
// Framework, .NET and Unity.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Sorvane
{
    /// <summary>Run and target status codes of sorvane.h, with their values there.</summary>
    public enum ProbeStatus
    {
        /// <summary>Run: every run completed (not that anyone answered). Target: answered.</summary>
        Ok = 0,
        /// <summary>Run: the socket layer could not be started.</summary>
        ErrWinsock = 1,
        /// <summary>Run: the UDP socket could not be created.</summary>
        ErrSocket = 2,
        /// <summary>Run: the UDP socket could not be bound.</summary>
        ErrBind = 3,
        /// <summary>Run: no endpoint was usable; nothing was sent.</summary>
        ErrNoTargets = 4,
        /// <summary>Run: waiting for replies failed, or the exchange could not be set up.</summary>
        ErrSelect = 5,
        /// <summary>Target: sending a probe failed.</summary>
        ErrSend = 6,
        /// <summary>Target: no valid reply was credited.</summary>
        ErrNoReply = 8,
        /// <summary>Run: cancelled (the CancellationToken).</summary>
        ErrCancelled = 9,
        /// <summary>Run: the library refused the arguments; nothing was done.</summary>
        ErrArgument = 10,
        /// <summary>Target: the host gave no IPv4 address.</summary>
        ErrUnresolved = 101,
        /// <summary>Target: the same address and port as an earlier endpoint; not probed.</summary>
        ErrDuplicate = 102,
        /// <summary>Target: multicast, broadcast or 0.0.0.0/8; never sent a datagram.</summary>
        ErrNotUnicast = 103,
        /// <summary>Target: usable, but the measurement ended before its run.</summary>
        ErrNotMeasured = 104,
        /// <summary>Target: the host is empty or longer than 253 bytes, or the port is 0.</summary>
        ErrBadHost = 105,
    }

    /// <summary>One target to measure: a host name or literal address and a UDP port.
    /// Without an id a target gets its index in the list.</summary>
    public sealed class Endpoint
    {
        /// <summary>An endpoint of <paramref name="host"/> and <paramref name="port"/>.</summary>
        /// <param name="host">A host name (up to 253 bytes) or a literal address.</param>
        /// <param name="port">The UDP echo port, 1 to 65535 (0 is reported as a bad host).</param>
        /// <param name="id">The caller's identifier, unique in a list; null: the index in the list.</param>
        public Endpoint(string host, int port, uint? id = null)
        {
            Host = host;
            Port = port;
            Id = id;
        }

        /// <summary>A host name or literal address.</summary>
        public string Host { get; }
        /// <summary>The UDP echo port.</summary>
        public int Port { get; }
        /// <summary>The caller's identifier; null: the index in the list.</summary>
        public uint? Id { get; }
    }

    /// <summary>Which addresses of a name to measure. Address literals are measured as
    /// written.</summary>
    public enum FamilyChoice
    {
        /// <summary>A name's IPv4 address when it has one, else its IPv6 address.</summary>
        Default = 0,
        /// <summary>IPv4 addresses only.</summary>
        IPv4 = 4,
        /// <summary>IPv6 addresses only.</summary>
        IPv6 = 6,
        /// <summary>Each family a name has, as a target of its own.</summary>
        Both = 10,
    }

    /// <summary>How far a measurement has come: reported once after the look-ups (RunsDone
    /// 0) and after each library run.</summary>
    public sealed class MeasureProgress
    {
        internal MeasureProgress(int runsDone, int runs, int targetsDone, int targets, double expectedSeconds)
        {
            RunsDone = runsDone;
            Runs = runs;
            TargetsDone = targetsDone;
            Targets = targets;
            ExpectedSeconds = expectedSeconds;
        }

        /// <summary>Library runs completed.</summary>
        public int RunsDone { get; }
        /// <summary>Library runs planned.</summary>
        public int Runs { get; }
        /// <summary>Targets to be probed whose run has ended.</summary>
        public int TargetsDone { get; }
        /// <summary>Targets to be probed.</summary>
        public int Targets { get; }
        /// <summary>The whole measurement's expected duration from the start of its first
        /// run.</summary>
        public double ExpectedSeconds { get; }
    }

    /// <summary>A target as the library reported it.</summary>
    public sealed class Target
    {
        internal Target(uint id, string host, int port, ProbeStatus status, string address, int rank,
                        int run, uint? duplicateOf, AddressFamily? family)
        {
            Family = family;
            Id = id;
            Host = host;
            Port = port;
            Status = status;
            Address = address;
            Rank = rank;
            Run = run;
            DuplicateOf = duplicateOf;
        }

        /// <summary>The endpoint's identifier (its index in the list when it had none).</summary>
        public uint Id { get; }
        /// <summary>The host as given.</summary>
        public string Host { get; }
        /// <summary>The UDP port as given.</summary>
        public int Port { get; }
        /// <summary>The target's status: <see cref="ProbeStatus.Ok"/> when it answered.</summary>
        public ProbeStatus Status { get; }
        /// <summary>The status as sorvane.h names it (PROBE_OK, PROBE_ERR_NO_REPLY ...).</summary>
        public string StatusName => SorvaneLibrary.StatusName(Status);
        /// <summary>The address in its usual text form; null when the host gave none.</summary>
        public string Address { get; }
        /// <summary>The address's family (InterNetwork or InterNetworkV6); null when the host
        /// gave none.</summary>
        public AddressFamily? Family { get; }
        /// <summary>1 for the best target of the list.</summary>
        public int Rank { get; }
        /// <summary>The 1-based library run that probed it; 0 when none did.</summary>
        public int Run { get; }
        /// <summary>For a duplicate: the id of the endpoint it repeats; else null.</summary>
        public uint? DuplicateOf { get; }
    }

    /// <summary>One probe's outcome: one per reply credited to a probe, and one for
    /// each probe that got none.</summary>
    public struct ProbeOutcome
    {
        internal ProbeOutcome(uint sequence, uint sentUs, uint rttUs, uint arrival, int copy)
        {
            Sequence = sequence;
            SentUs = sentUs;
            RttUs = rttUs;
            Arrival = arrival;
            Copy = copy;
        }

        /// <summary>0, 1, 2 ... in the order probes were sent to the target.</summary>
        public uint Sequence { get; }
        /// <summary>Send time on the library's microsecond clock (wraps at 2^32).</summary>
        public uint SentUs { get; }
        /// <summary>This reply's round trip in microseconds; 0 when lost.</summary>
        public uint RttUs { get; }
        /// <summary>0-based order of arrival among the target's credited replies.</summary>
        public uint Arrival { get; }
        /// <summary>0 for the first reply to the probe, 1, 2 ... for later copies; -1: lost.</summary>
        public int Copy { get; }
        /// <summary>True for a probe that got no reply.</summary>
        public bool Lost => Copy < 0;
    }

    /// <summary>The distribution of a target's round trips, as the library derives it. A
    /// figure without the replies it needs is null.</summary>
    public sealed class Distribution
    {
        internal Distribution(uint probes, uint uniqueReplies, uint duplicates, uint lost, uint reordered,
                              double uniqueLossPercent, double? minMs, double? medianMs, double? p90Ms,
                              double? p99Ms, double? maxMs, double? jitterMs, double? ipdvMs)
        {
            Probes = probes;
            UniqueReplies = uniqueReplies;
            Duplicates = duplicates;
            Lost = lost;
            Reordered = reordered;
            UniqueLossPercent = uniqueLossPercent;
            MinMs = minMs;
            MedianMs = medianMs;
            P90Ms = p90Ms;
            P99Ms = p99Ms;
            MaxMs = maxMs;
            JitterMs = jitterMs;
            IpdvMs = ipdvMs;
        }

        /// <summary>Distinct probes sent.</summary>
        public uint Probes { get; }
        /// <summary>Probes with a first reply.</summary>
        public uint UniqueReplies { get; }
        /// <summary>Copies beyond a probe's first reply.</summary>
        public uint Duplicates { get; }
        /// <summary>Probes without a reply.</summary>
        public uint Lost { get; }
        /// <summary>First replies that arrived after a later probe's.</summary>
        public uint Reordered { get; }
        /// <summary>100 x lost / probes.</summary>
        public double UniqueLossPercent { get; }
        /// <summary>Smallest round trip over first replies, milliseconds.</summary>
        public double? MinMs { get; }
        /// <summary>Median round trip, milliseconds.</summary>
        public double? MedianMs { get; }
        /// <summary>90th percentile round trip, milliseconds.</summary>
        public double? P90Ms { get; }
        /// <summary>99th percentile round trip, milliseconds.</summary>
        public double? P99Ms { get; }
        /// <summary>Largest round trip, milliseconds.</summary>
        public double? MaxMs { get; }
        /// <summary>RFC 3550 interarrival jitter, milliseconds.</summary>
        public double? JitterMs { get; }
        /// <summary>Mean |IPDV| of consecutive probes, milliseconds.</summary>
        public double? IpdvMs { get; }
    }

    /// <summary>The figures of one target, and its probes' outcomes. A figure that was
    /// not measured (the target did not answer) is null, never 0.</summary>
    public sealed class TargetResult
    {
        internal TargetResult(Target target, int replies, double? meanMs, double? rmsMs,
                              double? stddevMs, double? lossPercent, double? score,
                              IReadOnlyList<ProbeOutcome> outcomes, Distribution figures)
        {
            Target = target;
            Replies = replies;
            MeanMs = meanMs;
            RmsMs = rmsMs;
            StddevMs = stddevMs;
            LossPercent = lossPercent;
            Score = score;
            Outcomes = outcomes;
            Figures = figures;
        }

        /// <summary>The target this result describes.</summary>
        public Target Target { get; }
        /// <summary>Valid replies credited (copies of a reply included); 0 when none.</summary>
        public int Replies { get; }
        /// <summary>Round-trip time, mean, in milliseconds; null when not measured.</summary>
        public double? MeanMs { get; }
        /// <summary>Round-trip time, root mean square, in milliseconds; null when not measured.</summary>
        public double? RmsMs { get; }
        /// <summary>Round-trip time, population standard deviation, in milliseconds; null when
        /// not measured.</summary>
        public double? StddevMs { get; }
        /// <summary>Loss in percent, a whole number (negative with duplicated echoes); null when
        /// not measured.</summary>
        public double? LossPercent { get; }
        /// <summary>The library's quality score, lower is better; null when not measured.</summary>
        public double? Score { get; }
        /// <summary>Ordered by sequence, then copy; empty for a target that was not probed.</summary>
        public IReadOnlyList<ProbeOutcome> Outcomes { get; }
        /// <summary>The distribution of the round trips; null for a target that was not probed.</summary>
        public Distribution Figures { get; }
    }

    /// <summary>One measurement: the list's figures, the targets in the caller's order and the
    /// results ranked best first.</summary>
    public sealed class RunResult
    {
        internal RunResult(ProbeStatus status, int expectedReplies, double? meanMs, double? rmsMs,
                           double? stddevMs, double? lossPercent, double? score, int runs, int answered,
                           Distribution figures, IReadOnlyList<Target> targets, IReadOnlyList<TargetResult> results)
        {
            Figures = figures;
            Status = status;
            ExpectedReplies = expectedReplies;
            MeanMs = meanMs;
            RmsMs = rmsMs;
            StddevMs = stddevMs;
            LossPercent = lossPercent;
            Score = score;
            Runs = runs;
            Answered = answered;
            Targets = targets;
            Results = results;
        }

        /// <summary>The run's status: <see cref="ProbeStatus.Ok"/> when every run completed.</summary>
        public ProbeStatus Status { get; }
        /// <summary>The status as sorvane.h names it.</summary>
        public string StatusName => SorvaneLibrary.StatusName(Status);
        /// <summary>rounds x 5: the probes sent to each probed target.</summary>
        public int ExpectedReplies { get; }
        /// <summary>Mean round trip over the answered targets, in milliseconds; null when no
        /// target answered.</summary>
        public double? MeanMs { get; }
        /// <summary>Root mean square round trip over the answered targets; null when no target
        /// answered.</summary>
        public double? RmsMs { get; }
        /// <summary>Standard deviation over the answered targets; null when no target
        /// answered.</summary>
        public double? StddevMs { get; }
        /// <summary>Loss in percent over the answered targets; null when no target answered.</summary>
        public double? LossPercent { get; }
        /// <summary>The list's score over the answered targets; null when no target answered.</summary>
        public double? Score { get; }
        /// <summary>Library runs made: one per port shared by an address.</summary>
        public int Runs { get; }
        /// <summary>Targets that answered.</summary>
        public int Answered { get; }
        /// <summary>The distribution over every answered target; null when none answered.</summary>
        public Distribution Figures { get; }
        /// <summary>The targets in the caller's order.</summary>
        public IReadOnlyList<Target> Targets { get; }
        /// <summary>The results, best first, targets that did not answer last.</summary>
        public IReadOnlyList<TargetResult> Results { get; }
    }

    /// <summary>Byte offsets of the two records of sorvane.h that hold pointers, for one
    /// pointer size; the other records are pointer-free, with one layout everywhere.</summary>
    public sealed class RecordLayout
    {
        // One comment per record: the field names are sorvane.h's.
#pragma warning disable 1591
        /// <summary>sorvane_endpoint: its size and field offsets.</summary>
        public int EndpointSize, EndpointHost, EndpointId, EndpointPort;
        /// <summary>sorvane_measure_options: its size and the offsets from hosts_file on.</summary>
        public int OptionsSize, OptionsHostsFile, OptionsCancel, OptionsOnProgress, OptionsOnOutcomes,
            OptionsContext;
#pragma warning restore 1591

        /// <summary>4-byte pointers (32-bit Windows).</summary>
        public static readonly RecordLayout Pointers4 = new RecordLayout {
            EndpointSize = 12, EndpointHost = 0, EndpointId = 4, EndpointPort = 8,
            OptionsSize = 44, OptionsHostsFile = 24, OptionsCancel = 28, OptionsOnProgress = 32,
            OptionsOnOutcomes = 36, OptionsContext = 40,
        };

        /// <summary>8-byte pointers (64-bit Windows and Linux).</summary>
        public static readonly RecordLayout Pointers8 = new RecordLayout {
            EndpointSize = 16, EndpointHost = 0, EndpointId = 8, EndpointPort = 12,
            OptionsSize = 64, OptionsHostsFile = 24, OptionsCancel = 32, OptionsOnProgress = 40,
            OptionsOnOutcomes = 48, OptionsContext = 56,
        };

        /// <summary>The layout of this process.</summary>
        public static RecordLayout Current => IntPtr.Size == 8 ? Pointers8 : Pointers4;
    }

    /// <summary>The offsets of sorvane.h's pointer-free records: sorvane_figures,
    /// sorvane_target_report and sorvane_measurement (the same on every platform).</summary>
    public static class FixedLayout
    {
        /// <summary>sizeof(sorvane_figures).</summary>
        public const int FiguresSize = 136;
        /// <summary>sizeof(sorvane_target_report).</summary>
        public const int ReportSize = 256;
        /// <summary>sorvane_target_report.figures.</summary>
        public const int ReportFigures = 120;
        /// <summary>sizeof(sorvane_measurement).</summary>
        public const int MeasurementSize = 192;
        /// <summary>sorvane_measurement.figures.</summary>
        public const int MeasurementFigures = 48;
        /// <summary>sorvane_measurement.reports.</summary>
        public const int MeasurementReports = 184;
    }

    /// <summary>The export of the native library this binding calls, as declared in
    /// sorvane.h (cdecl).</summary>
    public static class NativeMethods
    {
        /// <summary>The library's name for DllImport: sorvane.dll, libsorvane.so.</summary>
        public const string Library = "sorvane";

        /// <summary>sorvane.h's sorvane_report_outcomes_callback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void OutcomesCallback(IntPtr context, IntPtr report, IntPtr outcomes, uint count);

        /// <summary>sorvane.h's sorvane_progress_callback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ProgressCallback(IntPtr context, uint runsDone, uint runs, uint targetsDone,
                                              uint targets, double expectedSeconds);

        /// <summary>sorvane_measure() (ordinal 4).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "sorvane_measure")]
        public static extern int Measure(IntPtr endpoints, uint count, IntPtr options, IntPtr result);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        internal static extern IntPtr LoadLibraryW(string path);
    }

    /// <summary>Measures targets through the native library.</summary>
    public static class SorvaneLibrary
    {
        /// <summary>sorvane.h's SORVANE_MAX_ROUNDS; the library refuses more.</summary>
        public const int MaxRounds = 1000;
        /// <summary>sorvane.h's SORVANE_MAX_HOST_LENGTH; a longer host is a bad host.</summary>
        public const int MaxHostLength = 253;
        /// <summary>The most targets one call takes: the blocks handed to the library (the
        /// reports, 256 bytes a target, the largest) are sized in int.</summary>
        public const int MaxTargets = int.MaxValue / FixedLayout.ReportSize;
        /// <summary>The binding's version, the library's SORVANE_VERSION_STRING.</summary>
        public const string Version = "0.2.0";
        const int OutcomeSize = 20;
        const uint HasQuantiles = 0x2, HasJitter = 0x4, HasIpdv = 0x8;

        // One measurement at a time per process (the library refuses an overlapping one).
        static readonly object RunLock = new object();
        static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        // Kept alive here for the native side, which holds it only during a call.
        static readonly NativeMethods.OutcomesCallback OutcomesThunk = OnOutcomes;
        static readonly NativeMethods.ProgressCallback ProgressThunk = OnProgress;

        /// <summary>The name sorvane.h gives a status: PROBE_OK, PROBE_ERR_NO_REPLY ...</summary>
        public static string StatusName(ProbeStatus status)
        {
            switch (status) {
            case ProbeStatus.Ok: return "PROBE_OK";
            case ProbeStatus.ErrWinsock: return "PROBE_ERR_WINSOCK";
            case ProbeStatus.ErrSocket: return "PROBE_ERR_SOCKET";
            case ProbeStatus.ErrBind: return "PROBE_ERR_BIND";
            case ProbeStatus.ErrNoTargets: return "PROBE_ERR_NO_TARGETS";
            case ProbeStatus.ErrSelect: return "PROBE_ERR_SELECT";
            case ProbeStatus.ErrSend: return "PROBE_ERR_SEND";
            case ProbeStatus.ErrNoReply: return "PROBE_ERR_NO_REPLY";
            case ProbeStatus.ErrCancelled: return "PROBE_ERR_CANCELLED";
            case ProbeStatus.ErrArgument: return "PROBE_ERR_ARGUMENT";
            case ProbeStatus.ErrUnresolved: return "PROBE_ERR_UNRESOLVED";
            case ProbeStatus.ErrDuplicate: return "PROBE_ERR_DUPLICATE";
            case ProbeStatus.ErrNotUnicast: return "PROBE_ERR_NOT_UNICAST";
            case ProbeStatus.ErrNotMeasured: return "PROBE_ERR_NOT_MEASURED";
            case ProbeStatus.ErrBadHost: return "PROBE_ERR_BAD_HOST";
            default: return "UNKNOWN(" + (int)status + ")";
            }
        }

        /// <summary>Measures the targets with the library's sorvane_measure() and returns the
        /// ranked result, with each probed target's outcomes. Blocks for the whole measurement
        /// (about 1.5 s plus the sending for each run); other threads' calls wait their
        /// turn.</summary>
        /// <param name="targets">The endpoints to measure.</param>
        /// <param name="rounds">Rounds of 5 probes per target, 1 to <see cref="MaxRounds"/>; 0
        /// is the library's default (10).</param>
        /// <param name="hostsFile">A file in the format of /etc/hosts to look names up in
        /// instead of the system's resolver; null: the resolver.</param>
        /// <param name="family">Which addresses of a name to measure.</param>
        /// <param name="progress">Told after the look-ups and after each library run, on the
        /// thread that measures (a <see cref="Progress{T}"/> posts it on); null: not told. A
        /// handler that throws ends the measurement, and the call throws
        /// InvalidOperationException with it inside.</param>
        /// <returns>The ranked result.</returns>
        /// <exception cref="ArgumentNullException">targets, or a target or its host, is null.</exception>
        /// <exception cref="ArgumentException">a host with a NUL, a port outside 0..65535, or
        /// an id used twice. Nothing is sent then.</exception>
        /// <exception cref="ArgumentOutOfRangeException">rounds the library refuses, a family
        /// that is not a <see cref="FamilyChoice"/>, or more than <see cref="MaxTargets"/>
        /// targets (half as many with <see cref="FamilyChoice.Both"/>).</exception>
        /// <exception cref="DllNotFoundException">the native library is missing or of another
        /// pointer size; the message names the file this process needs.</exception>
        public static RunResult Run(IEnumerable<Endpoint> targets, int rounds = 1, string hostsFile = null,
                                    FamilyChoice family = FamilyChoice.Default,
                                    IProgress<MeasureProgress> progress = null)
        {
            var checkedTargets = Validate(targets);
            CheckFamily(family, checkedTargets.Count);
            lock (RunLock) {
                return Measure(checkedTargets, rounds, hostsFile, family, progress, CancellationToken.None);
            }
        }

        /// <summary>Measures the targets as <see cref="Run"/> does, on a thread of its own, and
        /// completes with the ranked result. Bad input throws at once, as from Run.</summary>
        /// <param name="targets">The endpoints to measure.</param>
        /// <param name="rounds">Rounds of 5 probes per target; 0 is the library's default.</param>
        /// <param name="cancellationToken">Cancelling it sets the library's cancel flag: the
        /// library ends the call within 100 ms, every socket and thread released, and the task
        /// completes as cancelled; the next call starts at once.</param>
        /// <param name="hostsFile">A file in the format of /etc/hosts to look names up in;
        /// null: the system's resolver.</param>
        /// <param name="family">Which addresses of a name to measure.</param>
        /// <param name="progress">Told after the look-ups and after each library run, on the
        /// thread that measures (a <see cref="Progress{T}"/> posts it on); null: not told. A
        /// handler that throws ends the measurement, and the call throws
        /// InvalidOperationException with it inside.</param>
        /// <returns>The ranked result.</returns>
        /// <exception cref="ArgumentNullException">As from <see cref="Run"/>.</exception>
        /// <exception cref="ArgumentException">As from <see cref="Run"/>.</exception>
        public static Task<RunResult> RunAsync(IEnumerable<Endpoint> targets, int rounds = 1,
                                               CancellationToken cancellationToken = default(CancellationToken),
                                               string hostsFile = null,
                                               FamilyChoice family = FamilyChoice.Default,
                                               IProgress<MeasureProgress> progress = null)
        {
            var checkedTargets = Validate(targets);
            CheckFamily(family, checkedTargets.Count);
            var completion = new TaskCompletionSource<RunResult>();
            if (cancellationToken.IsCancellationRequested) {
                completion.SetCanceled();
                return completion.Task;
            }
            var worker = new Thread(() => {
                try {
                    lock (RunLock) {
                        var result = Measure(checkedTargets, rounds, hostsFile, family, progress, cancellationToken);
                        if (result.Status == ProbeStatus.ErrCancelled && cancellationToken.IsCancellationRequested) {
                            completion.TrySetCanceled();
                        } else {
                            completion.TrySetResult(result);
                        }
                    }
                } catch (Exception e) {
                    completion.TrySetException(e);
                }
            }) { IsBackground = true, Name = "sorvane measure" };
            worker.Start();
            return completion.Task;
        }

        struct CheckedTarget
        {
            public uint Id;
            public byte[] Host; // UTF-8, NUL-terminated
            public ushort Port;
        }

        static ArgumentOutOfRangeException TooManyTargets(int count)
        {
            return new ArgumentOutOfRangeException("targets", count,
                                                   "at most " + MaxTargets + " targets in one call");
        }

        static List<CheckedTarget> Validate(IEnumerable<Endpoint> targets)
        {
            if (targets == null) {
                throw new ArgumentNullException(nameof(targets));
            }
            // Refused before any block is sized: beyond it the sizes would wrap.
            var counted = targets as ICollection<Endpoint>;
            if (counted != null && counted.Count > MaxTargets) {
                throw TooManyTargets(counted.Count);
            }
            var result = new List<CheckedTarget>();
            var seenIds = new HashSet<uint>();
            int index = 0;
            foreach (var target in targets) {
                if (index == MaxTargets) {
                    throw TooManyTargets(index + 1);
                }
                string where = "target " + index;
                if (target == null) {
                    throw new ArgumentNullException(nameof(targets), where + " is null");
                }
                if (target.Host == null) {
                    throw new ArgumentNullException(nameof(targets), where + ": host is null");
                }
                byte[] text = Encoding.UTF8.GetBytes(target.Host);
                if (Array.IndexOf(text, (byte)0) >= 0) {
                    throw new ArgumentException(where + ": host contains a NUL", nameof(targets));
                }
                if (target.Port < 0 || target.Port > 65535) {
                    throw new ArgumentException(where + ": port must be in 1..65535, got " + target.Port,
                                                nameof(targets));
                }
                uint id = target.Id ?? (uint)index;
                if (!seenIds.Add(id)) {
                    throw new ArgumentException(where + ": id " + id + " is used twice", nameof(targets));
                }
                var host = new byte[text.Length + 1];
                Array.Copy(text, host, text.Length);
                result.Add(new CheckedTarget { Id = id, Host = host, Port = (ushort)target.Port });
                ++index;
            }
            return result;
        }

        /// <summary>The native library this process can load, in words for an error.</summary>
        public static string NeededLibrary
        {
            get {
                int bits = IntPtr.Size * 8;
                if (OnWindows) {
                    string arch = IntPtr.Size == 8 ? "x64" : "x86";
                    return "the " + bits + "-bit sorvane.dll (sorvane-" + Version + "-windows-" + arch +
                           ".zip, or runtimes/win-" + arch + "/native in the NuGet package)";
                }
                return "a " + bits + "-bit libsorvane.so on the loader's path";
            }
        }

        static int preloaded;

        // On Windows an AnyCPU program may carry both DLLs, in runtimes\win-x86\native and
        // runtimes\win-x64\native (the NuGet package's layout) or in x86\ and x64\ beside
        // this assembly: the one of the process's pointer size is loaded by full path
        // before the first call, and DllImport then finds it loaded.
        static void PreloadMatchingLibrary()
        {
            if (!OnWindows || Interlocked.Exchange(ref preloaded, 1) != 0) {
                return;
            }
            string arch = IntPtr.Size == 8 ? "x64" : "x86";
            string here = Path.GetDirectoryName(typeof(SorvaneLibrary).Assembly.Location) ?? "";
            foreach (var folder in new[] { Path.Combine("runtimes", "win-" + arch, "native"), arch }) {
                string candidate = Path.Combine(Path.Combine(here, folder), "sorvane.dll");
                if (File.Exists(candidate) && NativeMethods.LoadLibraryW(candidate) != IntPtr.Zero) {
                    return;
                }
            }
        }

        // What the outcomes callback collects during one call, by endpoint index.
        sealed class OutcomeSink
        {
            public readonly Dictionary<int, ProbeOutcome[]> ByEndpoint = new Dictionary<int, ProbeOutcome[]>();
            public Exception Failure;
            public IProgress<MeasureProgress> Progress;
            public IntPtr Cancel; // the library's cancel flag, set when Progress throws
        }

        [AOT.MonoPInvokeCallback(typeof(NativeMethods.ProgressCallback))]
        static void OnProgress(IntPtr context, uint runsDone, uint runs, uint targetsDone, uint targets,
                               double expectedSeconds)
        {
            // Nothing may unwind into the library; a failing handler stops the measurement.
            OutcomeSink sink = null;
            try {
                sink = (OutcomeSink)GCHandle.FromIntPtr(context).Target;
                sink.Progress.Report(new MeasureProgress((int)runsDone, (int)runs, (int)targetsDone, (int)targets,
                                                         expectedSeconds));
            } catch (Exception e) {
                if (sink != null) {
                    sink.Failure = sink.Failure ?? e;
                    Marshal.WriteInt32(sink.Cancel, 1);
                }
            }
        }

        [AOT.MonoPInvokeCallback(typeof(NativeMethods.OutcomesCallback))]
        static void OnOutcomes(IntPtr context, IntPtr report, IntPtr outcomes, uint count)
        {
            // Nothing may unwind into the library.
            try {
                var sink = (OutcomeSink)GCHandle.FromIntPtr(context).Target;
                var copied = new ProbeOutcome[count];
                for (int i = 0; i < copied.Length; ++i) {
                    int at = i * OutcomeSize;
                    copied[i] = new ProbeOutcome(
                        (uint)Marshal.ReadInt32(outcomes, at), (uint)Marshal.ReadInt32(outcomes, at + 4),
                        (uint)Marshal.ReadInt32(outcomes, at + 8),
                        (uint)Marshal.ReadInt32(outcomes, at + 12), Marshal.ReadInt32(outcomes, at + 16));
                }
                sink.ByEndpoint[Marshal.ReadInt32(report, 12)] = copied;
            } catch (Exception e) {
                try {
                    ((OutcomeSink)GCHandle.FromIntPtr(context).Target).Failure = e;
                } catch (Exception) {
                }
            }
        }

        static void CheckFamily(FamilyChoice family, int count)
        {
            if (!Enum.IsDefined(typeof(FamilyChoice), family)) {
                throw new ArgumentOutOfRangeException(nameof(family), family, "not a FamilyChoice");
            }
            if (family == FamilyChoice.Both && count > MaxTargets / 2) {
                throw TooManyTargets(count);
            }
        }

        // Reports the library may write: with both families a name may give two targets.
        static int ReportCapacity(FamilyChoice family, int count)
        {
            return family == FamilyChoice.Both ? count * 2 : count;
        }

        const int OptionsFamily = 12; // sorvane_measure_options.family, before any pointer

        // Everything the call needs, in memory of this side's, released on one exit path.
        static RunResult Measure(List<CheckedTarget> targets, int rounds, string hostsFile,
                                 FamilyChoice family, IProgress<MeasureProgress> progress,
                                 CancellationToken cancellationToken)
        {
            PreloadMatchingLibrary();
            var layout = RecordLayout.Current;
            var blocks = new List<IntPtr>();
            Func<int, IntPtr> allocate = bytes => {
                IntPtr block = Marshal.AllocHGlobal(Math.Max(bytes, 1));
                blocks.Add(block);
                for (int b = 0; b < bytes; ++b) {
                    Marshal.WriteByte(block, b, 0);
                }
                return block;
            };
            var sink = new OutcomeSink();
            var context = GCHandle.Alloc(sink);
            CancellationTokenRegistration registration = default(CancellationTokenRegistration);
            try {
                IntPtr endpoints = allocate(layout.EndpointSize * targets.Count);
                for (int i = 0; i < targets.Count; ++i) {
                    IntPtr host = allocate(targets[i].Host.Length);
                    Marshal.Copy(targets[i].Host, 0, host, targets[i].Host.Length);
                    IntPtr e = endpoints + i * layout.EndpointSize;
                    Marshal.WriteIntPtr(e, layout.EndpointHost, host);
                    Marshal.WriteInt32(e, layout.EndpointId, (int)targets[i].Id);
                    Marshal.WriteInt16(e, layout.EndpointPort, (short)targets[i].Port);
                }
                int capacity = ReportCapacity(family, targets.Count);
                IntPtr reports = allocate(FixedLayout.ReportSize * capacity);
                IntPtr result = allocate(FixedLayout.MeasurementSize);
                Marshal.WriteInt32(result, 0, FixedLayout.MeasurementSize);
                Marshal.WriteInt32(result, 8, capacity);
                Marshal.WriteIntPtr(result, FixedLayout.MeasurementReports, reports);
                IntPtr cancel = allocate(4);
                IntPtr options = allocate(layout.OptionsSize);
                Marshal.WriteInt32(options, 0, layout.OptionsSize);
                Marshal.WriteInt32(options, 4, rounds);
                Marshal.WriteInt32(options, OptionsFamily, (int)family);
                if (hostsFile != null) {
                    byte[] path = Encoding.UTF8.GetBytes(hostsFile + "\0");
                    IntPtr file = allocate(path.Length);
                    Marshal.Copy(path, 0, file, path.Length);
                    Marshal.WriteIntPtr(options, layout.OptionsHostsFile, file);
                }
                Marshal.WriteIntPtr(options, layout.OptionsCancel, cancel);
                if (progress != null) {
                    sink.Progress = progress;
                    sink.Cancel = cancel;
                    Marshal.WriteIntPtr(options, layout.OptionsOnProgress,
                                        Marshal.GetFunctionPointerForDelegate(ProgressThunk));
                }
                Marshal.WriteIntPtr(options, layout.OptionsOnOutcomes,
                                    Marshal.GetFunctionPointerForDelegate(OutcomesThunk));
                Marshal.WriteIntPtr(options, layout.OptionsContext, GCHandle.ToIntPtr(context));
                registration = cancellationToken.Register(() => Marshal.WriteInt32(cancel, 1));
                int status;
                try {
                    status = NativeMethods.Measure(endpoints, (uint)targets.Count, options, result);
                } catch (Exception e) when (e is DllNotFoundException || e is BadImageFormatException ||
                                            e is EntryPointNotFoundException) {
                    throw new DllNotFoundException("cannot load the native sorvane library: this " +
                                                       IntPtr.Size * 8 + "-bit process needs " +
                                                       NeededLibrary + " with sorvane_measure (" +
                                                       e.Message + ")",
                                                   e);
                }
                registration.Dispose();
                if (sink.Failure != null) {
                    throw new InvalidOperationException("a callback of the measurement failed", sink.Failure);
                }
                if (status == (int)ProbeStatus.ErrArgument) {
                    throw new ArgumentOutOfRangeException(nameof(rounds), rounds,
                                                          "the library refused the arguments (rounds 0.." +
                                                              MaxRounds + ")");
                }
                return Copy(result, reports, targets, sink);
            } finally {
                registration.Dispose();
                context.Free();
                foreach (var block in blocks) {
                    Marshal.FreeHGlobal(block);
                }
            }
        }

        // A report's SORVANE_FAMILY_* as .NET names it.
        static AddressFamily? FamilyOf(short family)
        {
            switch (family) {
            case 4: return AddressFamily.InterNetwork;
            case 6: return AddressFamily.InterNetworkV6;
            default: return null;
            }
        }

        static double ReadDouble(IntPtr record, int offset)
        {
            return BitConverter.Int64BitsToDouble(Marshal.ReadInt64(record, offset));
        }

        static double? When(bool measured, IntPtr record, int offset)
        {
            return measured ? ReadDouble(record, offset) : (double?)null;
        }

        // The five figures sorvane() gives (mean, rms, stddev, loss, score) at offset 8 of a
        // sorvane_figures, 8 bytes each; null unless measured.
        static double?[] LibraryFigures(IntPtr figures, bool measured)
        {
            var values = new double?[5];
            for (int i = 0; i < values.Length; ++i) {
                values[i] = When(measured, figures, 8 + 8 * i);
            }
            return values;
        }

        // The targets the library probed (it hands their outcomes over).
        static bool Probed(ProbeStatus status)
        {
            return status == ProbeStatus.Ok || status == ProbeStatus.ErrNoReply || status == ProbeStatus.ErrSend;
        }

        static Distribution CopyDistribution(IntPtr f)
        {
            uint present = (uint)Marshal.ReadInt32(f, 68);
            bool quantiles = (present & HasQuantiles) != 0;
            return new Distribution((uint)Marshal.ReadInt32(f, 48), (uint)Marshal.ReadInt32(f, 52),
                                    (uint)Marshal.ReadInt32(f, 56), (uint)Marshal.ReadInt32(f, 60),
                                    (uint)Marshal.ReadInt32(f, 64), ReadDouble(f, 128), When(quantiles, f, 72),
                                    When(quantiles, f, 80), When(quantiles, f, 88), When(quantiles, f, 96),
                                    When(quantiles, f, 104), When((present & HasJitter) != 0, f, 112),
                                    When((present & HasIpdv) != 0, f, 120));
        }

        static RunResult Copy(IntPtr result, IntPtr reports, List<CheckedTarget> targets, OutcomeSink sink)
        {
            int count = Marshal.ReadInt32(result, 12);
            var results = new List<TargetResult>();
            var byInput = new Target[targets.Count];
            var none = new ReadOnlyCollection<ProbeOutcome>(new ProbeOutcome[0]);
            for (int i = 0; i < count; ++i) {
                IntPtr r = reports + i * FixedLayout.ReportSize;
                var status = (ProbeStatus)Marshal.ReadInt32(r, 4);
                int index = Marshal.ReadInt32(r, 12);
                int run = Marshal.ReadInt32(r, 20);
                short family = Marshal.ReadInt16(r, 26);
                bool hasAddress = family != 0;
                byte[] host = targets[index].Host;
                var target = new Target((uint)Marshal.ReadInt32(r, 0), Encoding.UTF8.GetString(host, 0, host.Length - 1),
                                        (ushort)Marshal.ReadInt16(r, 24), status,
                                        hasAddress ? Marshal.PtrToStringAnsi(r + 48) : null, Marshal.ReadInt32(r, 8),
                                        run, status == ProbeStatus.ErrDuplicate ? (uint?)(uint)Marshal.ReadInt32(r, 16) : null,
                                        FamilyOf(family));
                byInput[index] = target;
                IntPtr f = r + FixedLayout.ReportFigures;
                // The library's zeros of a target that did not answer mean "not measured".
                var main = LibraryFigures(f, status == ProbeStatus.Ok);
                ProbeOutcome[] outcomes;
                results.Add(new TargetResult(target, Marshal.ReadInt32(f, 0), main[0], main[1], main[2], main[3],
                                             main[4],
                                             sink.ByEndpoint.TryGetValue(index, out outcomes)
                                                 ? new ReadOnlyCollection<ProbeOutcome>(outcomes)
                                                 : none,
                                             Probed(status) ? CopyDistribution(f) : null));
            }
            IntPtr whole = result + FixedLayout.MeasurementFigures;
            int answered = Marshal.ReadInt32(result, 20);
            var list = LibraryFigures(whole, answered > 0);
            return new RunResult((ProbeStatus)Marshal.ReadInt32(result, 4), Marshal.ReadInt32(whole, 4), list[0],
                                 list[1], list[2], list[3], list[4], Marshal.ReadInt32(result, 16), answered,
                                 answered > 0 ? CopyDistribution(whole) : null,
                                 new ReadOnlyCollection<Target>(Array.FindAll(byInput, t => t != null)),
                                 new ReadOnlyCollection<TargetResult>(results));
        }
    }
}

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    // Unity's IL2CPP wants every method native code calls back marked with this
    // attribute (Unity defines it itself); elsewhere it is only a marker.
    [AttributeUsage(AttributeTargets.Method)]
    sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type)
        {
        }
    }
}
#endif
