// The C# binding's side of measure_conformance.py: one request on standard
// input ({"endpoints": [{"id", "host", "port"}], "rounds", "hosts_file", "family"}), the
// measurement through SorvaneLibrary.Run() on standard output in the prober's
// JSON form (null for what was not measured, as the binding itself gives it).
// The request's shape is the runner's own, so a regular expression reads it.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
using System.Text.RegularExpressions;
using Sorvane;

static class Adapter
{
    static string Json(object value)
    {
        if (value == null) return "null";
        if (value is string) return "\"" + ((string)value).Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        if (value is double) return ((double)value).ToString("R", CultureInfo.InvariantCulture);
        return Convert.ToString(value, CultureInfo.InvariantCulture);
    }

    static string Json(IEnumerable<KeyValuePair<string, object>> fields)
    {
        return "{" + string.Join(", ", fields.Select(f => Json(f.Key) + ": " + (f.Value is RawJson ? ((RawJson)f.Value).Text : Json(f.Value)))) + "}";
    }

    sealed class RawJson
    {
        public string Text;
    }

    static void AddFigures(List<KeyValuePair<string, object>> row, double? mean, double? rms, double? stddev,
                           double? loss, double? score, Distribution d)
    {
        Action<string, object> add = (k, v) => row.Add(new KeyValuePair<string, object>(k, v));
        add("mean_ms", mean); add("rms_ms", rms); add("stddev_ms", stddev); add("loss_percent", loss); add("score", score);
        add("probes", d?.Probes); add("unique_replies", d?.UniqueReplies); add("duplicates", d?.Duplicates);
        add("lost", d?.Lost); add("reordered", d?.Reordered); add("unique_loss_percent", d?.UniqueLossPercent);
        add("min_ms", d?.MinMs); add("median_ms", d?.MedianMs); add("p90_ms", d?.P90Ms); add("p99_ms", d?.P99Ms);
        add("max_ms", d?.MaxMs); add("jitter_ms", d?.JitterMs); add("ipdv_ms", d?.IpdvMs);
    }

    static int Main()
    {
        string request = Console.In.ReadToEnd();
        var endpoints = Regex.Matches(request, "\\{\"id\": (\\d+), \"host\": \"([^\"]*)\", \"port\": (\\d+)\\}")
                            .Cast<Match>()
                            .Select(m => new Endpoint(m.Groups[2].Value, int.Parse(m.Groups[3].Value),
                                                      uint.Parse(m.Groups[1].Value)))
                            .ToList();
        int rounds = int.Parse(Regex.Match(request, "\"rounds\": (\\d+)").Groups[1].Value);
        string hosts = Regex.Match(request, "\"hosts_file\": \"([^\"]*)\"").Groups[1].Value;
        var family = Regex.Match(request, "\"family\": (\\d+)");
        var choice = family.Success ? (FamilyChoice)int.Parse(family.Groups[1].Value) : FamilyChoice.Default;
        var run = SorvaneLibrary.Run(endpoints, rounds, hosts, choice);
        var top = new List<KeyValuePair<string, object>>();
        Action<string, object> put = (k, v) => top.Add(new KeyValuePair<string, object>(k, v));
        put("status_name", run.StatusName); put("runs", run.Runs); put("answered", run.Answered);
        put("expected_replies", run.Runs > 0 ? (object)run.ExpectedReplies : null);
        AddFigures(top, run.MeanMs, run.RmsMs, run.StddevMs, run.LossPercent, run.Score, run.Figures);
        var rows = new List<string>();
        foreach (var r in run.Results) {
            var t = r.Target;
            var row = new List<KeyValuePair<string, object>>();
            Action<string, object> add = (k, v) => row.Add(new KeyValuePair<string, object>(k, v));
            add("id", t.Id); add("status_name", t.StatusName); add("rank", t.Rank);
            add("run", t.Run == 0 ? null : (object)t.Run); add("duplicate_of", t.DuplicateOf); add("address", t.Address);
            add("replies", r.Figures != null ? (object)r.Replies : null);
            AddFigures(row, r.MeanMs, r.RmsMs, r.StddevMs, r.LossPercent, r.Score, r.Figures);
            rows.Add(Json(row));
        }
        put("targets", new RawJson { Text = "[" + string.Join(", ", rows) + "]" });
        Console.Write(Json(top));
        return 0;
    }
}
