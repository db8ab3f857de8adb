// C# binding for sorvane: P/Invoke declarations of the exports and a small
// API that copies the library's records into immutable objects.
//
//     var run = SorvaneLibrary.Run(new[] { new Endpoint("203.0.113.5", 7007),
//                                          new Endpoint("203.0.113.6", 7007) }, rounds: 10);
//     foreach (var r in run.Results)          // best first
//         Console.WriteLine($"{r.Target.Host} {r.Target.StatusName} {r.MeanMs} {r.Score}");
//
// The native library is "sorvane": sorvane.dll on Windows (the x86 or the x64
// build, matching the process), libsorvane.so elsewhere. The records are read
// at the byte offsets of sorvane.h for the process's pointer size (4 or 8),
// so one assembly serves 32-bit and 64-bit processes. Plain C# 7, no unsafe
// code: it builds with Mono's mcs, .NET Framework, .NET and Unity.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Runtime.InteropServices;
using System.Text;

namespace Sorvane
{
    /// <summary>Run and target status codes of sorvane.h.</summary>
    public enum ProbeStatus
    {
        Ok = 0,
        ErrWinsock = 1,
        ErrSocket = 2,
        ErrBind = 3,
        ErrNoTargets = 4,
        ErrSelect = 5,
        ErrSend = 6,
        ErrNoReply = 8,
        ErrUnresolved = 101,
        ErrDuplicate = 102,
    }

    /// <summary>One target to measure: a host name or dotted IPv4 text and a UDP port.
    /// Without an id a target gets its index in the list.</summary>
    public sealed class Endpoint
    {
        public Endpoint(string host, int port, uint? id = null)
        {
            Host = host;
            Port = port;
            Id = id;
        }

        public string Host { get; }
        public int Port { get; }
        public uint? Id { get; }
    }

    /// <summary>A target as the library left it.</summary>
    public sealed class Target
    {
        internal Target(uint id, string host, int port, int status, string address)
        {
            Id = id;
            Host = host;
            Port = port;
            Status = status;
            Address = address;
        }

        public uint Id { get; }
        public string Host { get; }
        public int Port { get; }
        /// <summary>Target status code (see <see cref="ProbeStatus"/>).</summary>
        public int Status { get; }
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
        public bool Lost => Copy < 0;
    }

    /// <summary>The figures of one target, and its probes' outcomes.</summary>
    public sealed class TargetResult
    {
        internal TargetResult(Target target, int replies, double meanMs, double rmsMs,
                              double stddevMs, double lossPercent, double score,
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

        public Target Target { get; }
        public int Replies { get; }
        public double MeanMs { get; }
        public double RmsMs { get; }
        public double StddevMs { get; }
        public double LossPercent { get; }
        /// <summary>Lower is better.</summary>
        public double Score { get; }
        /// <summary>Ordered by sequence, then copy; empty for a target that was not probed.</summary>
        public IReadOnlyList<ProbeOutcome> Outcomes { get; }
    }

    /// <summary>One run: the run's figures, the targets in the caller's order and the
    /// results ranked best first.</summary>
    public sealed class RunResult
    {
        internal RunResult(int status, int expectedReplies, double meanMs, double rmsMs,
                           double stddevMs, double lossPercent, double score,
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

        /// <summary>Run status code (see <see cref="ProbeStatus"/>).</summary>
        public int Status { get; }
        public string StatusName => SorvaneLibrary.StatusName(Status);
        /// <summary>rounds x 5: the probes sent to each usable target.</summary>
        public int ExpectedReplies { get; }
        public double MeanMs { get; }
        public double RmsMs { get; }
        public double StddevMs { get; }
        public double LossPercent { get; }
        public double Score { get; }
        public IReadOnlyList<Target> Targets { get; }
        public IReadOnlyList<TargetResult> Results { get; }
    }

    /// <summary>Byte offsets of the records in sorvane.h, for one pointer size.</summary>
    public sealed class RecordLayout
    {
        public int TargetSize, TargetId, TargetStatus, TargetAddress, TargetHost, TargetPort,
            TargetNext;
        public int ResultSize, ResultTargets, ResultStatus, ResultExpectedReplies, ResultMeanMs,
            ResultResults;
        public int NodeSize, NodeTarget, NodeReplies, NodeMeanMs, NodeNext;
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
        public const string Library = "sorvane";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TargetCallback(IntPtr targetResult);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void SummaryCallback(IntPtr probeResult);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void OutcomeCallback(IntPtr context, IntPtr target, IntPtr outcomes,
                                             uint count);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "sorvane")]
        public static extern IntPtr Run(IntPtr targets, int rounds, TargetCallback onTarget,
                                        SummaryCallback onSummary);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl,
                   EntryPoint = "sorvane_outcomes")]
        public static extern IntPtr RunWithOutcomes(IntPtr targets, int rounds,
                                                    TargetCallback onTarget,
                                                    SummaryCallback onSummary,
                                                    OutcomeCallback onOutcomes, IntPtr context);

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
    }

    /// <summary>Measures targets through the native library.</summary>
    public static class SorvaneLibrary
    {
        public const int HostSize = 16; // the host field, NUL included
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

        public static string StatusName(int code)
        {
            switch (code) {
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
            default: return "UNKNOWN(" + code + ")";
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
        /// <exception cref="OutOfMemoryException">the target records or the result could not
        /// be allocated.</exception>
        public static RunResult Run(IEnumerable<Endpoint> targets, int rounds = 1)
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
            lock (RunLock) {
                return RunLocked(checkedTargets, rounds);
            }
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

        static RunResult RunLocked(List<CheckedTarget> targets, int rounds)
        {
            var layout = RecordLayout.Current;
            var blocks = BuildList(targets, layout);
            IntPtr head = blocks.Count > 0 ? blocks[0] : IntPtr.Zero;
            var sink = new OutcomeSink();
            var context = GCHandle.Alloc(sink);
            IntPtr result;
            try {
                result = NativeMethods.RunWithOutcomes(head, rounds, null, null, OutcomeThunk,
                                                       GCHandle.ToIntPtr(context));
            } catch (Exception) {
                // The call did not happen (no library, no export): the records are ours.
                ReleaseAll(blocks);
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
                              Marshal.ReadInt32(record, layout.TargetStatus), dotted);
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
                results.Add(new TargetResult(
                    target, Marshal.ReadInt32(n, layout.NodeReplies), ReadDouble(n, m),
                    ReadDouble(n, m + 8), ReadDouble(n, m + 16), ReadDouble(n, m + 24),
                    ReadDouble(n, m + 32),
                    sink.ByTarget.TryGetValue(record, out outcomes)
                        ? new ReadOnlyCollection<ProbeOutcome>(outcomes)
                        : none));
            }
            int r = layout.ResultMeanMs;
            return new RunResult(Marshal.ReadInt32(result, layout.ResultStatus),
                                 Marshal.ReadInt32(result, layout.ResultExpectedReplies),
                                 ReadDouble(result, r), ReadDouble(result, r + 8),
                                 ReadDouble(result, r + 16), ReadDouble(result, r + 24),
                                 ReadDouble(result, r + 32),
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
