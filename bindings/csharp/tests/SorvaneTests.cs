// The C# binding against the real library and sorvane-echo responders on
// loopback. A small runner of its own (Debian's Mono has no test framework):
// every method of Tests whose name ends in "Test" runs; the exit status is the
// number of failures.
//
//   SORVANE_ECHO    sorvane-echo to start
//   SORVANE_HEADER  include/sorvane.h, whose layout checks the binding must match
//
// What the library decides (statuses, runs, ranks, figures of lists of
// endpoints) is checked for every implementation by the conformance table,
// tests/data/measure_conformance.json; these tests cover the binding itself.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Sorvane;

static class Tests
{
    const string Prompt = "127.0.0.41";
    const string Slow = "127.0.0.42";
    const string Closed = "127.0.0.43";
    const int SlowDelayMs = 40;

    // Keeps what it is told, on the thread that tells it (Progress<T> would post it on).
    sealed class Recorded : IProgress<MeasureProgress>
    {
        public readonly List<MeasureProgress> Told = new List<MeasureProgress>();
        public Exception Throw;

        public void Report(MeasureProgress value)
        {
            Told.Add(value);
            if (Throw != null) {
                throw Throw;
            }
        }
    }

    static void Check(bool condition, string what)
    {
        if (!condition) {
            throw new Exception("check failed: " + what);
        }
    }

    // sorvane-echo on one address with `listeners` listeners, port 0 each; the ports
    // they bound come from its output.
    sealed class Echo : IDisposable
    {
        readonly Process process;
        public readonly int Port;
        public readonly List<int> Ports = new List<int>();

        public Echo(string address, int delayMs, int listeners = 1)
        {
            string listen = address + ":0" + (delayMs > 0 ? ",delay=" + delayMs : "");
            string args = string.Join(" ", Enumerable.Repeat("--listen " + listen, listeners));
            process = Process.Start(new ProcessStartInfo(Environment.GetEnvironmentVariable("SORVANE_ECHO"), args) {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            });
            for (int i = 0; i < listeners; ++i) {
                var line = process.StandardOutput.ReadLine() ?? "";
                var match = Regex.Match(line, @"listening on [0-9.]+:([0-9]+)");
                Check(match.Success, "sorvane-echo said: " + line);
                Ports.Add(int.Parse(match.Groups[1].Value));
            }
            Port = Ports[0];
        }

        public void Dispose()
        {
            process.Kill();
            process.WaitForExit();
        }
    }

    // A port with nothing behind it: bound, read back, released.
    static int ClosedPort(string address)
    {
        using (var socket = new UdpClient(new IPEndPoint(IPAddress.Parse(address), 0))) {
            return ((IPEndPoint)socket.Client.LocalEndPoint).Port;
        }
    }

