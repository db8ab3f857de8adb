// C# binding for sorvane: P/Invoke declarations of the exports and a small
// API that copies the library's records into immutable objects.
//
//     var run = await SorvaneLibrary.RunAsync(new[] { new Endpoint("203.0.113.5", 7007),
//                                                     new Endpoint("203.0.113.6", 7007) },
//                                             rounds: 10, cancellationToken: token);
//     foreach (var r in run.Results)          // best first
//         Console.WriteLine($"{r.Target.Host} {r.Target.Status} {r.MeanMs} {r.Score}");
//
// The native library is "sorvane": sorvane.dll on Windows (the x86 or the x64
// build, matching the process), libsorvane.so elsewhere. The records are read
// at the byte offsets of sorvane.h for the process's pointer size (4 or 8),
// so one assembly (Sorvane.Net.dll, a name that cannot collide with the
// native sorvane.dll in one folder) serves 32-bit and 64-bit processes.
// Plain C# 7, no unsafe code: it builds with Mono's mcs, .NET Framework,
// .NET and Unity.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Sorvane
{
    /// <summary>Run and target status codes of sorvane.h, with their values there.</summary>
    public enum ProbeStatus
    {
        /// <summary>Run: the exchange completed (not that anyone answered). Target: answered.</summary>
        Ok = 0,
        /// <summary>Run: the socket layer could not be started.</summary>
        ErrWinsock = 1,
        /// <summary>Run: the UDP socket could not be created.</summary>
        ErrSocket = 2,
        /// <summary>Run: the UDP socket could not be bound.</summary>
        ErrBind = 3,
        /// <summary>Run: no target was usable; nothing was sent.</summary>
        ErrNoTargets = 4,
        /// <summary>Run: waiting for replies failed, or the exchange could not be set up.</summary>
        ErrSelect = 5,
        /// <summary>Target: sending a probe failed.</summary>
        ErrSend = 6,
        /// <summary>Target: no valid reply was credited.</summary>
        ErrNoReply = 8,
        /// <summary>Target: the host text gave no IPv4 address.</summary>
        ErrUnresolved = 101,
        /// <summary>Target: the same address as an earlier target.</summary>
        ErrDuplicate = 102,
    }

    /// <summary>One target to measure: a host name or dotted IPv4 text and a UDP port.
    /// Without an id a target gets its index in the list.</summary>
    public sealed class Endpoint
    {
        /// <summary>An endpoint of <paramref name="host"/> and <paramref name="port"/>.</summary>
        /// <param name="host">A host name or dotted IPv4 text.</param>
        /// <param name="port">The UDP echo port, 1 to 65535.</param>
        /// <param name="id">The caller's identifier, unique in a list; null: the index in the list.</param>
        public Endpoint(string host, int port, uint? id = null)
        {
            Host = host;
            Port = port;
            Id = id;
        }

        /// <summary>A host name or dotted IPv4 text.</summary>
        public string Host { get; }
        /// <summary>The UDP echo port.</summary>
        public int Port { get; }
        /// <summary>The caller's identifier; null: the index in the list.</summary>
        public uint? Id { get; }
    }

    /// <summary>A target as the library left it.</summary>
    public sealed class Target
    {
        internal Target(uint id, string host, int port, ProbeStatus status, string address)
        {
            Id = id;
            Host = host;
            Port = port;
            Status = status;
            Address = address;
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
        /// <summary>Dotted IPv4 address; null when the host gave none.</summary>
        public string Address { get; }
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

    /// <summary>The figures of one target, and its probes' outcomes. A figure that was
    /// not measured (the target did not answer) is null, never 0.</summary>
    public sealed class TargetResult
    {
        internal TargetResult(Target target, int replies, double? meanMs, double? rmsMs,
                              double? stddevMs, double? lossPercent, double? score,
                              IReadOnlyList<ProbeOutcome> outcomes)
        {
            Target = target;
            Replies = replies;
            MeanMs = meanMs;
            RmsMs = rmsMs;
            StddevMs = stddevMs;
            LossPercent = lossPercent;
            Score = score;
            Outcomes = outcomes;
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
    }

    /// <summary>One run: the run's figures, the targets in the caller's order and the
    /// results ranked best first.</summary>
    public sealed class RunResult
    {
        internal RunResult(ProbeStatus status, int expectedReplies, double? meanMs, double? rmsMs,
                           double? stddevMs, double? lossPercent, double? score,
                           IReadOnlyList<Target> targets, IReadOnlyList<TargetResult> results)
        {
            Status = status;
            ExpectedReplies = expectedReplies;
            MeanMs = meanMs;
            RmsMs = rmsMs;
            StddevMs = stddevMs;
            LossPercent = lossPercent;
            Score = score;
            Targets = targets;
            Results = results;
        }

        /// <summary>The run's status: <see cref="ProbeStatus.Ok"/> when the exchange completed.</summary>
        public ProbeStatus Status { get; }
        /// <summary>The status as sorvane.h names it.</summary>
        public string StatusName => SorvaneLibrary.StatusName(Status);
        /// <summary>rounds x 5: the probes sent to each usable target.</summary>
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
        /// <summary>The run's score over the answered targets; null when no target answered.</summary>
        public double? Score { get; }
        /// <summary>The targets in the caller's order.</summary>
        public IReadOnlyList<Target> Targets { get; }
        /// <summary>The results, best first, targets that did not answer last.</summary>
        public IReadOnlyList<TargetResult> Results { get; }
    }

    /// <summary>Byte offsets of the records in sorvane.h, for one pointer size.</summary>
    public sealed class RecordLayout
    {
        // One comment per record: the field names are sorvane.h's.
#pragma warning disable 1591
        /// <summary>probe_target: its size and field offsets.</summary>
        public int TargetSize, TargetId, TargetStatus, TargetAddress, TargetHost, TargetPort,
            TargetNext;
        /// <summary>probe_result: its size and field offsets.</summary>
        public int ResultSize, ResultTargets, ResultStatus, ResultExpectedReplies, ResultMeanMs,
            ResultResults;
        /// <summary>target_result: its size and field offsets.</summary>
        public int NodeSize, NodeTarget, NodeReplies, NodeMeanMs, NodeNext;
#pragma warning restore 1591
        // After mean_ms come rms_ms, stddev_ms, loss_percent and score, 8 bytes each,
        // in both records.

        /// <summary>4-byte pointers (32-bit Windows).</summary>
        public static readonly RecordLayout Pointers4 = new RecordLayout {
            TargetSize = 36, TargetId = 0, TargetStatus = 4, TargetAddress = 8, TargetHost = 12,
            TargetPort = 28, TargetNext = 32,
            ResultSize = 64, ResultTargets = 0, ResultStatus = 4, ResultExpectedReplies = 8,
            ResultMeanMs = 16, ResultResults = 56,
            NodeSize = 56, NodeTarget = 0, NodeReplies = 4, NodeMeanMs = 8, NodeNext = 48,
        };

        /// <summary>8-byte pointers (64-bit Windows and Linux).</summary>
        public static readonly RecordLayout Pointers8 = new RecordLayout {
            TargetSize = 40, TargetId = 0, TargetStatus = 4, TargetAddress = 8, TargetHost = 12,
            TargetPort = 28, TargetNext = 32,
            ResultSize = 64, ResultTargets = 0, ResultStatus = 8, ResultExpectedReplies = 12,
            ResultMeanMs = 16, ResultResults = 56,
            NodeSize = 64, NodeTarget = 0, NodeReplies = 8, NodeMeanMs = 16, NodeNext = 56,
        };

        /// <summary>The layout of this process.</summary>
        public static RecordLayout Current => IntPtr.Size == 8 ? Pointers8 : Pointers4;
    }

    /// <summary>The exports of the native library, as declared in sorvane.h (cdecl).</summary>
    public static class NativeMethods
    {
        /// <summary>The library's name for DllImport: sorvane.dll, libsorvane.so.</summary>
        public const string Library = "sorvane";

        /// <summary>sorvane.h's target_callback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TargetCallback(IntPtr targetResult);

        /// <summary>sorvane.h's summary_callback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void SummaryCallback(IntPtr probeResult);

        /// <summary>sorvane.h's outcome_callback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void OutcomeCallback(IntPtr context, IntPtr target, IntPtr outcomes,
                                             uint count);

        /// <summary>sorvane() (ordinal 1).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "sorvane")]
        public static extern IntPtr Run(IntPtr targets, int rounds, TargetCallback onTarget,
                                        SummaryCallback onSummary);

        /// <summary>sorvane_outcomes() (ordinal 3).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                   EntryPoint = "sorvane_outcomes")]
        public static extern IntPtr RunWithOutcomes(IntPtr targets, int rounds,
                                                    TargetCallback onTarget,
                                                    SummaryCallback onSummary,
                                                    OutcomeCallback onOutcomes, IntPtr context);

        /// <summary>sorvanefree() (ordinal 2).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                   EntryPoint = "sorvanefree")]
        public static extern void Free(IntPtr result);

        // The heap sorvanefree() releases target records on: the process heap on
        // Windows; malloc elsewhere, which Marshal.AllocHGlobal uses there.
        [DllImport("kernel32.dll", SetLastError = true)]
        internal static extern IntPtr GetProcessHeap();

        [DllImport("kernel32.dll", SetLastError = true)]
        internal static extern IntPtr HeapAlloc(IntPtr heap, uint flags, UIntPtr bytes);

        [DllImport("kernel32.dll", SetLastError = true)]
        [return: MarshalAs(UnmanagedType.Bool)]
        internal static extern bool HeapFree(IntPtr heap, uint flags, IntPtr block);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        internal static extern IntPtr LoadLibraryW(string path);
    }

    /// <summary>Measures targets through the native library.</summary>
    public static class SorvaneLibrary
    {
        /// <summary>The host field of a target record, NUL included: hosts have at most 15
        /// bytes of UTF-8.</summary>
        public const int HostSize = 16;
        /// <summary>The same limit as sorvane-probe's and the other bindings'.</summary>
        public const int MaxRounds = 1000;
        /// <summary>The library holds every reply of a run in one capture buffer of
        /// rounds x targets x 10 slots of 40 bytes; larger runs are refused.</summary>
        public const long MaxCaptureBytes = 1L << 30;
        const int CaptureSlotsPerRound = 10;
        const int CaptureSlotBytes = 40;
        const uint UnresolvedAddress = 0xFFFFFFFF;
        const int OutcomeSize = 20;

        // One run at a time per process: the library's pending-target queue is
        // process-wide.
        static readonly object RunLock = new object();
        static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        // Kept alive here for the native side, which holds it only during a call.
        static readonly NativeMethods.OutcomeCallback OutcomeThunk = OnOutcomes;

        /// <summary>The name sorvane.h gives a status: PROBE_OK, PROBE_ERR_NO_REPLY ...</summary>
        public static string StatusName(ProbeStatus status)
        {
            switch ((int)status) {
            case 0: return "PROBE_OK";
            case 1: return "PROBE_ERR_WINSOCK";
            case 2: return "PROBE_ERR_SOCKET";
            case 3: return "PROBE_ERR_BIND";
            case 4: return "PROBE_ERR_NO_TARGETS";
            case 5: return "PROBE_ERR_SELECT";
            case 6: return "PROBE_ERR_SEND";
            case 8: return "PROBE_ERR_NO_REPLY";
            case 101: return "PROBE_ERR_UNRESOLVED";
            case 102: return "PROBE_ERR_DUPLICATE";
            default: return "UNKNOWN(" + (int)status + ")";
            }
        }

        /// <summary>Measures the targets and returns the ranked result, with each
        /// probed target's outcomes. Blocks for the whole run (about 1.5 s plus the
        /// sending); other threads' calls wait their turn.</summary>
        /// <exception cref="ArgumentNullException">targets, or a target or its host, is null.</exception>
        /// <exception cref="ArgumentException">a host longer than 15 bytes (UTF-8) or with a NUL,
        /// a port outside 1..65535, an id used twice, rounds above MaxRounds, or a run whose
        /// capture buffer would exceed MaxCaptureBytes. Nothing is sent then. Rounds below 1
        /// count as 1.</exception>
        /// <param name="targets">The endpoints to measure.</param>
        /// <param name="rounds">Rounds of 5 probes per target; below 1 counts as 1.</param>
        /// <returns>The ranked result.</returns>
        /// <exception cref="OutOfMemoryException">the target records or the result could not
        /// be allocated.</exception>
        /// <exception cref="DllNotFoundException">the native library is missing or of another
        /// pointer size; the message names the file this process needs.</exception>
        public static RunResult Run(IEnumerable<Endpoint> targets, int rounds = 1)
        {
            var checkedTargets = Check(targets, rounds);
            lock (RunLock) {
                return RunLocked(checkedTargets, rounds);
            }
        }

        /// <summary>Measures the targets as <see cref="Run"/> does, on a thread of its own, and
        /// completes with the ranked result. Bad input throws at once, as from Run.</summary>
        /// <param name="targets">The endpoints to measure.</param>
        /// <param name="rounds">Rounds of 5 probes per target; below 1 counts as 1.</param>
        /// <param name="cancellationToken">Cancelling it completes the task as cancelled at once
        /// (well within 1 s). A library run already under way cannot be stopped: it ends in
        /// the background (about 1.5 s plus its sending) and releases everything; the next
        /// call waits for it.</param>
        /// <returns>The ranked result.</returns>
        /// <exception cref="ArgumentNullException">As from <see cref="Run"/>.</exception>
        /// <exception cref="ArgumentException">As from <see cref="Run"/>.</exception>
        public static Task<RunResult> RunAsync(IEnumerable<Endpoint> targets, int rounds = 1,
                                               CancellationToken cancellationToken = default(CancellationToken))
        {
            var checkedTargets = Check(targets, rounds);
            var completion = new TaskCompletionSource<RunResult>();
            if (cancellationToken.IsCancellationRequested) {
                completion.SetCanceled();
                return completion.Task;
            }
            var registration = cancellationToken.Register(() => completion.TrySetCanceled());
            var worker = new Thread(() => {
                try {
                    lock (RunLock) {
                        if (!completion.Task.IsCompleted) {
                            completion.TrySetResult(RunLocked(checkedTargets, rounds));
                        }
                    }
                } catch (Exception e) {
                    completion.TrySetException(e);
                } finally {
                    registration.Dispose();
                }
            }) { IsBackground = true, Name = "sorvane run" };
            worker.Start();
            return completion.Task;
        }

        static List<CheckedTarget> Check(IEnumerable<Endpoint> targets, int rounds)
        {
            var checkedTargets = Validate(targets);
            if (rounds > MaxRounds) {
                throw new ArgumentOutOfRangeException(
                    nameof(rounds), rounds, "rounds must be at most " + MaxRounds);
            }
            long captureBytes = (long)Math.Max(rounds, 1) * checkedTargets.Count *
                                CaptureSlotsPerRound * CaptureSlotBytes;
            if (captureBytes > MaxCaptureBytes) {
                throw new ArgumentException(checkedTargets.Count + " targets x " + rounds +
                                                " rounds need a capture buffer of " +
                                                (captureBytes >> 20) + " MiB; at most " +
                                                (MaxCaptureBytes >> 20) + " MiB",
                                            nameof(rounds));
            }
            return checkedTargets;
        }

        struct CheckedTarget
        {
            public uint Id;
            public byte[] Host;
            public ushort Port;
        }

        static List<CheckedTarget> Validate(IEnumerable<Endpoint> targets)
        {
            if (targets == null) {
                throw new ArgumentNullException(nameof(targets));
            }
            var result = new List<CheckedTarget>();
            var seenIds = new HashSet<uint>();
            int index = 0;
            foreach (var target in targets) {
                string where = "target " + index;
                if (target == null) {
                    throw new ArgumentNullException(nameof(targets), where + " is null");
                }
                if (target.Host == null) {
                    throw new ArgumentNullException(nameof(targets), where + ": host is null");
                }
                byte[] host = Encoding.UTF8.GetBytes(target.Host);
                if (host.Length > HostSize - 1) {
                    throw new ArgumentException(where + ": host \"" + target.Host + "\" is " +
                                                    host.Length + " bytes; at most " +
                                                    (HostSize - 1) + " fit",
                                                nameof(targets));
                }
                if (Array.IndexOf(host, (byte)0) >= 0) {
                    throw new ArgumentException(where + ": host contains a NUL", nameof(targets));
                }
                if (target.Port < 1 || target.Port > 65535) {
                    throw new ArgumentException(where + ": port must be in 1..65535, got " +
                                                    target.Port,
                                                nameof(targets));
                }
                uint id = target.Id ?? (uint)index;
                if (!seenIds.Add(id)) {
                    throw new ArgumentException(where + ": id " + id + " is used twice",
                                                nameof(targets));
                }
                result.Add(new CheckedTarget { Id = id, Host = host, Port = (ushort)target.Port });
                ++index;
            }
            return result;
        }

        // What the outcome callback collects during one run, by target record.
        sealed class OutcomeSink
        {
            public readonly Dictionary<IntPtr, ProbeOutcome[]> ByTarget =
                new Dictionary<IntPtr, ProbeOutcome[]>();
            public Exception Failure;
        }

        [AOT.MonoPInvokeCallback(typeof(NativeMethods.OutcomeCallback))]
        static void OnOutcomes(IntPtr context, IntPtr target, IntPtr outcomes, uint count)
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
                sink.ByTarget[target] = copied;
            } catch (Exception e) {
                try {
                    ((OutcomeSink)GCHandle.FromIntPtr(context).Target).Failure = e;
                } catch (Exception) {
                }
            }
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

        /// <summary>The binding's version, the library's SORVANE_VERSION_STRING.</summary>
        public const string Version = "0.2.0";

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

        static RunResult RunLocked(List<CheckedTarget> targets, int rounds)
        {
            PreloadMatchingLibrary();
            var layout = RecordLayout.Current;
            var blocks = BuildList(targets, layout);
            IntPtr head = blocks.Count > 0 ? blocks[0] : IntPtr.Zero;
            var sink = new OutcomeSink();
            var context = GCHandle.Alloc(sink);
            IntPtr result;
            try {
                result = NativeMethods.RunWithOutcomes(head, rounds, null, null, OutcomeThunk,
                                                       GCHandle.ToIntPtr(context));
            } catch (Exception e) {
                // The call did not happen (no library, no export): the records are ours.
                ReleaseAll(blocks);
                if (e is DllNotFoundException || e is BadImageFormatException) {
                    throw new DllNotFoundException("cannot load the native sorvane library: this " +
                                                       IntPtr.Size * 8 + "-bit process needs " +
                                                       NeededLibrary + " (" + e.Message + ")",
                                                   e);
                }
                throw;
            } finally {
                context.Free();
            }
            if (result == IntPtr.Zero) {
                ReleaseAll(blocks); // the library took nothing
                throw new OutOfMemoryException("sorvane could not allocate its result");
            }
            try {
                if (sink.Failure != null) {
                    throw new InvalidOperationException("copying the outcomes failed", sink.Failure);
                }
                return CopyRun(result, layout, sink);
            } finally {
                NativeMethods.Free(result);
            }
        }

        // One block per record, on the heap sorvanefree() frees, linked in the caller's order.
        static List<IntPtr> BuildList(List<CheckedTarget> targets, RecordLayout layout)
        {
            var blocks = new List<IntPtr>();
            try {
                foreach (var target in targets) {
                    blocks.Add(Allocate(layout.TargetSize));
                }
            } catch (Exception) {
                ReleaseAll(blocks);
                throw;
            }
            for (int i = 0; i < targets.Count; ++i) {
                IntPtr record = blocks[i];
                for (int b = 0; b < layout.TargetSize; ++b) {
                    Marshal.WriteByte(record, b, 0);
                }
                Marshal.WriteInt32(record, layout.TargetId, (int)targets[i].Id);
                Marshal.Copy(targets[i].Host, 0, record + layout.TargetHost, targets[i].Host.Length);
                Marshal.WriteInt16(record, layout.TargetPort, (short)targets[i].Port);
                Marshal.WriteIntPtr(record, layout.TargetNext,
                                    i + 1 < blocks.Count ? blocks[i + 1] : IntPtr.Zero);
            }
            return blocks;
        }

        static IntPtr Allocate(int bytes)
        {
            if (!OnWindows) {
                return Marshal.AllocHGlobal(bytes); // malloc; throws OutOfMemoryException
            }
            IntPtr block = NativeMethods.HeapAlloc(NativeMethods.GetProcessHeap(), 0,
                                                   (UIntPtr)(uint)bytes);
            if (block == IntPtr.Zero) {
                throw new OutOfMemoryException("cannot allocate a target record");
            }
            return block;
        }

        static void ReleaseAll(List<IntPtr> blocks)
        {
            foreach (var block in blocks) {
                if (OnWindows) {
                    NativeMethods.HeapFree(NativeMethods.GetProcessHeap(), 0, block);
                } else {
                    Marshal.FreeHGlobal(block);
                }
            }
        }

        static double ReadDouble(IntPtr record, int offset)
        {
            return BitConverter.Int64BitsToDouble(Marshal.ReadInt64(record, offset));
        }

        static double? Measured(bool measured, IntPtr record, int offset)
        {
            return measured ? ReadDouble(record, offset) : (double?)null;
        }

        static Target CopyTarget(IntPtr record, RecordLayout layout)
        {
            var host = new byte[HostSize];
            Marshal.Copy(record + layout.TargetHost, host, 0, HostSize);
            int length = Array.IndexOf(host, (byte)0);
            uint address = (uint)Marshal.ReadInt32(record, layout.TargetAddress);
            string dotted = null;
            if (address != UnresolvedAddress) {
                // Network order in memory: the bytes are the address's bytes.
                dotted = Marshal.ReadByte(record, layout.TargetAddress) + "." +
                         Marshal.ReadByte(record, layout.TargetAddress + 1) + "." +
                         Marshal.ReadByte(record, layout.TargetAddress + 2) + "." +
                         Marshal.ReadByte(record, layout.TargetAddress + 3);
            }
            return new Target((uint)Marshal.ReadInt32(record, layout.TargetId),
                              Encoding.UTF8.GetString(host, 0, length < 0 ? HostSize : length),
                              (ushort)Marshal.ReadInt16(record, layout.TargetPort),
                              (ProbeStatus)Marshal.ReadInt32(record, layout.TargetStatus), dotted);
        }

        static RunResult CopyRun(IntPtr result, RecordLayout layout, OutcomeSink sink)
        {
            var targets = new List<Target>();
            var byRecord = new Dictionary<IntPtr, Target>();
            for (IntPtr t = Marshal.ReadIntPtr(result, layout.ResultTargets); t != IntPtr.Zero;
                 t = Marshal.ReadIntPtr(t, layout.TargetNext)) {
                var copy = CopyTarget(t, layout);
                targets.Add(copy);
                byRecord[t] = copy;
            }
            var results = new List<TargetResult>();
            var none = new ReadOnlyCollection<ProbeOutcome>(new ProbeOutcome[0]);
            for (IntPtr n = Marshal.ReadIntPtr(result, layout.ResultResults); n != IntPtr.Zero;
                 n = Marshal.ReadIntPtr(n, layout.NodeNext)) {
                IntPtr record = Marshal.ReadIntPtr(n, layout.NodeTarget);
                Target target;
                if (!byRecord.TryGetValue(record, out target)) {
                    target = CopyTarget(record, layout);
                }
                ProbeOutcome[] outcomes;
                int m = layout.NodeMeanMs;
                // The library's zeros of a target that did not answer mean "not measured".
                bool measured = target.Status == ProbeStatus.Ok;
                results.Add(new TargetResult(
                    target, Marshal.ReadInt32(n, layout.NodeReplies), Measured(measured, n, m),
                    Measured(measured, n, m + 8), Measured(measured, n, m + 16),
                    Measured(measured, n, m + 24), Measured(measured, n, m + 32),
                    sink.ByTarget.TryGetValue(record, out outcomes)
                        ? new ReadOnlyCollection<ProbeOutcome>(outcomes)
                        : none));
            }
            int r = layout.ResultMeanMs;
            var status = (ProbeStatus)Marshal.ReadInt32(result, layout.ResultStatus);
            // The run's figures describe the targets that answered: with none, nothing was
            // measured (the library's 100 % and 15000 then are placeholders), as the prober
            // shows it.
            bool answered = status == ProbeStatus.Ok && targets.Exists(t => t.Status == ProbeStatus.Ok);
            return new RunResult(status, Marshal.ReadInt32(result, layout.ResultExpectedReplies),
                                 Measured(answered, result, r), Measured(answered, result, r + 8),
                                 Measured(answered, result, r + 16), Measured(answered, result, r + 24),
                                 Measured(answered, result, r + 32),
                                 new ReadOnlyCollection<Target>(targets),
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
