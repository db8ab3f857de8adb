/*
 * Renders one measurement as a table, JSON or CSV, with format_report choosing between them. The
 * table is built from column objects, each a header and a function that makes a target's cell;
 * table_lines runs them and pads the result, and format_table swaps in narrower column sets when
 * the terminal is too small. The derived figures in all three forms come from figure_table, so
 * their names and order agree. A value that was not measured is shown as "-" in the table, null in
 * JSON and an empty cell in CSV.
 */
#include "output/format.h"

#include "output/figure_table.h"
#include "output/sparkline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

namespace probe {

// Unknown codes give a text too, never a null pointer, so callers can join the result to a string
// unchecked.
const char* status_name(int32_t status) {
    switch (status) {
    case PROBE_OK:
        return "PROBE_OK";
    case PROBE_ERR_WINSOCK:
        return "PROBE_ERR_WINSOCK";
    case PROBE_ERR_SOCKET:
        return "PROBE_ERR_SOCKET";
    case PROBE_ERR_BIND:
        return "PROBE_ERR_BIND";
    case PROBE_ERR_NO_TARGETS:
        return "PROBE_ERR_NO_TARGETS";
    case PROBE_ERR_SELECT:
        return "PROBE_ERR_SELECT";
    case PROBE_ERR_SEND:
        return "PROBE_ERR_SEND";
    case PROBE_ERR_NO_REPLY:
        return "PROBE_ERR_NO_REPLY";
    case PROBE_ERR_UNRESOLVED:
        return "PROBE_ERR_UNRESOLVED";
    case PROBE_ERR_DUPLICATE:
        return "PROBE_ERR_DUPLICATE";
    case PROBE_ERR_CANCELLED:
        return "PROBE_ERR_CANCELLED";
    case PROBE_ERR_ARGUMENT:
        return "PROBE_ERR_ARGUMENT";
    default:
        return "unknown";
    }
}

// Covers the outcomes of a run as a whole; a code that describes a single target, such as
// PROBE_ERR_NO_REPLY, gives "unknown status".
const char* run_status_text(int32_t status) {
    switch (status) {
    case PROBE_OK:
        return "completed";
    case PROBE_ERR_WINSOCK:
        return "the socket layer could not be started";
    case PROBE_ERR_SOCKET:
        return "the UDP socket could not be created";
    case PROBE_ERR_BIND:
        return "the UDP socket could not be bound";
    case PROBE_ERR_NO_TARGETS:
        return "no usable target, nothing sent";
    case PROBE_ERR_SELECT:
        return "the exchange failed or could not be set up (a failed wait, memory, a thread, or "
               "another run in progress)";
    case PROBE_ERR_CANCELLED:
        return "cancelled";
    case PROBE_ERR_ARGUMENT:
        return "the library refused the request (an address family it does not measure?)";
    default:
        return "unknown status";
    }
}

std::string endpoint_text(const std::string& host, uint16_t port) {
    // A colon in the host is taken as the sign of an IPv6 literal, whose own colons would
    // otherwise run into the port: "::1" and 80 give "[::1]:80".
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Doubling the id leaves the lowest bit for the family, so the IPv4 and IPv6 rows of one target
// get separate keys: id 5 gives 10 and 11. A row with no address counts as IPv4. Keys stay
// distinct for ids below 2^31.
uint32_t row_key(const target_report& report) {
    bool ipv6 = report.address_text.find(':') != std::string::npos;
    return report.id * 2 + (ipv6 ? 1 : 0);
}

// Only duplicates and unresolved names need more than the outcome's own text. An empty original
// means that it is not known, and the words "of ..." are left out.
std::string target_status_text(const measured_target& target, const std::string& original) {
    switch (target.outcome) {
    case target_outcome::duplicate:
        return original.empty() ? "duplicate" : "duplicate of " + original;
    case target_outcome::unresolved:
        return target.ipv6_only ? "unresolved (IPv6 only)" : "unresolved";
    default:
        return outcome_text(target.outcome);
    }
}

namespace {

// Each duplicate's original as the user wrote it, "HOST:PORT", by id.
std::unordered_map<uint32_t, std::string> originals(const measurement& result) {
    // Two passes, because an original may stand before or after its duplicate in the ranked list:
    // the first collects the ids that are needed, the second writes their texts. An id that no
    // target carries gets no entry.
    std::unordered_map<uint32_t, std::string> wanted, texts;
    for (const measured_target& target : result.targets) {
        if (target.duplicate_of != 0) {
            wanted.emplace(target.duplicate_of, std::string());
        }
    }
    for (const measured_target& target : result.targets) {
        if (wanted.count(target.report.id) != 0) {
            texts[target.report.id] = endpoint_text(target.report.host, target.report.port);
        }
    }
    return texts;
}

std::string status_text_of(const measured_target& target,
                           const std::unordered_map<uint32_t, std::string>& texts) {
    // originals never stores id 0, so a target that duplicates nothing finds no entry here and
    // passes an empty original.
    auto found = texts.find(target.duplicate_of);
    return target_status_text(target, found != texts.end() ? found->second : std::string());
}

std::string fixed(double value, int decimals) {
    char text[64];
    // snprintf stops at the buffer's size, so a huge value is cut to 63 characters instead of
    // running over the end.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The shortest text that reads back as the same double.
std::string exact(double value) {
    // JSON has no notation for infinity or NaN, and the library writes null for them.
    return nlohmann::json(value).dump();
}

std::string padded(const std::string& text, size_t width, bool right) {
    // Widths are counted as shown on the terminal, not in bytes, so cells with multi-byte
    // characters still line up. The comparison below keeps the unsigned subtraction from wrapping
    // when the text is wider than the column.
    size_t shown = display_width(text);
    std::string fill(width > shown ? width - shown : 0, ' ');
    return right ? fill + text : text + fill;
}

// A column of the table: its header, alignment and the cell of each target.
struct column {
    std::string header;
    bool right; // numbers are right-aligned
    // A cell function may refer to the caller's map of texts or recent means, so a column must not
    // outlive them.
    std::function<std::string(const measured_target&)> cell;
};

// The shared axis of the distribution strips: the lowest and highest first
// reply of any probed target.
bool strip_axis(const measurement& result, double* low, double* high) {
    // While this is false the first target found sets both ends, so the caller's starting zeros
    // never enter the range. When it stays false, low and high are left untouched.
    bool any = false;
    for (const measured_target& target : result.targets) {
        const derived_figures& f = target.figures;
        // The presence of the minimum stands for the maximum as well, which is read without a
        // check of its own.
        if (target.was_probed() && f.min.present) {
            *low = any ? std::min(*low, f.min.ms) : f.min.ms;
            *high = any ? std::max(*high, f.max.ms) : f.max.ms;
            any = true;
        }
    }
    return any;
}

// The strip of recent means and the range it spans.
std::string trend_cell(const std::vector<optional_ms>& means) {
    double low = 0, high = 0;
    // With no mean in range the strip is shown alone; otherwise its range follows it, as in
    // "1.2-3.4".
    bool any = range_of(means, &low, &high);
    std::string strip = trend_strip(means);
    return any ? strip + " " + fixed(low, 1) + "-" + fixed(high, 1) : strip;
}

// A figure of the table of figures as the table shows it: "-" when absent.
std::string figure_text(const figure_row& row, const figure_value& figure) {
    if (!figure.present) {
        return "-";
    }
    switch (row.unit) {
    case figure_unit::count:
        // Counts travel as double like every figure; the cast back keeps to_string from printing
        // six decimals, "3" and not "3.000000".
        return std::to_string(static_cast<uint64_t>(figure.value));
    case figure_unit::percent:
        return fixed(figure.value, 0);
    case figure_unit::ms:
        break;
    }
    return fixed(figure.value, 3);
}

// The lambda keeps a reference to the row, so the row must outlive the column. Those from
// table_figures do, as they point into the static figure_table.
column figure_column(const figure_row& row, const std::string& header) {
    return column{header, true, [&row](const measured_target& target) {
                      return figure_text(row, figure_of(row, target.figures, target.was_probed()));
                  }};
}

// The member pointer picks which of the report's figures to print, so one function serves all the
// library's columns. It asks has_figures, while replies_column and figure_column ask was_probed: a
// row can show its replies and still have "-" here.
column library(const char* header, double target_report::*figure, int decimals) {
    return column{header, true, [figure, decimals](const measured_target& target) {
                      return target.has_figures() ? fixed(target.report.*figure, decimals) : "-";
                  }};
}

column rank_column() {
    return {"rank", true, [](const measured_target& t) { return std::to_string(t.report.rank); }};
}

column replies_column(const char* header, int32_t expected) {
    return {header, true, [expected](const measured_target& t) {
                if (!t.was_probed()) {
                    return std::string("-");
                }
                std::string cell =
                    std::to_string(t.report.replies) + "/" + std::to_string(expected);
                // The library's reply count includes copies and can exceed the expected number;
                // the mark explains a cell such as "12/10 (DUP!)".
                return t.figures.duplicates > 0 ? cell + " (DUP!)" : cell;
            }};
}

// The pointer must not be null, which both callers check, and the map must live until the cells
// are made. A target with no history, or an empty one, shows "-".
column recent_means_column(const std::map<uint32_t, std::vector<optional_ms>>* recent) {
    return {"recent means", false, [recent](const measured_target& t) {
                auto found = recent->find(row_key(t.report));
                if (found == recent->end() || found->second.empty()) {
                    return std::string("-");
                }
                return trend_cell(found->second);
            }};
}

// The status column keeps a reference to texts, so the caller must hold that map until table_lines
// has run.
std::vector<column> table_columns(const measurement& result, const table_view& view,
                                  const std::unordered_map<uint32_t, std::string>& texts) {
    std::vector<column> columns = {
        rank_column(),
        {"host", false, [](const measured_target& t) { return t.report.host; }},
        {"port", true, [](const measured_target& t) { return std::to_string(t.report.port); }},
        {"address", false,
         [](const measured_target& t) {
             return t.report.address_text.empty() ? "-" : t.report.address_text;
         }},
        {"status", false,
         [&texts](const measured_target& t) {
             return std::string(status_name(t.report.status)) + " (" + status_text_of(t, texts) +
                    ")";
         }},
        replies_column("replies/expected", result.expected_replies),
        library("mean (ms)", &target_report::mean_ms, 3),
        library("rms (ms)", &target_report::rms_ms, 3),
        library("stddev (ms)", &target_report::stddev_ms, 3),
        library("loss (%)", &target_report::loss_percent, 0),
        library("score", &target_report::score, 3),
    };
    // The derived figures follow the library's own, in the order table_figures gives: times before
    // counts and percentages.
    for (const figure_row* row : table_figures(view.all_figures)) {
        columns.push_back(figure_column(*row, table_heading(*row)));
    }
    double low = 0, high = 0;
    // One axis for all targets makes their strips comparable. When no probed target has a first
    // reply there is no axis, and the column is left out altogether.
    if (view.distribution && strip_axis(result, &low, &high)) {
        std::string header = "distribution " + fixed(low, 1) + "-" + fixed(high, 1) + " ms";
        // low and high are captured by value because the cell runs after this function has
        // returned and its locals are gone.
        columns.push_back({header, false, [low, high](const measured_target& t) {
                               std::vector<double> values;
                               for (const probe_outcome& outcome : t.outcomes) {
                                   // Copy 0 is a probe's first reply. Later copies are left out,
                                   // so that a duplicated reply does not weigh twice in the
                                   // distribution.
                                   if (outcome.copy == 0) {
                                       // Microseconds to milliseconds, the unit of the axis: 4500
                                       // becomes 4.5.
                                       values.push_back(outcome.rtt_us / 1000.0);
                                   }
                               }
                               return values.empty() ? std::string("-")
                                                     : distribution_strip(values, low, high);
                           }});
    }
    if (view.recent_means != nullptr) {
        columns.push_back(recent_means_column(view.recent_means));
    }
    return columns;
}

// The table for a terminal too narrow for all of it, widest first: the
// target as HOST:PORT in one column, its status in words, the units in the
// headers, and fewer figures in each: the figures shown by default go after
// the mean in the wider two.
std::vector<std::vector<column>>
compact_tables(const measurement& result, const table_view& view,
               const std::unordered_map<uint32_t, std::string>& texts) {
    // The columns are made once and copied into each table that uses them, so a figure has the
    // same header and decimals in all of them.
    column rank = rank_column();
    column target{"target", false, [](const measured_target& t) {
                      return endpoint_text(t.report.host, t.report.port);
                  }};
    column status{"status", false,
                  [&texts](const measured_target& t) { return status_text_of(t, texts); }};
    column replies = replies_column("replies", result.expected_replies);
    column mean = library("mean ms", &target_report::mean_ms, 3);
    column loss = library("loss %", &target_report::loss_percent, 0);
    column score = library("score", &target_report::score, 3);
    // The order matters: format_table tries these from the front and stops at the first that fits,
    // so a wider table must come before a narrower one.
    std::vector<std::vector<column>> tables = {
        {rank, target, status, replies, mean},
        {rank, target, status, mean},
        {rank, target, status, mean, loss, score},
        {rank, target, mean, score},
    };
    // The first two tables are unfinished until here. With p90 and jitter as the default figures,
    // the first becomes rank, target, status, replies, mean, p90, jitter, loss, score.
    for (size_t wide = 0; wide < 2; ++wide) {
        // Asking for the default rows is enough, since format_table uses the compact forms only
        // when all figures were not requested.
        for (const figure_row* row : table_figures(false)) {
            tables[wide].push_back(figure_column(*row, compact_heading(*row)));
        }
        tables[wide].push_back(loss);
        tables[wide].push_back(score);
    }
    if (view.recent_means != nullptr) {
        // Recent means go into every form, the narrowest too, so asking for them widens each one.
        for (auto& table : tables) {
            table.push_back(recent_means_column(view.recent_means));
        }
    }
    return tables;
}

// One line under the table for each target that sent copies: its unique
// replies and the loss they leave, which the library's counts hide.
std::string duplicate_notes(const measurement& result) {
    std::string notes;
    for (const measured_target& target : result.targets) {
        const derived_figures& f = target.figures;
        if (!target.was_probed() || f.duplicates == 0) {
            continue;
        }
        // For 10 probes with 9 answered and 2 copies the line ends "2 duplicate replies; 9 of 10
        // probes answered, 10 % lost".
        notes += "(DUP!) " + endpoint_text(target.report.host, target.report.port) + ": " +
                 std::to_string(f.duplicates) +
                 (f.duplicates == 1 ? " duplicate reply; " : " duplicate replies; ") +
                 std::to_string(f.unique_replies) + " of " + std::to_string(f.probes) +
                 " probes answered, " + fixed(f.unique_loss_percent, 0) + " % lost\n";
    }
    return notes;
}

// The header and a line for each target, each cell padded to its column.
std::string table_lines(const measurement& result, const std::vector<column>& columns) {
    const size_t count = columns.size();
    // Every cell is made before any line is written, because a column's width depends on all its
    // rows. Each cell function thus runs once per target.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(result.targets.size());
    for (const measured_target& target : result.targets) {
        std::vector<std::string> row;
        row.reserve(count);
        for (const column& c : columns) {
            row.push_back(c.cell(target));
        }
        rows.push_back(std::move(row));
    }
    std::vector<size_t> widths(count);
    for (size_t c = 0; c < count; ++c) {
        // The header sets the least width, so a column of short cells still has room for its
        // title.
        widths[c] = display_width(columns[c].header);
        for (const auto& row : rows) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    }
    // Reads widths by reference, so it may be called only once they are final. The cells must have
    // one entry per column.
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < count; ++c) {
            text += padded(cells[c], widths[c], columns[c].right);
            text += c + 1 < count ? "  " : "\n";
        }
        // No trailing blanks after a left-aligned last cell.
        while (text.size() > 1 && text[text.size() - 2] == ' ') {
            // The text already ends in a newline, so the blank to remove is the one before it;
            // erasing there keeps the newline in place.
            text.erase(text.size() - 2, 1);
        }
        return text;
    };
    std::vector<std::string> header;
    header.reserve(count);
    for (const column& c : columns) {
        header.push_back(c.header);
    }
    // With no targets the table is this header line alone.
    std::string out = line(header);
    for (const auto& row : rows) {
        out += line(row);
    }
    return out;
}

size_t widest_line(const std::string& text) {
    size_t widest = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is measured too; start then moves past the end and the
        // loop stops.
        end = end == std::string::npos ? text.size() : end;
        widest = std::max(widest, display_width(text.substr(start, end - start)));
        start = end + 1;
    }
    return widest;
}

// The table's figures of the whole run, "; p90 4.500 ms, jitter 0.298 ms":
// a count before its name, a time after it, and one unit for consecutive
// order statistics ("min 1.000, median 2.000 ms").
std::string run_figures(const derived_figures& figures, bool all) {
    std::vector<const figure_row*> rows = table_figures(all);
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const figure_row& row = *rows[i];
        // Passing true for probed fits because run_line calls this only when some target answered.
        // A figure whose bit is missing still appears, with "-" as its value.
        std::string value = figure_text(row, figure_of(row, figures, true));
        out += i == 0 ? "; " : ", ";
        if (row.unit == figure_unit::count) {
            out += value + " " + row.heading;
            continue;
        }
        // Looks at the next row shown, not the next in figure_table, so the unit moves to the last
        // order statistic of a group: with all figures, min to p99 go without it and max carries "
        // ms". By default p90 stands alone, is followed by jitter, and keeps its own.
        bool shared = row.order_statistic && i + 1 < rows.size() && rows[i + 1]->order_statistic;
        out += row.heading + (" " + value) + (shared ? "" : unit_suffix(row));
    }
    return out;
}

