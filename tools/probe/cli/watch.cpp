/*
 * Repeats one measurement on a schedule and prints each result as a JSON line, CSV rows or a
 * table. The first measurement is made before the loop because it also opens the output files and
 * can end the program on bad input; the loop then reports it as sequence 1 and measures afresh
 * from sequence 2 on. Each pass records the means, formats and prints the entry, writes the side
 * files, and then waits for the next start. A stop request is looked at only after the current
 * result has been written out.
 */
#include "cli/watch.h"

#include "cli/verdict.h"

#include "domain/address_block.h"
#include "domain/exit_status.h"
#include "output/format.h"
#include "output/side_files.h"
#include "platform/console.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace probe {

namespace {

// Parses the output of format_json back into fields so that they can be merged into one flat
// object. The ordered json type keeps insertion order, which puts timestamp, sequence and
// duration_s first.
std::string json_line(const measurement& result, const std::string& timestamp, int sequence) {
    using json = nlohmann::ordered_json;
    json fields = json::parse(format_json(result));
    json line = {
        {"timestamp", timestamp}, {"sequence", sequence}, {"duration_s", result.duration_s}};
    // Assigning by key means that a field already in the line, such as duration_s, takes the value
    // from format_json and keeps its early position instead of appearing twice.
    for (auto& field : fields.items()) {
        line[field.key()] = field.value();
    }
    // An indent of -1 keeps the object on one line, as JSON Lines needs. The replace handler
    // substitutes invalid UTF-8, where the default handler would throw and end the watch.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Takes the first line of format_csv as the header and drops it unless asked for, so that the
// entries of a whole watch join into one CSV with a single header. Blank lines are skipped, since
// a timestamp alone would make a malformed row.
std::string csv_rows(const measurement& result, const std::string& timestamp, bool header) {
    std::istringstream lines(format_csv(result));
    std::string out;
    std::string line;
    for (bool first = true; std::getline(lines, line); first = false) {
        if (first) {
            if (header) {
                out += "timestamp," + line + "\n";
            }
        } else if (!line.empty()) {
            out.append(timestamp).append(",").append(line).append("\n");
        }
    }
    return out;
}

} // namespace

void remember_means(const measurement& result, size_t kept,
                    std::map<uint32_t, std::vector<optional_ms>>* recent) {
    for (const measured_target& target : result.targets) {
        // The lookup creates an empty history for a row seen for the first time.
        std::vector<optional_ms>& means = (*recent)[row_key(target.report)];
        optional_ms mean;
        // A target without figures still gets an entry, marked absent, so that the history keeps
        // one position per measurement and gaps stay visible.
        mean.present = target.has_figures();
        mean.ms = mean.present ? target.report.mean_ms : 0;
        means.push_back(mean);
        if (means.size() > kept) {
            // Drops from the front, where the oldest means are: with kept at 3 and four entries,
            // the first goes and the last three stay.
            means.erase(means.begin(), means.end() - static_cast<long>(kept));
        }
    }
}

std::string watch_entry(const measurement& result, output_format format,
                        const std::string& timestamp, int sequence, bool redraw,
                        const table_view& view) {
    switch (format) {
    case output_format::json:
        return json_line(result, timestamp, sequence);
    case output_format::csv:
        // Sequence numbers start at 1, so only the first entry carries the header.
        return csv_rows(result, timestamp, sequence == 1);
    case output_format::table:
        break;
    }
    // Home and clear, then the table, so that a terminal shows the latest
    // ranking in place; a pipe gets the tables one after another.
    std::string out = redraw ? "\x1b[H\x1b[2J" : (sequence > 1 ? "\n" : "");
    out += timestamp + "  measurement " + std::to_string(sequence) + " (Ctrl-C stops)\n";
    return out + format_table(result, view);
}

std::string utc_timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // to_time_t has whole seconds only, so the milliseconds come from the same clock reading; a
    // second call to now() could fall in the next second and give a mismatched pair.
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::chrono::steady_clock::time_point
next_watch_start(std::chrono::steady_clock::time_point last_start,
                 std::chrono::steady_clock::duration interval,
                 std::chrono::steady_clock::time_point now) {
    // With a start at 0 s and an interval of 10 s, a measurement ending at 4 s gives 10 s. One
    // ending at 13 s gives 13 s, and the start after that is due at 23 s, not 20 s.
    auto due = last_start + interval;
    return due < now ? now : due;
}

// Returns EXIT_BAD_INPUT or EXIT_RUN_FAILED when the first measurement is refused, and
// EXIT_RUN_FAILED when a side file cannot be written later. Other failed measurements do not end
// the watch: they are reported as an entry and the next one is tried.
int watch(const options& opts) {
    output_files files;
    std::string error;
    bool opened = false;
    catch_stop_signals();
    // The first measurement refuses a target that is not one host before
    // anything is sent, and the files are made once it is planned.
    auto started = std::chrono::steady_clock::now();
    std::string timestamp = utc_timestamp();
    measurement result = measure(
        opts.targets, opts.rounds,
        [&](double) {
            opened = files.open(opts, &error);
            return opened;
        },
        true, opts.timestamps, opts.family);
    if (!result.refused.empty()) {
        std::fprintf(stderr, "sorvane-probe: %s\n", result.refused.c_str());
        return EXIT_BAD_INPUT;
    }
    // Both conditions are needed: opened is also false when the callback was never called, and
    // then error is empty and the result itself tells what happened.
    if (!opened && !error.empty()) {
        std::fprintf(stderr, "sorvane-probe: %s\n", error.c_str());
        return EXIT_BAD_INPUT;
    }
    if (result.status == PROBE_ERR_ARGUMENT) { // refused by the library: it never will measure
        std::fprintf(stderr, "sorvane-probe: %s\n", judge(result).message.c_str());
        return EXIT_RUN_FAILED;
    }
    if (opts.format == output_format::table) {
        use_utf8_output(); // the strip of recent means
    }
    std::map<uint32_t, std::vector<optional_ms>> recent;
    table_view view;
    view.all_figures = opts.all_figures;
    view.distribution = opts.strips;
    // The view holds a pointer to the map, so means added later in the loop show up without
    // touching the view again. The map has to outlive the view's last use.
    view.recent_means = &recent;
    view.columns = opts.wide ? 0 : table_columns();
    bool redraw = opts.format == output_format::table && stdout_is_terminal();
    if (redraw) {
        enable_terminal_redraw();
    }
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(opts.watch_seconds));
    for (int sequence = 1;; ++sequence) {
        // The schedule runs from when each measurement did start: one that
        // starts late (the process was stopped while it waited) moves the
        // next start with it instead of leaving a missed one to make up.
        if (sequence > 1) {
            started = std::chrono::steady_clock::now();
            timestamp = utc_timestamp();
            result =
                measure(opts.targets, opts.rounds, nullptr, false, opts.timestamps, opts.family);
        }
        // Comes before the formatting so that the strip in this entry already includes this
        // measurement.
        remember_means(result, recent_means_kept, &recent);
        std::string text = watch_entry(result, opts.format, timestamp, sequence, redraw, view);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Flushed on each pass, because a pipe is usually block-buffered and its reader would
        // otherwise get entries long after they were made.
        std::fflush(stdout);
        if (!files.write(result, sequence, &error)) {
            std::fprintf(stderr, "sorvane-probe: %s\n", error.c_str());
            return EXIT_RUN_FAILED;
        }
        if (stop_requested()) {
            break;
        }
        auto now = std::chrono::steady_clock::now();
        auto next_start = next_watch_start(started, interval, now);
        // An overdue start gives a wait of zero seconds. The call is made even then, so its result
        // can still end the loop.
        if (!wait_unless_stopped(std::chrono::duration<double>(next_start - now).count())) {
            break;
        }
    }
    return 0;
}

} // namespace probe
