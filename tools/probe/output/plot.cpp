/*
 * Builds the SVG as one string in painting order: background, title, legend, axis, then a group
 * for each target. The scale comes first: render_svg takes the largest round trip, has axis_step
 * pick a round step and rounds up to axis_max, which the x_of lambda uses to place ticks, points
 * and marks alike. Rows follow the order of result.targets, which is not sorted here, so the
 * ranking has to be in it already.
 */
#include "output/plot.h"

#include "output/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace probe {

namespace {

constexpr double axis_left = plot_axis_left;
constexpr double axis_right = plot_axis_right;
constexpr double figures_left = plot_axis_right + 15;
constexpr size_t label_characters = 30; // longer names are cut, so as not to run into the axis

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Gives about three significant digits: 3.142 becomes 3.14, 42.36 becomes 42.4 and 187.6 becomes
// 188. The bounds test the unrounded value, so 9.996 comes out as 10.00.
std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.2f" : ms < 100 ? "%.1f" : "%.0f", ms);
    return text;
}

// Walks the input once, so the ampersand of an entity just written is not escaped again. Both
// kinds of quote are replaced because the result also goes into attribute values.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Escapes content only: css_class and extra go in as they are, and extra must bring its own
// leading space.
std::string text_element(double x, double y, const char* css_class, const std::string& content,
                         const char* extra = "") {
    return "<text class=\"" + std::string(css_class) + "\" x=\"" + number(x) + "\" y=\"" +
           number(y) + "\"" + extra + ">" + escaped(content) + "</text>\n";
}

// Copies count too, since they share the axis. Lost probes, with copy below 0, are passed over;
// without replies the result is 0.
double largest_round_trip(const measurement& result) {
    double high = 0;
    for (const measured_target& target : result.targets) {
        for (const probe_outcome& outcome : target.outcomes) {
            if (outcome.copy >= 0) {
                high = std::max(high, outcome.rtt_us / 1000.0);
            }
        }
    }
    return high;
}

// Gives text such as "lost 1/20 (5 %), 2 dup, mean 12.3 ms"; the dup part is left out when there
// are none, the mean when has_figures() is false.
std::string figures_text(const measured_target& target) {
    const derived_figures& f = target.figures;
    char share[32];
    std::snprintf(share, sizeof share, " (%.0f %%)", f.unique_loss_percent);
    std::string text = "lost " + std::to_string(f.lost) + "/" + std::to_string(f.probes) + share;
    if (f.duplicates > 0) {
        text += ", " + std::to_string(f.duplicates) + " dup";
    }
    if (target.has_figures()) {
        char mean[64];
        std::snprintf(mean, sizeof mean, ", mean %s ms", ms_text(target.report.mean_ms).c_str());
        text += mean;
    }
    return text;
}

// Each duplicate's original as listed, for its outcome text.
std::string outcome_words(const measurement& result, const measured_target& target) {
    std::string original;
    // 0 means the target is no duplicate. Without a match for the id, original stays empty.
    if (target.duplicate_of != 0) {
        for (const measured_target& other : result.targets) {
            if (other.report.id == target.duplicate_of) {
                original = endpoint_text(other.report.host, other.report.port);
            }
        }
    }
    std::string words = target_status_text(target, original);
    if (target.outcome == target_outcome::no_reply) {
        words += ": none of " + std::to_string(target.figures.probes) + " probes answered";
    }
    return words;
}

} // namespace

// An empty list still gets one row, for the "no targets" text: 0 and 1 rows both give 64 + 28 + 44
// = 136, 3 rows give 192.
int plot_height(size_t rows) {
    return plot_top + static_cast<int>(std::max<size_t>(rows, 1)) * plot_row_height + plot_bottom;
}