std::string run_line(const measurement& result, const table_view& view) {
    // The number of rows decides between "target" and "targets", and the number of runs does the
    // same below.
    size_t targets = result.targets.size();
    std::string out = "run: " + std::string(status_name(result.status)) + " (" +
                      run_status_text(result.status) + "), " + std::to_string(targets) +
                      (targets == 1 ? " target in " : " targets in ") +
                      std::to_string(result.runs) + (result.runs == 1 ? " run, " : " runs, ") +
                      std::to_string(result.answered()) + " answered";
    if (result.expected_replies > 0) {
        out +=
            ", " + std::to_string(result.expected_replies) + " replies expected per target probed";
    }
    // The line has three endings: figures when some target answered, a note when the run completed
    // without an answer, and nothing more when it failed, as the status text has already said why.
    if (result.answered() > 0) {
        out += "; mean " + fixed(result.mean_ms, 3) + " ms, rms " + fixed(result.rms_ms, 3) +
               " ms, stddev " + fixed(result.stddev_ms, 3) + " ms, loss " +
               fixed(result.loss_percent, 0) + " %, score " + fixed(result.score, 3);
        out += run_figures(result.figures, view.all_figures);
    } else if (result.status == PROBE_OK) {
        out += "; no target answered, so the run has no figures";
    }
    return out + "\n";
}

