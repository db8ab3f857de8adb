/*
 * Writes a finished measurement, or the exporter's own counters, as text made of families: two
 * header lines, then the samples. family() and sample() append to one string, and single() joins
 * them for a family of one. For a measurement the targets are first put back in request order; the
 * tables of gauges and the histogram then walk that same list family by family, because the format
 * wants the samples of a family together. A predicate or a presence flag decides whether a target
 * gets a sample. No state is kept between calls.
 */
#include "exporter/metrics.h"

#include "output/figure_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace probe {

namespace {

// At most nine significant digits, so 0.0123456789012 is written as 0.0123456789; very small and
// very large values get an exponent, which the format accepts.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Counters are written in full: through the double overload 1234567891 would become 1.23456789e+09
// and small increments would vanish.
std::string number(uint64_t value) {
    return std::to_string(value);
}

// Must come once per family and before its samples. The help text goes in unescaped, so it must
// hold no backslash or line feed.
void family(std::string* out, const char* name, const char* type, const char* help) {
    *out += std::string("# HELP ") + name + " " + help + "\n";
    *out += std::string("# TYPE ") + name + " " + type + "\n";
}

void sample(std::string* out, const std::string& name, const std::string& labels,
            const std::string& value) {
    *out += name;
    // `labels` comes ready made, its values already escaped, and without braces; empty means that
    // no braces are written at all.
    if (!labels.empty()) {
        *out += "{" + labels + "}";
    }
    *out += " " + value + "\n";
}

// A family of one sample without labels.
void single(std::string* out, const char* name, const char* type, const char* help,
            const std::string& value) {
    family(out, name, type, help);
    sample(out, name, "", value);
}

// Ids start at 1, so id 1 reads labels[0]. An id past the list, or 0, whose index wraps to a huge
// number, falls back to the host of the report.
std::string target_label(const measured_target& target, const std::vector<std::string>& labels) {
    size_t index = target.report.id - 1;
    const std::string& text = index < labels.size() ? labels[index] : target.report.host;
    return "target=\"" + escaped_label_value(text) + "\"";
}

// The library's figures and status of one target, or none: a family lists
// only the targets that have the figure. The derived figures' gauges are
// rows of the table of figures (output/figure_table.h).
struct target_family {
    const char* name;
    const char* help;
    // Asked before `value`, which is called only for targets accepted here and so need not check
    // again that its figure exists.
    bool (*has)(const measured_target&);
    double (*value)(const measured_target&);
};

// For families that must list even a target that was not measured, such as its status.
bool always(const measured_target&) {
    return true;
}
bool probed(const measured_target& t) {
    return t.was_probed();
}
bool answered(const measured_target& t) {
    return t.has_figures();
}

// Probed targets whose probes' outcomes were kept: the derived figures exist.
bool counted(const measured_target& t) {
    // The second test keeps out targets without counted probes, for which the histogram and the
    // derived figures have nothing to rest on.
    return t.was_probed() && t.figures.probes > 0;
}

// The shortest text that reads back as the same double, in plain decimals
// where a few places do: "0.0005" and "3600", not "0.00050000000000000001"
// or "3.6e+03".
std::string shortest(double value) {
    char text[40];
    // Fewest places first: 3600 matches with none, 0.0005 only at four, since three places give a
    // text that reads back as another number.
    for (int places = 0; places <= 9; ++places) {
        std::snprintf(text, sizeof text, "%.*f", places, value);
        if (std::strtod(text, nullptr) == value) {
            return text;
        }
    }
    // Reached by values that nine decimals cannot hold: 1.5e-10 prints as 0.000000000 above and
    // matches here at two digits. Seventeen significant digits are enough for every finite double,
    // so the loop ends with a text that reads back the same.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

// Whole microseconds as exact decimal seconds.
std::string micros_as_seconds(uint64_t micros) {
    // Integer arithmetic keeps each microsecond, which nine significant digits would lose in a
    // long sum.
    std::string text = std::to_string(micros / 1000000);
    uint64_t fraction = micros % 1000000;
    if (fraction != 0) {
        char digits[8];
        // The padding to six digits keeps the place value: 1000050 leaves 50, printed as 000050,
        // trimmed to 00005 and joined as 1.00005. The fraction is not zero here, so trimming
        // always stops at a digit.
        std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(fraction));
        std::string part = digits;
        part.erase(part.find_last_not_of('0') + 1);
        text += "." + part;
    }
    return text;
}

// Each probe's first reply, in microseconds, ascending.
std::vector<uint32_t> first_reply_micros(const measured_target& target) {
    std::vector<uint32_t> micros;
    for (const probe_outcome& outcome : target.outcomes) {
        // Leaves out the copies of a reply, so a probe answered twice is not weighed twice in the
        // distribution.
        if (outcome.copy == 0) {
            micros.push_back(outcome.rtt_us);
        }
    }
    // rtt_histogram() walks the values once beside its bounds and needs them ascending.
    std::sort(micros.begin(), micros.end());
    return micros;
}

// One measurement's round trips: the counts start from zero at every scrape,
// so scrapes are pooled with sum_over_time(), not rate().
void rtt_histogram(std::string* out, const std::vector<const measured_target*>& ordered,
                   const std::vector<std::string>& labels, const std::vector<double>& buckets) {
    family(out, "sorvane_rtt_seconds", "histogram",
           "Round-trip times of the measurement's probes, one a probe: its first reply (copies "
           "are counted in sorvane_duplicate_replies). Each scrape counts its own measurement.");
    for (const measured_target* target : ordered) {
        if (!counted(*target)) {
            continue;
        }
        // May be empty for a target that was probed and never answered: it still gets its series,
        // with every bucket, the sum and the count at 0.
        std::vector<uint32_t> micros = first_reply_micros(*target);
        std::string label = target_label(*target, labels);
        // 64 bits wide, since a 32-bit sum of microseconds would wrap after about 4295 seconds.
        uint64_t sum = 0;
        for (uint32_t value : micros) {
            sum += value;
        }
        // Kept across the bounds, because buckets are cumulative: each counts all replies up to
        // its bound. Replies of 800, 1500 and 30000 microseconds with bounds 0.001 and 0.01 give 1
        // and 2, then 3 under +Inf. The bounds must ascend, as the count never goes back down.
        size_t below = 0;
        for (double bound : buckets) {
            // The bound itself belongs to the bucket, as `le` demands: 1000 microseconds count
            // under 0.001.
            while (below < micros.size() && micros[below] / 1e6 <= bound) {
                ++below;
            }
            sample(out, "sorvane_rtt_seconds_bucket", label + ",le=\"" + shortest(bound) + "\"",
                   number(static_cast<uint64_t>(below)));
        }
        // The format requires this bucket, and its value must equal the count below; both are the
        // number of first replies.
        sample(out, "sorvane_rtt_seconds_bucket", label + ",le=\"+Inf\"",
               number(static_cast<uint64_t>(micros.size())));
        sample(out, "sorvane_rtt_seconds_sum", label, micros_as_seconds(sum));
        sample(out, "sorvane_rtt_seconds_count", label,
               number(static_cast<uint64_t>(micros.size())));
    }
}

// The gauges of the table of figures, the order statistics (which follow
// the histogram they summarise) or the rest: a target has one when its
// outcomes were kept and the figure was measured, an order statistic only
// when it answered.
void figure_gauges(std::string* out, const std::vector<const measured_target*>& ordered,
                   const std::vector<std::string>& labels, bool order_statistics) {
    // The two calls, with the flag false and true, split the table between them, so a row with a
    // gauge is written once. Rows without a gauge name are skipped in both.
    for (const figure_row& row : figure_table) {
        if (row.gauge == nullptr || row.order_statistic != order_statistics) {
            continue;
        }
        family(out, row.gauge, "gauge", row.gauge_help);
        for (const measured_target* target : ordered) {
            // An absent figure gives no sample rather than a 0, which would read as a measured
            // value. The family's header lines are written even if no target has the figure.
            figure_value figure = figure_of(row, target->figures, counted(*target));
            if (figure.present && (!row.order_statistic || target->has_figures())) {
                sample(out, row.gauge, target_label(*target, labels),
                       number(gauge_value(row, figure.value)));
            }
        }
    }
}

// Written in this order. The library's milliseconds are divided by 1000 into seconds, and its loss
// percentage by 100 into a ratio, so 25 becomes 0.25. A new entry needs a predicate that holds
// only where its lambda's field is meaningful.
const target_family target_families[] = {
    {"sorvane_probe_success", "1 when the target answered, 0 when it did not.", always,
     [](const measured_target& t) { return answered(t) ? 1.0 : 0.0; }},
    {"sorvane_rtt_mean_seconds", "Mean round-trip time of the target's replies.", answered,
     [](const measured_target& t) { return t.report.mean_ms / 1000; }},
    {"sorvane_rtt_rms_seconds", "Root mean square of the target's round-trip times.", answered,
     [](const measured_target& t) { return t.report.rms_ms / 1000; }},
    {"sorvane_rtt_stddev_seconds", "Standard deviation of the target's round-trip times.", answered,
     [](const measured_target& t) { return t.report.stddev_ms / 1000; }},
    {"sorvane_loss_ratio",
     "The library's loss of the target, 1 - replies / expected: a copy of a reply counts as a "
     "reply, so copies push it down, below 0 when they outnumber the lost probes "
     "(sorvane_unique_loss_ratio does not count them).",
     answered, [](const measured_target& t) { return t.report.loss_percent / 100; }},
    {"sorvane_score_seconds",
     "Quality score of the target, in seconds (the library's score, in milliseconds, / 1000); "
     "lower is better.",
     answered, [](const measured_target& t) { return t.report.score / 1000; }},
    {"sorvane_rank", "Rank of the target among those that answered; 1 is best.", answered,
     [](const measured_target& t) { return static_cast<double>(t.report.rank); }},
    {"sorvane_replies", "Valid replies credited to the target.", probed,
     [](const measured_target& t) { return static_cast<double>(t.report.replies); }},
    {"sorvane_target_status", "The library's status code of the target; 0 answered.", always,
     [](const measured_target& t) { return static_cast<double>(t.report.status); }},
};

} // namespace