    // Every offset and size the header asserts for the measurement entry's records
    // ("record.field" -> offset, "record" -> size), for one pointer size: the
    // pointer-free records' block, then the 32-bit Windows or the 64-bit one.
    static Dictionary<string, int> HeaderLayout(bool pointers4)
    {
        string header = File.ReadAllText(Environment.GetEnvironmentVariable("SORVANE_HEADER"));
        string common = header.Substring(header.IndexOf("/* The measurement entry's pointer-free records"));
        int split = common.IndexOf("#if defined(_WIN32) && !defined(_WIN64)");
        string block = common.Substring(split);
        int elif = block.IndexOf("#elif");
        string sized = pointers4 ? block.Substring(0, elif) : block.Substring(elif, block.IndexOf("#endif") - elif);
        var layout = new Dictionary<string, int>();
        foreach (Match m in Regex.Matches(common.Substring(0, split) + sized, @"offsetof\((\w+), (\w+)\) == (\d+)")) {
            layout[m.Groups[1].Value + "." + m.Groups[2].Value] = int.Parse(m.Groups[3].Value);
        }
        foreach (Match m in Regex.Matches(common.Substring(0, split) + sized, @"sizeof\((\w+)\) == (\d+)")) {
            layout[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
        }
        return layout;
    }

    public static void LayoutsMatchTheHeaderTest()
    {
        foreach (bool pointers4 in new[] { true, false }) {
            var b = pointers4 ? RecordLayout.Pointers4 : RecordLayout.Pointers8;
            var expected = new Dictionary<string, int> {
                { "sorvane_endpoint", b.EndpointSize }, { "sorvane_endpoint.host", b.EndpointHost },
                { "sorvane_endpoint.id", b.EndpointId }, { "sorvane_endpoint.port", b.EndpointPort },
                { "sorvane_measure_options", b.OptionsSize }, { "sorvane_measure_options.hosts_file", b.OptionsHostsFile },
                { "sorvane_measure_options.cancel", b.OptionsCancel }, { "sorvane_measure_options.on_progress", b.OptionsOnProgress },
                { "sorvane_measure_options.on_outcomes", b.OptionsOnOutcomes }, { "sorvane_measure_options.context", b.OptionsContext },
                { "sorvane_figures", FixedLayout.FiguresSize }, { "sorvane_target_report", FixedLayout.ReportSize },
                { "sorvane_target_report.figures", FixedLayout.ReportFigures },
                { "sorvane_measurement", FixedLayout.MeasurementSize },
                { "sorvane_measurement.figures", FixedLayout.MeasurementFigures },
                { "sorvane_measurement.reports", FixedLayout.MeasurementReports },
                // Offsets the copy reads by number.
                { "sorvane_figures.present", 68 }, { "sorvane_figures.min_ms", 72 }, { "sorvane_figures.ipdv_ms", 120 },
                { "sorvane_figures.unique_loss_percent", 128 }, { "sorvane_target_report.run", 20 },
                { "sorvane_target_report.port", 24 }, { "sorvane_target_report.family", 26 },
                { "sorvane_target_report.address_text", 48 }, { "sorvane_measurement.report_count", 12 },
            };
            var header = HeaderLayout(pointers4);
            foreach (var entry in expected) {
                int value;
                Check(header.TryGetValue(entry.Key, out value) && value == entry.Value,
                      (pointers4 ? "4" : "8") + "-byte pointers: " + entry.Key + " is " +
                          (header.ContainsKey(entry.Key) ? header[entry.Key].ToString() : "missing") +
                          " in the header, " + entry.Value + " in the binding");
            }
        }
        Check(RecordLayout.Current == (IntPtr.Size == 8 ? RecordLayout.Pointers8 : RecordLayout.Pointers4),
              "the layout of this process");
    }

    public static void BadInputIsRefusedTest()
    {
        var fine = new Endpoint(Prompt, 7);
        var cases = new[] {
            Tuple.Create("no list", (IEnumerable<Endpoint>)null, 1, typeof(ArgumentNullException)),
            Tuple.Create("null target", (IEnumerable<Endpoint>)new Endpoint[] { fine, null }, 1,
                         typeof(ArgumentNullException)),
            Tuple.Create("null host", (IEnumerable<Endpoint>)new[] { new Endpoint(null, 7) }, 1,
                         typeof(ArgumentNullException)),
            Tuple.Create("NUL in host", (IEnumerable<Endpoint>)new[] { new Endpoint("127.0.0.1\0x", 7) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("port -1", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, -1) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("port 65536", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 65536) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("id twice", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 7, 5), new Endpoint(Slow, 7, 5) },
                         1, typeof(ArgumentException)),
            Tuple.Create("default id taken", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 7), new Endpoint(Slow, 7, 0) },
                         1, typeof(ArgumentException)),
            Tuple.Create("rounds above the limit", (IEnumerable<Endpoint>)new[] { fine },
                         SorvaneLibrary.MaxRounds + 1, typeof(ArgumentOutOfRangeException)),
            Tuple.Create("negative rounds", (IEnumerable<Endpoint>)new[] { fine }, -1,
                         typeof(ArgumentOutOfRangeException)),
        };
        foreach (var c in cases) {
            Exception caught = null;
            try {
                SorvaneLibrary.Run(c.Item2, c.Item3);
            } catch (Exception e) {
                caught = e;
            }
            Check(caught != null && caught.GetType() == c.Item4,
                  c.Item1 + ": " + (caught == null ? "no exception" : caught.GetType().Name + ": " + caught.Message));
        }
        foreach (var family in new[] { (FamilyChoice)5, (FamilyChoice)(-1) }) {
            Exception caught = null;
            try {
                SorvaneLibrary.Run(new[] { fine }, 1, null, family);
            } catch (Exception e) {
                caught = e;
            }
            Check(caught is ArgumentOutOfRangeException,
                  "family " + (int)family + ": " + (caught == null ? "no exception" : caught.GetType().Name));
        }
        // The reports block, 256 bytes a target, sized in int: 8,388,608 targets would
        // wrap it to a 1-byte block that the library then writes 2 GiB into. A list
        // that long is refused by its count; one shorter is read target by target
        // (and its first, null, refused).
        var tooMany = new Endpoint[8388608];
        var most = new Endpoint[tooMany.Length - 1];
        foreach (var c in new[] { Tuple.Create(tooMany, typeof(ArgumentOutOfRangeException)),
                                  Tuple.Create(most, typeof(ArgumentNullException)) }) {
            Exception caught = null;
            try {
                SorvaneLibrary.Run(c.Item1);
            } catch (Exception e) {
                caught = e;
            }
            Check(caught != null && caught.GetType() == c.Item2,
                  c.Item1.Length + " targets: " + (caught == null ? "no exception" : caught.GetType().Name));
        }
        Check(SorvaneLibrary.MaxTargets == most.Length, "MaxTargets " + SorvaneLibrary.MaxTargets);
        // What the library judges itself reaches it: bad hosts and ports, non-unicast
        // addresses, a 253-byte name that no hosts file holds.
        string name = string.Join(".", new string('a', 63), new string('b', 63), new string('c', 63), new string('d', 61));
        string hosts = Path.GetTempFileName();
        try {
            var run = SorvaneLibrary.Run(new[] { new Endpoint("", 7, 1), new Endpoint(Prompt, 0, 2),
                                                 new Endpoint(name + "x", 7, 3), new Endpoint(name, 7, 4),
                                                 new Endpoint("224.0.0.1", 65535, uint.MaxValue) }, 1, hosts);
            Check(run.Status == ProbeStatus.ErrNoTargets && run.Runs == 0, "run status " + run.StatusName);
            Check(run.Targets.Select(t => t.Status).SequenceEqual(new[] {
                      ProbeStatus.ErrBadHost, ProbeStatus.ErrBadHost, ProbeStatus.ErrBadHost, ProbeStatus.ErrUnresolved,
                      ProbeStatus.ErrNotUnicast }),
                  "statuses " + string.Join(",", run.Targets.Select(t => t.StatusName)));
            Check(run.Targets[4].Id == uint.MaxValue && run.Targets[4].Port == 65535 && run.Targets[3].Host == name,
                  "ids, ports and hosts as given");
        } finally {
            File.Delete(hosts);
        }
    }

    public static void RankedRunWithOutcomesTest()
    {
        using (var prompt = new Echo(Prompt, 0, 2))
        using (var slow = new Echo(Slow, SlowDelayMs)) {
            int closed = ClosedPort(Closed);
            var endpoints = new[] {
                new Endpoint(Slow, slow.Port, 70), new Endpoint(Closed, closed, 71),
                new Endpoint("255.255.255.255", 7, 72), new Endpoint(Prompt, prompt.Port, 73),
                new Endpoint(Prompt, prompt.Port, 74), // the prompt echo's address and port again
                new Endpoint(Prompt, prompt.Ports[1], 75), // a second port of its address
            };
            var told = new Recorded();
            var run = SorvaneLibrary.Run(endpoints, 2, null, FamilyChoice.Default, told);

            Check(told.Told.Select(p => p.RunsDone).SequenceEqual(new[] { 0, 1, 2 }) &&
                      told.Told.All(p => p.Runs == 2 && p.Targets == 4 && p.ExpectedSeconds > 0) &&
                      told.Told.Last().TargetsDone == 4,
                  "progress " + string.Join(",", told.Told.Select(p => p.RunsDone + "/" + p.Runs + ":" +
                                                                        p.TargetsDone + "/" + p.Targets)));
            Check(run.Status == ProbeStatus.Ok && run.Runs == 2 && run.Answered == 3,
                  "run status " + run.StatusName + ", runs " + run.Runs + ", answered " + run.Answered);
            Check(run.ExpectedReplies == 10, "expected replies " + run.ExpectedReplies);
            Check(run.Targets.Select(t => t.Id).SequenceEqual(new uint[] { 70, 71, 72, 73, 74, 75 }),
                  "targets in the caller's order");
            Check(run.Targets[0].Address == Slow && run.Targets[2].Address == "255.255.255.255",
                  "addresses " + string.Join(",", run.Targets.Select(t => t.Address ?? "null")));
            Check(run.Targets[0].Family == System.Net.Sockets.AddressFamily.InterNetwork,
                  "family " + run.Targets[0].Family);
            var firstTwo = run.Results.Take(2).Select(r => r.Target.Id).OrderBy(i => i);
            Check(firstTwo.SequenceEqual(new uint[] { 73, 75 }) && run.Results[2].Target.Id == 70,
                  "ranking " + string.Join(",", run.Results.Select(r => r.Target.Id)));
            Check(run.Results.Select(r => r.Target.Rank).SequenceEqual(Enumerable.Range(1, 6)), "ranks 1..6");
            Check(run.Targets.Select(t => t.Run).SequenceEqual(new[] { 1, 1, 0, 1, 0, 2 }),
                  "runs " + string.Join(",", run.Targets.Select(t => t.Run)));
            var duplicate = run.Targets[4];
            Check(duplicate.Status == ProbeStatus.ErrDuplicate && duplicate.DuplicateOf == 73,
                  "the repeat: " + duplicate.StatusName + " of " + duplicate.DuplicateOf);
            Check(run.Targets[2].Status == ProbeStatus.ErrNotUnicast, "the limited broadcast");
            var fast = run.Results[0];
            var delayed = run.Results[2];
            Check(fast.MeanMs.HasValue && fast.RmsMs.HasValue && fast.StddevMs.HasValue &&
                      fast.LossPercent == 0 && fast.Score.HasValue && fast.Replies == 10,
                  "an answering target's figures are measured");
            Check(run.MeanMs.HasValue && run.LossPercent.HasValue && run.Score.HasValue, "the run's figures");
            Check(delayed.MeanMs >= SlowDelayMs * 0.9 && delayed.MeanMs > fast.MeanMs,
                  "slow echo's mean " + delayed.MeanMs + " ms");
            foreach (var failed in run.Results.Skip(3)) {
                Check(failed.Target.Status != ProbeStatus.Ok && failed.Replies == 0 &&
                          failed.MeanMs == null && failed.RmsMs == null && failed.StddevMs == null &&
                          failed.LossPercent == null && failed.Score == null,
                      "target " + failed.Target.Id + ": " + failed.Target.StatusName);
            }

            // The outcomes behind the figures: every probe once, the credited
            // replies exactly the counted ones, their round trips the mean.
            foreach (var answered in run.Results.Take(3)) {
                var credited = answered.Outcomes.Where(o => !o.Lost).ToList();
                Check(credited.Count == answered.Replies, "credited outcomes " + credited.Count);
                Check(answered.Outcomes.Select(o => o.Sequence).Distinct().SequenceEqual(
                          Enumerable.Range(0, 10).Select(i => (uint)i)),
                      "sequences of target " + answered.Target.Id);
                double mean = credited.Sum(o => o.RttUs / 1000.0) / credited.Count;
                Check(Math.Abs(mean - answered.MeanMs.Value) < 1e-9 * Math.Max(1, mean),
                      "mean of the outcomes " + mean + ", figures " + answered.MeanMs);
                var f = answered.Figures;
                Check(f.Probes == 10 && f.UniqueReplies == 10 && f.Lost == 0 && f.MinMs <= f.MedianMs &&
                          f.MedianMs <= f.P90Ms && f.P90Ms <= f.MaxMs && f.JitterMs.HasValue,
                      "distribution of target " + answered.Target.Id);
            }
            Check(delayed.Outcomes.All(o => o.RttUs >= SlowDelayMs * 900), "the slow echo's round trips");
            var silent = run.Results.Single(r => r.Target.Id == 71);
            Check(silent.Outcomes.Count == 10 && silent.Outcomes.All(o => o.Lost && o.RttUs == 0) &&
                      silent.Figures.Lost == 10 && silent.Figures.MedianMs == null,
                  "the closed port's probes are all lost");
            Check(run.Results.Single(r => r.Target.Id == 72).Outcomes.Count == 0 &&
                      run.Results.Single(r => r.Target.Id == 74).Figures == null,
                  "the broadcast and the repeat were not probed");

            // Immutable: the lists refuse changes.
            Exception refused = null;
            try {
                ((IList<TargetResult>)run.Results).Add(fast);
            } catch (NotSupportedException e) {
                refused = e;
            }
            Check(refused != null, "the results list can be changed");
        }
    }

    public static void NothingUsableTest()
    {
        var run = SorvaneLibrary.Run(new[] { new Endpoint("224.0.0.1", 7), new Endpoint("0.0.0.0", 9) });
        Check(run.Status == ProbeStatus.ErrNoTargets, "run status " + run.StatusName);
        Check(run.Results.All(r => r.Target.Status == ProbeStatus.ErrNotUnicast && r.Outcomes.Count == 0),
              "both not unicast, no outcomes");
        Check(run.Results.Select(r => r.Target.Port).SequenceEqual(new[] { 7, 9 }), "failed targets in host order");
        Check(run.MeanMs == null && run.LossPercent == null && run.Score == null &&
                  run.Results.All(r => r.MeanMs == null && r.Score == null && r.Figures == null),
              "nothing measured: every figure null");

        var empty = SorvaneLibrary.Run(new Endpoint[0]);
        Check(empty.Status == ProbeStatus.ErrNoTargets && empty.Targets.Count == 0 && empty.Results.Count == 0,
              "empty list");
    }

    // A completed run that no one answered measured nothing: the library's 100 % and
    // 15000 for the list are placeholders, null here as in the prober's output.
    public static void CompletedRunWithoutAnswersTest()
    {
        var run = SorvaneLibrary.Run(new[] { new Endpoint(Closed, ClosedPort(Closed)) });
        Check(run.Status == ProbeStatus.Ok && run.Results[0].Target.Status == ProbeStatus.ErrNoReply,
              "statuses " + run.StatusName + ", " + run.Results[0].Target.StatusName);
        Check(run.MeanMs == null && run.RmsMs == null && run.StddevMs == null && run.LossPercent == null &&
                  run.Score == null,
              "nothing measured: loss " + run.LossPercent + ", score " + run.Score);
        Check(run.Results[0].MeanMs == null && run.Results[0].LossPercent == null, "the target's figures");
    }

    // Counts the datagrams one socket receives and echoes them. The receive waits at
    // most 100 ms, so the thread sees the stop and ends before the socket is closed
    // (closing a socket under a blocked receive is not reliable on every runtime).
    sealed class CountingEcho : IDisposable
    {
        readonly UdpClient socket;
        readonly Thread thread;
        volatile bool stop;
        int received;
        public readonly int Port;

        public CountingEcho(string address)
        {
            socket = new UdpClient(new IPEndPoint(IPAddress.Parse(address), 0));
            socket.Client.ReceiveTimeout = 100;
            Port = ((IPEndPoint)socket.Client.LocalEndPoint).Port;
            thread = new Thread(() => {
                while (!stop) {
                    try {
                        var from = new IPEndPoint(IPAddress.Any, 0);
                        byte[] data = socket.Receive(ref from);
                        Interlocked.Increment(ref received);
                        socket.Send(data, data.Length, from);
                    } catch (SocketException) {
                        // the wait ran out
                    }
                }
            }) { IsBackground = true };
            thread.Start();
        }

        public int Received => Interlocked.CompareExchange(ref received, 0, 0);

        public void Dispose()
        {
            stop = true;
            thread.Join();
            socket.Close();
        }
    }

    public static void RunAsyncTest()
    {
        using (var prompt = new Echo(Prompt, 0)) {
            var done = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 2).Result;
            Check(done.Status == ProbeStatus.Ok && done.Results[0].Replies == 10,
                  "awaited run " + done.StatusName + ", " + done.Results[0].Replies + " replies");

            // Bad input throws at the call, not later from the task.
            Exception refused = null;
            try {
                SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, -1) });
            } catch (ArgumentException e) {
                refused = e;
            }
            Check(refused != null, "bad input thrown by RunAsync itself");

            var already = new CancellationTokenSource();
            already.Cancel();
            Check(SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 1, already.Token).IsCanceled,
                  "a cancelled token: cancelled at once");
        }
        // Cancelled during a run of about 3.5 s: the library stops the call, the task
        // ends well within 1 s, and the next call starts at once.
        using (var echo = new CountingEcho(Prompt)) {
            var source = new CancellationTokenSource();
            var running = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, echo.Port) }, 200, source.Token);
            Thread.Sleep(500);
            var clock = Stopwatch.StartNew();
            source.Cancel();
            bool ended = false;
            try {
                ended = running.Wait(5000);
            } catch (AggregateException e) {
                ended = e.InnerException is TaskCanceledException;
            }
            double cancelMs = clock.Elapsed.TotalMilliseconds;
            Check(ended && running.IsCanceled && cancelMs < 1000,
                  "cancelled run ended after " + cancelMs + " ms, status " + running.Status);
            var next = Stopwatch.StartNew();
            var again = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, echo.Port) }, 1).Result;
            Check(again.Status == ProbeStatus.Ok && again.Results[0].Replies == 5 && next.ElapsedMilliseconds < 2500,
                  "the call after a cancelled one: " + again.StatusName + " after " + next.ElapsedMilliseconds + " ms");
            Thread.Sleep(200);
            Check(echo.Received < 200 * 5, echo.Received + " probes: the cancelled call did not stop");

            // A progress handler that throws ends the measurement before anything is sent.
            var failing = new Recorded { Throw = new FormatException("the handler's own") };
            int before = echo.Received;
            Exception thrown = null;
            try {
                SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, echo.Port) }, 200, default(CancellationToken),
                                        null, FamilyChoice.Default, failing).Wait();
            } catch (AggregateException e) {
                thrown = e.InnerException;
            }
            Check(thrown is InvalidOperationException && thrown.InnerException is FormatException &&
                      failing.Told.Count == 1 && echo.Received == before,
                  "a throwing progress handler: " + (thrown == null ? "nothing thrown" : thrown.ToString()) +
                      ", told " + failing.Told.Count + ", probes " + (echo.Received - before));
        }
    }

    // The library refuses a call that overlaps another (run status 5); the binding
    // makes the second caller wait instead.
    public static void CallsFromTwoThreadsTakeTurnsTest()
    {
        using (var prompt = new Echo(Prompt, 0)) {
            var runs = new RunResult[2];
            var threads = Enumerable.Range(0, 2).Select(i => new Thread(() => {
                runs[i] = SorvaneLibrary.Run(new[] { new Endpoint(Prompt, prompt.Port) });
            })).ToList();
            threads.ForEach(t => t.Start());
            threads.ForEach(t => t.Join());
            foreach (var run in runs) {
                Check(run.Status == ProbeStatus.Ok && run.Results[0].Replies == 5,
                      "run status " + run.StatusName + ", replies " + run.Results[0].Replies);
            }
        }
    }

    // Run without the native library on any path: the error names the file needed.
    static int MissingLibrary()
    {
        try {
            SorvaneLibrary.Run(new Endpoint[0]);
        } catch (DllNotFoundException e) {
            bool named = e.Message.Contains("this " + IntPtr.Size * 8 + "-bit process needs a " +
                                            IntPtr.Size * 8 + "-bit libsorvane.so on the loader's path with sorvane_measure");
            Console.WriteLine((named ? "PASS" : "FAIL") + " MissingLibrary: " + e.Message);
            return named ? 0 : 1;
        }
        Console.WriteLine("FAIL MissingLibrary: the library loaded");
        return 1;
    }

    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--missing-library") {
            return MissingLibrary();
        }
        int failures = 0;
        foreach (var test in typeof(Tests).GetMethods(BindingFlags.Public | BindingFlags.Static)
                     .Where(m => m.Name.EndsWith("Test"))) {
            try {
                test.Invoke(null, null);
                Console.WriteLine("PASS " + test.Name);
            } catch (TargetInvocationException e) {
                ++failures;
                Console.WriteLine("FAIL " + test.Name + ": " + e.InnerException);
            }
        }
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures;
    }
}