// Lines longer than `columns` broken between words, the rest of each
// indented by two blanks; a word longer than a line stays whole.
std::string wrapped(const std::string& text, size_t columns) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string current;
        size_t at = 0;
        // The bound includes the line's size so that an empty line still passes once and comes out
        // as an empty line. After the last word, at is one past the size and the loop ends.
        while (at <= line.size()) {
            size_t blank = std::min(line.find(' ', at), line.size());
            std::string word = line.substr(at, blank - at);
            at = blank + 1;
            bool first = current.empty();
            // The 1 is the blank that joins the words. With 10 columns, "mean 4.500" fits exactly,
            // and "ms" would make 13, so it starts the next line.
            if (!first && display_width(current) + 1 + display_width(word) > columns) {
                out += current + "\n";
                // The indent is part of current and so counts towards the width of the new line.
                // The word goes in without a check of its own, which is how an overlong one stays
                // whole.
                current = "  " + word;
            } else {
                current += (first ? "" : " ") + word;
            }
        }
        out += current + "\n";
    }
    return out;
}

} // namespace

std::string format_table(const measurement& result, const table_view& view) {
    // Must stay alive until the last table_lines call below, since the status columns of both the
    // full and the compact tables refer to it.
    std::unordered_map<uint32_t, std::string> texts = originals(result);
    std::string table = table_lines(result, table_columns(result, view, texts));
    // On a narrow terminal the default table takes the widest compact form
    // that fits (the narrowest when none does); asked for every figure or
    // the strips, it stays whole.
    size_t columns = view.columns > 0 ? static_cast<size_t>(view.columns) : 0;
    if (columns > 0 && !view.all_figures && !view.distribution && widest_line(table) > columns) {
        for (const std::vector<column>& compact : compact_tables(result, view, texts)) {
            // Each try replaces the one before, so when none fits the last and narrowest is what
            // remains.
            table = table_lines(result, compact);
            if (widest_line(table) <= columns) {
                break;
            }
        }
    }
    std::string lines = duplicate_notes(result) + run_line(result, view);
    // Only the notes and the run line are wrapped; breaking the table's rows would destroy their
    // alignment.
    return table + (columns > 0 ? wrapped(lines, columns) : lines);
}