double axis_step(double high) {
    // Written as a negation so that a NaN is caught as well as zero and below, before the
    // logarithm.
    if (!(high > 0)) {
        return 0.2; // an axis to 1 ms when nothing came back
    }
    double raw = high / 5;
    // The power of ten at or below raw: a high of 12 gives raw 2.4 and magnitude 1, and the first
    // factor to reach raw is 5, so the step is 5.
    double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * magnitude >= raw) {
            return factor * magnitude;
        }
    }
    // Reached when raw is above 5 magnitudes: a high of 37 gives raw 7.4, so the step is 10.
    return 10 * magnitude;
}

std::string render_svg(const measurement& result) {
    double high = largest_round_trip(result);
    double step = axis_step(high);
    // Rounds high up to whole steps: 37 with step 10 gives 40. At least one step is kept so that
    // x_of does not divide by zero when nothing came back.
    double axis_max = std::max(step, std::ceil(high / step) * step);
    if (axis_max < high) {
        axis_max += step; // rounding of high / step
    }
    // With axis_max at 40, 10 ms lands at 230 + 410 * 10 / 40 = 332.5.
    auto x_of = [&](double ms) { return axis_left + (axis_right - axis_left) * ms / axis_max; };
    int height = plot_height(result.targets.size());
    double rows_bottom = height - plot_bottom;

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(plot_width) + "\" height=\"" + std::to_string(height) +
                      "\" viewBox=\"0 0 " + std::to_string(plot_width) + " " +
                      std::to_string(height) +
                      "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" "
                      "font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string title = "sorvane-probe: " + std::to_string(result.targets.size()) +
                        (result.targets.size() == 1 ? " target, " : " targets, ") +
                        std::to_string(result.rounds) +
                        (result.rounds == 1 ? " round" : " rounds") + ", ranked best first";
    svg += text_element(12, 22, "title", title, " font-size=\"15\" font-weight=\"bold\"");
    // Legend.
    svg += "<g class=\"legend\">\n"
           "<circle cx=\"18\" cy=\"42\" r=\"3\" fill=\"#1f77b4\" fill-opacity=\"0.6\"/>\n";
    svg += text_element(26, 46, "legend", "round trip (first reply)");
    svg += "<circle cx=\"190\" cy=\"42\" r=\"3\" fill=\"none\" stroke=\"#d62728\"/>\n";
    svg += text_element(198, 46, "legend", "copy (duplicate)");
    svg += "<line x1=\"320\" y1=\"35\" x2=\"320\" y2=\"49\" stroke=\"#000000\" "
           "stroke-width=\"2\"/>\n";
    svg += text_element(326, 46, "legend", "median");
    svg += "<line x1=\"390\" y1=\"35\" x2=\"390\" y2=\"49\" stroke=\"#ff7f0e\" "
           "stroke-width=\"2\" stroke-dasharray=\"3,2\"/>\n";
    svg += text_element(396, 46, "legend", "p90");
    svg += "</g>\n";

    // Axis: grid lines and milliseconds under the rows.
    svg += "<g class=\"axis\">\n";
    // Adding up steps gathers rounding error, so the bound lies half a step past the end: with
    // step 10 and axis_max 40 the tick at 40 is kept and 50 is not.
    for (double tick = 0; tick <= axis_max + step / 2; tick += step) {
        double x = x_of(tick);
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(plot_top) + "\" x2=\"" + number(x) +
               "\" y2=\"" + number(rows_bottom) + "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, step < 0.1 ? "%.2f" : step < 1 ? "%.1f" : "%.0f", tick);
        svg += text_element(x, rows_bottom + 16, "tick", label, " text-anchor=\"middle\"");
    }
    svg += text_element((axis_left + axis_right) / 2, rows_bottom + 34, "unit", "round trip (ms)",
                        " text-anchor=\"middle\"");
    svg += "</g>\n";

    double y = plot_top;
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        std::string endpoint = endpoint_text(t.host, t.port);
        double middle = y + plot_row_height / 2.0;
        // These values do not go through text_element, so they are escaped here. data-target keeps
        // the whole endpoint even where the label is cut.
        svg += "<g class=\"row\" data-rank=\"" + std::to_string(t.rank) + "\" data-target=\"" +
               escaped(endpoint) + "\" data-outcome=\"" + escaped(outcome_text(target.outcome)) +
               "\">\n";
        if (t.rank % 2 == 0) {
            svg += "<rect x=\"0\" y=\"" + number(y) + "\" width=\"" + std::to_string(plot_width) +
                   "\" height=\"" + std::to_string(plot_row_height) + "\" fill=\"#f4f4f4\"/>\n";
        }
        std::string label = std::to_string(t.rank) + ". " + endpoint;
        if (label.size() > label_characters) {
            label = label.substr(0, label_characters - 1) + "\u2026";
        }
        svg += text_element(12, middle + 4, "label", label);
        // Replies are enough for points, even when has_figures() is false; the other targets get
        // their outcome in words.
        if (target.has_figures() || (target.was_probed() && target.figures.unique_replies > 0)) {
            for (const probe_outcome& outcome : target.outcomes) {
                if (outcome.copy < 0) {
                    continue;
                }
                // Spread over the row by sequence, so that equal round trips
                // do not hide each other entirely.
                double dy = static_cast<double>(outcome.sequence % 7) * 2.0 - 6.0;
                // Sequence 0 sits 6 above the middle, 3 on it, 6 is 6 below, and 7 starts again at
                // the top. With radius 3 the points stay within 9 of the middle, inside the row's
                // 14. A copy lies level with the first reply of its sequence.
                svg += "<circle class=\"" + std::string(outcome.copy == 0 ? "reply" : "copy") +
                       "\" cx=\"" + number(x_of(outcome.rtt_us / 1000.0)) + "\" cy=\"" +
                       number(middle + dy) + "\" r=\"3\"" +
                       (outcome.copy == 0 ? " fill=\"#1f77b4\" fill-opacity=\"0.6\"/>\n"
                                          : " fill=\"none\" stroke=\"#d62728\"/>\n");
            }
            const derived_figures& f = target.figures;
            // Either figure may be absent, so each is tested by itself. The lines come after the
            // circles to lie over them, and stop 3 short of the row's edges so that neighbouring
            // rows' marks do not join.
            if (f.median.present) {
                svg += "<line class=\"median\" x1=\"" + number(x_of(f.median.ms)) + "\" y1=\"" +
                       number(y + 3) + "\" x2=\"" + number(x_of(f.median.ms)) + "\" y2=\"" +
                       number(y + plot_row_height - 3) +
                       "\" stroke=\"#000000\" stroke-width=\"2\"/>\n";
            }
            if (f.p90.present) {
                svg += "<line class=\"p90\" x1=\"" + number(x_of(f.p90.ms)) + "\" y1=\"" +
                       number(y + 3) + "\" x2=\"" + number(x_of(f.p90.ms)) + "\" y2=\"" +
                       number(y + plot_row_height - 3) +
                       "\" stroke=\"#ff7f0e\" stroke-width=\"2\" stroke-dasharray=\"3,2\"/>\n";
            }
            svg += text_element(figures_left, middle + 4, "figures", figures_text(target));
        } else {
            svg += text_element(axis_left + 6, middle + 4, "outcome", outcome_words(result, target),
                                " fill=\"#888888\" font-style=\"italic\"");
            // A silent target still has a loss to report beside its outcome.
            if (target.was_probed()) {
                svg += text_element(figures_left, middle + 4, "figures", figures_text(target));
            }
        }
        svg += "</g>\n";
        y += plot_row_height;
    }
    if (result.targets.empty()) {
        svg += text_element(axis_left + 6, plot_top + plot_row_height / 2.0 + 4, "outcome",
                            "no targets", " fill=\"#888888\" font-style=\"italic\"");
    }
    return svg + "</svg>\n";
}

} // namespace probe