// One pass over the input, so the backslashes added here are not escaped again. Other bytes, those
// of UTF-8 sequences included, pass unchanged.
std::string escaped_label_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string probe_metrics_text(const measurement& result, const std::vector<std::string>& labels,
                               const std::vector<double>& rtt_buckets) {
    // In the order the request gave the targets, whatever their rank.
    std::vector<const measured_target*> by_id(result.targets.size(), nullptr);
    // Takes targets whose id is out of range or already placed, so that none is lost. With ids 2,
    // 1 and 1 in a result of three, the second target comes first, then the first, and the third
    // lands here.
    std::vector<const measured_target*> unplaced;
    for (const measured_target& target : result.targets) {
        size_t index = target.report.id - 1;
        if (index < by_id.size() && by_id[index] == nullptr) {
            by_id[index] = &target;
        } else {
            unplaced.push_back(&target);
        }
    }
    std::vector<const measured_target*> ordered;
    for (const measured_target* target : by_id) {
        // A place stays empty when no target carried its id.
        if (target != nullptr) {
            ordered.push_back(target);
        }
    }
    // The strays follow in the order of the result.
    ordered.insert(ordered.end(), unplaced.begin(), unplaced.end());

    std::string out;
    for (const target_family& f : target_families) {
        family(&out, f.name, "gauge", f.help);
        for (const measured_target* target : ordered) {
            if (f.has(*target)) {
                sample(&out, f.name, target_label(*target, labels), number(f.value(*target)));
            }
        }
    }
    figure_gauges(&out, ordered, labels, false);
    rtt_histogram(&out, ordered, labels, rtt_buckets.empty() ? default_rtt_buckets() : rtt_buckets);
    figure_gauges(&out, ordered, labels, true);
    // Without a run there is no expected number to report, so the family is left out altogether.
    if (result.runs > 0) {
        single(&out, "sorvane_expected_replies", "gauge",
               "Replies each target would give without loss.",
               number(static_cast<double>(result.expected_replies)));
    }
    single(&out, "sorvane_run_status", "gauge",
           "The library's status code of the measurement; 0 every run completed.",
           number(static_cast<double>(result.status)));
    single(&out, "sorvane_run_duration_seconds", "gauge", "Wall time of the measurement.",
           number(result.duration_s));
    single(&out, "sorvane_library_runs", "gauge",
           "Library runs the measurement took; targets that share an address go in separate "
           "runs.",
           number(static_cast<double>(result.runs)));
    // Text cannot be a sample value, so it is carried by a label on a constant 1, which queries
    // can join with other series.
    family(&out, "sorvane_timestamps_info", "gauge",
           "Always 1; what the round trips were stamped with in a label: user (the library's "
           "clock) or kernel (the system's receive stamps).");
    sample(&out, "sorvane_timestamps_info",
           std::string("timestamps=\"") + timestamp_source_name(result.timestamps) + "\"", "1");
    return out;
}