namespace {

// The table of figures' fields; all null when `probed` is false, each figure
// null when absent.
void add_derived(nlohmann::ordered_json* object, bool probed, const derived_figures& f) {
    using json = nlohmann::ordered_json;
    for (const figure_row& row : figure_table) {
        figure_value figure = figure_of(row, f, probed);
        json value = figure.value;
        // A double would be written as 12.0, so counts are turned into integers and read as 12.
        if (row.unit == figure_unit::count) {
            value = static_cast<uint32_t>(figure.value);
        }
        (*object)[row.key] = figure.present ? value : json(nullptr);
    }
}

// The same as CSV cells, each after a comma; empty where JSON has null.
std::string derived_cells(bool probed, const derived_figures& f) {
    std::string cells;
    for (const figure_row& row : figure_table) {
        figure_value figure = figure_of(row, f, probed);
        // The comma is written even for an absent figure, so that every row keeps the same number
        // of cells as the header.
        cells += ",";
        if (figure.present) {
            cells += row.unit == figure_unit::count
                         ? std::to_string(static_cast<uint32_t>(figure.value))
                         : exact(figure.value);
        }
    }
    return cells;
}

// The fixed names must stay in the order in which format_csv writes its cells. The derived names
// need no such care, because derived_cells walks the same figure_table.
std::string csv_header() {
    std::string header = "rank,id,host,port,address,status,status_name,replies,expected_replies,"
                         "mean_ms,rms_ms,stddev_ms,loss_percent,score,run,duplicate_of";
    for (const figure_row& row : figure_table) {
        header += std::string(",") + row.key;
    }
    return header + "\n";
}

} // namespace

