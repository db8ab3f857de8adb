// The C# binding against the real library and sorvane-echo responders on
// loopback. A small runner of its own (Debian's Mono has no test framework):
// every method of Tests whose name ends in "Test" runs; the exit status is the
// number of failures.
//
//   SORVANE_ECHO    sorvane-echo to start
//   SORVANE_HEADER  include/sorvane.h, whose layout checks the binding must match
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

    static void Check(bool condition, string what)
    {
        if (!condition) {
            throw new Exception("check failed: " + what);
        }
    }

    // sorvane-echo on one address, port 0; the port it bound comes from its output.
    sealed class Echo : IDisposable
    {
        readonly Process process;
        public readonly int Port;

        public Echo(string address, int delayMs)
        {
            string listen = address + ":0" + (delayMs > 0 ? ",delay=" + delayMs : "");
            process = Process.Start(new ProcessStartInfo(Environment.GetEnvironmentVariable("SORVANE_ECHO"),
                                                         "--listen " + listen) {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            });
            var line = process.StandardOutput.ReadLine() ?? "";
            var match = Regex.Match(line, @"listening on [0-9.]+:([0-9]+)");
            Check(match.Success, "sorvane-echo said: " + line);
            Port = int.Parse(match.Groups[1].Value);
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

    // The offsets the header asserts, for one pointer size, as "record.field" -> offset
    // and "record" -> size.
    static Dictionary<string, int> HeaderLayout(bool pointers4)
    {
        string header = File.ReadAllText(Environment.GetEnvironmentVariable("SORVANE_HEADER"));
        // The 32-bit Windows block, then the 64-bit one as its #elif.
        int start = header.IndexOf("#if defined(_WIN32) && !defined(_WIN64)");
        if (!pointers4 && start >= 0) {
            start = header.IndexOf("#elif", start);
        }
        Check(start >= 0, "the header's layout block for " + (pointers4 ? 4 : 8) + "-byte pointers");
        int end = header.IndexOfAny(new[] { '#' }, header.IndexOf('\n', start));
        string block = header.Substring(start, end - start);
        var layout = new Dictionary<string, int>();
        foreach (Match m in Regex.Matches(block, @"offsetof\((\w+), (\w+)\) == (\d+)")) {
            layout[m.Groups[1].Value + "." + m.Groups[2].Value] = int.Parse(m.Groups[3].Value);
        }
        foreach (Match m in Regex.Matches(block, @"sizeof\((\w+)\) == (\d+)")) {
            layout[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
        }
        return layout;
    }

    public static void LayoutsMatchTheHeaderTest()
    {
        foreach (bool pointers4 in new[] { true, false }) {
            var b = pointers4 ? RecordLayout.Pointers4 : RecordLayout.Pointers8;
            var expected = new Dictionary<string, int> {
                { "probe_target", b.TargetSize }, { "probe_target.id", b.TargetId },
                { "probe_target.status", b.TargetStatus }, { "probe_target.address", b.TargetAddress },
                { "probe_target.host", b.TargetHost }, { "probe_target.port", b.TargetPort },
                { "probe_target.next", b.TargetNext },
                { "probe_result", b.ResultSize }, { "probe_result.targets", b.ResultTargets },
                { "probe_result.status", b.ResultStatus },
                { "probe_result.expected_replies", b.ResultExpectedReplies },
                { "probe_result.mean_ms", b.ResultMeanMs }, { "probe_result.rms_ms", b.ResultMeanMs + 8 },
                { "probe_result.stddev_ms", b.ResultMeanMs + 16 },
                { "probe_result.loss_percent", b.ResultMeanMs + 24 },
                { "probe_result.score", b.ResultMeanMs + 32 }, { "probe_result.results", b.ResultResults },
                { "target_result", b.NodeSize }, { "target_result.target", b.NodeTarget },
                { "target_result.replies", b.NodeReplies }, { "target_result.mean_ms", b.NodeMeanMs },
                { "target_result.rms_ms", b.NodeMeanMs + 8 }, { "target_result.stddev_ms", b.NodeMeanMs + 16 },
                { "target_result.loss_percent", b.NodeMeanMs + 24 },
                { "target_result.score", b.NodeMeanMs + 32 }, { "target_result.next", b.NodeNext },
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
            Tuple.Create("16-byte host", (IEnumerable<Endpoint>)new[] { new Endpoint("0123456789abcdef", 7) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("15 characters, 16 UTF-8 bytes",
                         (IEnumerable<Endpoint>)new[] { new Endpoint("\u00e90123456789abcd", 7) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("NUL in host", (IEnumerable<Endpoint>)new[] { new Endpoint("127.0.0.1\0x", 7) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("port 0", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 0) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("port 65536", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 65536) }, 1,
                         typeof(ArgumentException)),
            Tuple.Create("id twice", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 7, 5), new Endpoint(Slow, 7, 5) },
                         1, typeof(ArgumentException)),
            Tuple.Create("default id taken", (IEnumerable<Endpoint>)new[] { new Endpoint(Prompt, 7), new Endpoint(Slow, 7, 0) },
                         1, typeof(ArgumentException)),
            Tuple.Create("rounds above the limit", (IEnumerable<Endpoint>)new[] { fine },
                         SorvaneLibrary.MaxRounds + 1, typeof(ArgumentOutOfRangeException)),
            Tuple.Create("capture buffer too large",
                         (IEnumerable<Endpoint>)Enumerable.Range(0, 3000).Select(i => new Endpoint(Prompt, 7)).ToList(),
                         1000, typeof(ArgumentException)),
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
        // The limits themselves are accepted: a 15-byte host, port 65535.
        var run = SorvaneLibrary.Run(new[] { new Endpoint("255.255.255.255", 65535),
                                             new Endpoint("abcdefghijklmno", 1, 9) }, 0);
        Check(run.Status == ProbeStatus.ErrNoTargets, "limits: run status " + run.StatusName);
        Check(run.Targets.Select(t => t.Host).SequenceEqual(new[] { "255.255.255.255", "abcdefghijklmno" }),
              "limits: hosts");
    }

    public static void RankedRunWithOutcomesTest()
    {
        using (var prompt = new Echo(Prompt, 0))
        using (var slow = new Echo(Slow, SlowDelayMs)) {
            int closed = ClosedPort(Closed);
            var endpoints = new[] {
                new Endpoint(Slow, slow.Port, 70), new Endpoint(Closed, closed, 71),
                new Endpoint("255.255.255.255", 7, 72), new Endpoint(Prompt, prompt.Port, 73),
                new Endpoint(Prompt, closed, 74), // the prompt echo's address again
            };
            var run = SorvaneLibrary.Run(endpoints, 2);

            Check(run.Status == ProbeStatus.Ok, "run status " + run.StatusName);
            Check(run.ExpectedReplies == 10, "expected replies " + run.ExpectedReplies);
            Check(run.Targets.Select(t => t.Id).SequenceEqual(new uint[] { 70, 71, 72, 73, 74 }),
                  "targets in the caller's order");
            Check(run.Targets[0].Address == Slow && run.Targets[2].Address == null,
                  "addresses " + string.Join(",", run.Targets.Select(t => t.Address ?? "null")));
            Check(run.Results.Select(r => r.Target.Id).SequenceEqual(new uint[] { 73, 70, 71, 72, 74 }),
                  "ranking " + string.Join(",", run.Results.Select(r => r.Target.Id)));
            var fast = run.Results[0];
            var delayed = run.Results[1];
            Check(fast.Target.Status == ProbeStatus.Ok && delayed.Target.Status == ProbeStatus.Ok,
                  "answering targets' status");
            Check(fast.MeanMs.HasValue && fast.RmsMs.HasValue && fast.StddevMs.HasValue &&
                      fast.LossPercent == 0 && fast.Score.HasValue,
                  "an answering target's figures are measured");
            Check(run.MeanMs.HasValue && run.LossPercent.HasValue && run.Score.HasValue, "the run's figures");
            Check(fast.Replies == 10 && delayed.Replies == 10,
                  "replies " + fast.Replies + ", " + delayed.Replies);
            Check(delayed.MeanMs >= SlowDelayMs * 0.9 && delayed.MeanMs > fast.MeanMs,
                  "slow echo's mean " + delayed.MeanMs + " ms");
            foreach (var failed in run.Results.Skip(2)) {
                Check(failed.Target.Status == ProbeStatus.ErrNoReply && failed.Replies == 0 &&
                          failed.MeanMs == null && failed.RmsMs == null && failed.StddevMs == null &&
                          failed.LossPercent == null && failed.Score == null,
                      "target " + failed.Target.Id + ": " + failed.Target.StatusName);
            }

            // The outcomes behind the figures: every probe once, the credited
            // replies exactly the counted ones, their round trips the mean.
            foreach (var answered in new[] { fast, delayed }) {
                var credited = answered.Outcomes.Where(o => !o.Lost).ToList();
                Check(credited.Count == answered.Replies, "credited outcomes " + credited.Count);
                Check(answered.Outcomes.Select(o => o.Sequence).Distinct().SequenceEqual(
                          Enumerable.Range(0, 10).Select(i => (uint)i)),
                      "sequences of target " + answered.Target.Id);
                double mean = credited.Sum(o => o.RttUs / 1000.0) / credited.Count;
                Check(Math.Abs(mean - answered.MeanMs.Value) < 1e-9 * Math.Max(1, mean),
                      "mean of the outcomes " + mean + ", figures " + answered.MeanMs);
            }
            Check(delayed.Outcomes.All(o => o.RttUs >= SlowDelayMs * 900), "the slow echo's round trips");
            var silent = run.Results.Single(r => r.Target.Id == 71);
            Check(silent.Outcomes.Count == 10 && silent.Outcomes.All(o => o.Lost && o.RttUs == 0),
                  "the closed port's probes are all lost");
            Check(run.Results.Single(r => r.Target.Id == 72).Outcomes.Count == 0 &&
                      run.Results.Single(r => r.Target.Id == 74).Outcomes.Count == 0,
                  "unresolved and duplicate targets were not probed");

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
        var run = SorvaneLibrary.Run(new[] { new Endpoint("255.255.255.255", 7),
                                             new Endpoint("255.255.255.255", 9) }, -4);
        Check(run.Status == ProbeStatus.ErrNoTargets, "run status " + run.StatusName);
        Check(run.ExpectedReplies == 5, "rounds below 1 count as 1: " + run.ExpectedReplies);
        Check(run.Results.All(r => r.Target.Status == ProbeStatus.ErrUnresolved && r.Outcomes.Count == 0),
              "both unresolved, no outcomes");
        Check(run.Results.Select(r => r.Target.Port).SequenceEqual(new[] { 7, 9 }), "failed targets in host order");
        Check(run.MeanMs == null && run.LossPercent == null && run.Score == null &&
                  run.Results.All(r => r.MeanMs == null && r.Score == null),
              "nothing measured: every figure null");

        var empty = SorvaneLibrary.Run(new Endpoint[0]);
        Check(empty.Status == ProbeStatus.ErrNoTargets && empty.Targets.Count == 0 &&
                  empty.Results.Count == 0,
              "empty list");
    }

    // A completed run that no one answered measured nothing: the library's 100 % and
    // 15000 for the run are placeholders, null here as in the prober's output.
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

    public static void RunAsyncTest()
    {
        using (var prompt = new Echo(Prompt, 0)) {
            var done = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 2).Result;
            Check(done.Status == ProbeStatus.Ok && done.Results[0].Replies == 10,
                  "awaited run " + done.StatusName + ", " + done.Results[0].Replies + " replies");

            // Bad input throws at the call, not later from the task.
            Exception refused = null;
            try {
                SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, 0) });
            } catch (ArgumentException e) {
                refused = e;
            }
            Check(refused != null, "bad input thrown by RunAsync itself");

            var already = new CancellationTokenSource();
            already.Cancel();
            Check(SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 1, already.Token).IsCanceled,
                  "a cancelled token: cancelled at once");

            // Cancelled during a run of about 2 s: the task ends well within 1 s, and the
            // next call then measures normally.
            var source = new CancellationTokenSource();
            var running = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 50, source.Token);
            Thread.Sleep(300);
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
            var next = SorvaneLibrary.RunAsync(new[] { new Endpoint(Prompt, prompt.Port) }, 1).Result;
            Check(next.Status == ProbeStatus.Ok && next.Results[0].Replies == 5,
                  "the call after a cancelled one: " + next.StatusName);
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
                                            IntPtr.Size * 8 + "-bit libsorvane.so");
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
