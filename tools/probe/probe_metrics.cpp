/*
 * Writes measurements and the exporter's own counters in the Prometheus text format.
 * probe_metrics_text() first puts the targets back into request order, then goes through
 * target_families, printing one family's header and its samples before the next, because the
 * format wants a family's lines together. Figures of the whole run follow as families of one
 * sample. exporter_metrics_text() does the same for the counters it is handed; neither function
 * keeps state between calls.
 */
#include "probe_metrics.h"

#include <cstdio>

namespace probe {

namespace {

// Nine significant digits, so 0.0125 prints as "0.0125" without trailing zeros, and the longest
// result fits the buffer easily.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Keeps large counters exact, where the overload above would round them to nine digits. A plain
// int matches neither overload better, which is why callers cast such values to double.
std::string number(uint64_t value) {
    return std::to_string(value);
}

// Must be called once per family, ahead of its samples.
void family(std::string* out, const char* name, const char* type, const char* help) {
    *out += std::string("# HELP ") + name + " " + help + "\n";
    *out += std::string("# TYPE ") + name + " " + type + "\n";
}

// Takes the labels already escaped and joined; an empty string leaves out the braces.
void sample(std::string* out, const std::string& name, const std::string& labels,
            const std::string& value) {
    *out += name;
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

std::string target_label(const measured_target& target, const std::vector<std::string>& labels) {
    // Ids count from 1, so id 1 takes labels[0]. An id of 0 wraps to a huge index and, like one
    // past the end, falls back to the host text.
    size_t index = target.report.id - 1;
    const std::string& text = index < labels.size() ? labels[index] : target.report.host;
    return "target=\"" + escaped_label_value(text) + "\"";
}

// The figures of one target, or none: a family lists only the targets that
// have the figure.
struct target_family {
    const char* name;
    const char* help;
    // Asked before value, which is called only for targets that pass. This keeps the placeholder
    // figures of an unanswered target out of the output.
    bool (*has)(const measured_target&);
    double (*value)(const measured_target&);
};

bool always(const measured_target&) {
    return true;
}
bool probed(const measured_target& t) {
    return t.was_probed();
}
bool answered(const measured_target& t) {
    return t.has_figures();
}

// Output follows the order of this table. Times are turned from milliseconds into seconds and loss
// from percent into a ratio, so 12.5 ms becomes 0.0125 and 25 % becomes 0.25; the score stays in
// milliseconds. Success and status use always, so an unanswered target still shows up, with
// success 0.
const target_family target_families[] = {
    {"sorvane_probe_success", "1 when the target answered, 0 when it did not.", always,
     [](const measured_target& t) { return answered(t) ? 1.0 : 0.0; }},
    {"sorvane_rtt_mean_seconds", "Mean round-trip time of the target's replies.", answered,
     [](const measured_target& t) { return t.report.mean_ms / 1000; }},
    {"sorvane_rtt_rms_seconds", "Root mean square of the target's round-trip times.", answered,
     [](const measured_target& t) { return t.report.rms_ms / 1000; }},
    {"sorvane_rtt_stddev_seconds", "Standard deviation of the target's round-trip times.", answered,
     [](const measured_target& t) { return t.report.stddev_ms / 1000; }},
    {"sorvane_loss_ratio", "Share of the target's probes that got no reply, 0 to 1.", answered,
     [](const measured_target& t) { return t.report.loss_percent / 100; }},
    {"sorvane_score", "Quality score of the target, in milliseconds; lower is better.", answered,
     [](const measured_target& t) { return t.report.score; }},
    {"sorvane_rank", "Rank of the target among those that answered; 1 is best.", answered,
     [](const measured_target& t) { return static_cast<double>(t.report.rank); }},
    {"sorvane_replies", "Valid replies credited to the target.", probed,
     [](const measured_target& t) { return static_cast<double>(t.report.replies); }},
    {"sorvane_target_status", "The library's status code of the target; 0 answered.", always,
     [](const measured_target& t) { return static_cast<double>(t.report.status); }},
};

} // namespace

std::string escaped_label_value(const std::string& value) {
    // Built in one pass over the input, so a backslash added for a quote or newline is not escaped
    // again. These three characters are the ones the format requires to be escaped; left as they
    // are, they could end the value or the line early.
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

std::string probe_metrics_text(const measurement& result, const std::vector<std::string>& labels) {
    // In the order the request gave the targets, whatever their rank.
    std::vector<const measured_target*> by_id(result.targets.size(), nullptr);
    // Targets whose id is out of range or already taken; they go after the placed ones so that no
    // target is lost.
    std::vector<const measured_target*> unplaced;
    for (const measured_target& target : result.targets) {
        size_t index = target.report.id - 1;
        // With targets ranked as ids 3, 1, 2, the slots fill to give 1, 2, 3. The null test lets
        // the first holder of an id keep its slot.
        if (index < by_id.size() && by_id[index] == nullptr) {
            by_id[index] = &target;
        } else {
            unplaced.push_back(&target);
        }
    }
    std::vector<const measured_target*> ordered;
    for (const measured_target* target : by_id) {
        if (target != nullptr) {
            ordered.push_back(target);
        }
    }
    ordered.insert(ordered.end(), unplaced.begin(), unplaced.end());

    std::string out;
    for (const target_family& f : target_families) {
        // Written even if no target has the figure, so the family is announced without samples.
        family(&out, f.name, "gauge", f.help);
        for (const measured_target* target : ordered) {
            if (f.has(*target)) {
                sample(&out, f.name, target_label(*target, labels), number(f.value(*target)));
            }
        }
    }
    // With no library run made there is no expected count, and a 0 would read as a real one.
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
    return out;
}

std::string exporter_metrics_text(const exporter_counters& counters, const std::string& version) {
    std::string out;
    // The value is constant and the information sits in the label, so a version change shows up as
    // a new series.
    family(&out, "sorvane_exporter_build_info", "gauge",
           "Always 1; the version of sorvane-probe in a label.");
    sample(&out, "sorvane_exporter_build_info", "version=\"" + escaped_label_value(version) + "\"",
           "1");
    single(&out, "sorvane_exporter_runs_total", "counter", "Measurements made for /probe.",
           number(counters.runs));
    single(&out, "sorvane_exporter_failed_runs_total", "counter",
           "Measurements for /probe whose run status was not 0.", number(counters.failed_runs));
    // Four samples share this one header, so family() and sample() are called directly; single()
    // would repeat the header for each reason.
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
    single(&out, "sorvane_exporter_run_requests_total", "counter",
           "Requests to /probe answered from the measurements, which requests that wait "
           "together share.",
           number(counters.shared_requests));
    // Waiting requests and a run in progress are states that rise and fall, hence gauges, unlike
    // the totals above.
    single(&out, "sorvane_exporter_requests_waiting", "gauge",
           "Requests to /probe waiting for their turn.",
           number(static_cast<double>(counters.waiting)));
    single(&out, "sorvane_exporter_run_in_progress", "gauge",
           "1 while a measurement is being made.", counters.running ? "1" : "0");
    return out;
}

} // namespace probe