std::string format_json(const measurement& result) {
    using json = nlohmann::ordered_json;
    // Both branches are made json explicitly, as a number and a null have no common type for the
    // conditional.
    auto figure = [](bool present, double value) { return present ? json(value) : json(nullptr); };
    // Id 0 means that there is no such target, and is written as null so that a reader does not
    // take it for a real id.
    auto id_or_null = [](uint32_t id) { return id != 0 ? json(id) : json(nullptr); };
    std::unordered_map<uint32_t, std::string> texts = originals(result);
    json targets = json::array();
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        const std::string& address = t.address_text;
        // Two separate conditions decide what is null: has_figures for the library's mean, rms,
        // stddev, loss and score, and was_probed for the replies and the derived figures.
        bool figures = target.has_figures();
        targets.push_back({
            {"rank", t.rank},
            {"id", t.id},
            {"host", t.host},
            {"port", t.port},
            {"address", address.empty() ? json(nullptr) : json(address)},
            {"status", t.status},
            {"status_name", status_name(t.status)},
            {"status_text", status_text_of(target, texts)},
            {"run", target.run != 0 ? json(target.run) : json(nullptr)},
            {"duplicate_of", id_or_null(target.duplicate_of)},
            {"replies", target.was_probed() ? json(t.replies) : json(nullptr)},
            {"mean_ms", figure(figures, t.mean_ms)},
            {"rms_ms", figure(figures, t.rms_ms)},
            {"stddev_ms", figure(figures, t.stddev_ms)},
            {"loss_percent", figure(figures, t.loss_percent)},
            {"score", figure(figures, t.score)},
        });
        // Runs after push_back because it adds its keys to the object already in the array;
        // ordered_json keeps insertion order, so they follow the fixed ones.
        add_derived(&targets.back(), target.was_probed(), target.figures);
    }
    // The run's own figures need at least one answer. The same condition governs its derived
    // figures below, so all of them are null together.
    bool figures = result.answered() > 0;
    json run = {
        {"version", SORVANE_PROBE_VERSION},
        {"rounds", result.rounds},
        {"runs", result.runs},
        {"timestamps", timestamp_source_name(result.timestamps)},
        {"send_timestamps", timestamp_source_name(result.send_timestamps)},
        {"status", result.status},
        {"status_name", status_name(result.status)},
        {"status_text", run_status_text(result.status)},
        {"expected_replies",
         result.expected_replies > 0 ? json(result.expected_replies) : json(nullptr)},
        {"answered", result.answered()},
        {"mean_ms", figure(figures, result.mean_ms)},
        {"rms_ms", figure(figures, result.rms_ms)},
        {"stddev_ms", figure(figures, result.stddev_ms)},
        {"loss_percent", figure(figures, result.loss_percent)},
        {"score", figure(figures, result.score)},
    };
    add_derived(&run, figures, result.figures);
    // Added last so that the summary of the run comes before the long list in the text.
    run["targets"] = targets;
    // By default dump throws on text that is not valid UTF-8; with replace, such bytes in a host
    // name become the replacement character and the report is still written.
    return run.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Writes one line per target and none for the run as a whole; of the run's values only