// Every series is written at each scrape, those still at 0 too, so that a first increase shows as
// a step from 0 and not as a new series.
std::string exporter_metrics_text(const exporter_counters& counters, const std::string& version) {
    std::string out;
    family(&out, "sorvane_exporter_build_info", "gauge",
           "Always 1; the version of sorvane-probe in a label.");
    sample(&out, "sorvane_exporter_build_info", "version=\"" + escaped_label_value(version) + "\"",
           "1");
    single(&out, "sorvane_exporter_runs_total", "counter", "Measurements made for /probe.",
           number(counters.runs));
    single(&out, "sorvane_exporter_failed_runs_total", "counter",
           "Measurements for /probe whose run status was not 0.", number(counters.failed_runs));
    // One header for all the reasons below; a further reason needs only another sample before the
    // next family starts.
    family(&out, "sorvane_exporter_refused_requests_total", "counter",
           "Requests to /probe answered without a measurement, by reason.");
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"bad_request\"",
           number(counters.refused_bad_request));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"queue_full\"",
           number(counters.refused_queue_full));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"timeout\"",
           number(counters.refused_timeout));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"forbidden\"",
           number(counters.refused_forbidden));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"body\"",
           number(counters.refused_body));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"source_busy\"",
           number(counters.refused_source_busy));
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"look_ups_busy\"",
           number(counters.refused_look_ups_busy));
    // Here the label differs from the field: clients that left before their run are reported as
    // client_gone.
    sample(&out, "sorvane_exporter_refused_requests_total", "reason=\"client_gone\"",
           number(counters.left_before_run));
    family(&out, "sorvane_exporter_refused_connections_total", "counter",
           "Connections and request heads refused before any request was handled, by reason.");
    // The counter and its name share an index, so the enum, the names and connection_refusals must
    // change together.
    for (size_t i = 0; i < connection_refusals; ++i) {
        sample(&out, "sorvane_exporter_refused_connections_total",
               std::string("reason=\"") + connection_refusal_names[i] + "\"",
               number(counters.refused_connections[i]));
    }
    // Divided by the runs this gives the requests served by one measurement: 12 requests over 4
    // runs are 3 each.
    single(&out, "sorvane_exporter_run_requests_total", "counter",
           "Requests to /probe answered from the measurements, which requests that wait "
           "together share.",
           number(counters.shared_requests));
    // The cast is needed: a plain int converts equally well to double and uint64_t, and the call
    // to number() would be ambiguous.
    single(&out, "sorvane_exporter_requests_waiting", "gauge",
           "Requests to /probe waiting for their turn.",
           number(static_cast<double>(counters.waiting)));
    single(&out, "sorvane_exporter_connections_open", "gauge",
           "HTTP connections open now, kept-alive idle ones too.",
           number(static_cast<double>(counters.connections_open)));
    single(&out, "sorvane_exporter_run_in_progress", "gauge",
           "1 while a measurement is being made.", counters.running ? "1" : "0");
    return out;
}

} // namespace probe