// expected_replies appears, repeated on each probed target's line.
std::string format_csv(const measurement& result) {
    std::string out = csv_header();
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        bool figures = target.has_figures();
        bool probed = target.was_probed();
        // Leaves the cell empty, not 0, for a target without figures, so a missing measurement
        // cannot be read as a perfect one.
        auto figure = [figures](double value) { return figures ? exact(value) : std::string(); };
        // Host texts hold no comma, quote or blank (the parser refuses them),
        // so no field needs quoting.
        out += std::to_string(t.rank) + "," + std::to_string(t.id) + "," + t.host + "," +
               std::to_string(t.port) + "," + t.address_text + "," + std::to_string(t.status) +
               "," + status_name(t.status) + "," + (probed ? std::to_string(t.replies) : "") + "," +
               (probed ? std::to_string(result.expected_replies) : "") + "," + figure(t.mean_ms) +
               "," + figure(t.rms_ms) + "," + figure(t.stddev_ms) + "," + figure(t.loss_percent) +
               "," + figure(t.score) + "," + (target.run != 0 ? std::to_string(target.run) : "") +
               "," + (target.duplicate_of != 0 ? std::to_string(target.duplicate_of) : "") +
               derived_cells(probed, target.figures) + "\n";
    }
    return out;
}

// The view matters only to the table, since JSON and CSV carry every figure whatever was asked for
// on screen. A value that matches no case also ends in the table.
std::string format_report(const measurement& result, output_format format, const table_view& view) {
    switch (format) {
    case output_format::json:
        return format_json(result);
    case output_format::csv:
        return format_csv(result);
    case output_format::table:
        break;
    }
    return format_table(result, view);
}

} // namespace probe
