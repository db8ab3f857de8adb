#include "cli/command_line.h"

#include "exporter/rtt_buckets.h"

#include "domain/exit_status.h"
#include "domain/ipv6_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace probe {

namespace {

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// One line of a target file: appended to *out unless blank or a comment.
bool take_line(std::string line, const std::string& origin, size_t number,
               std::vector<listed_target>* out, std::string* error) {
    std::string where = origin + ":" + std::to_string(number) + ": ";
    if (line.size() > max_line_bytes) {
        *error = where + "line is longer than " + std::to_string(max_line_bytes) + " bytes";
        return false;
    }
    // A file saved as "UTF-8 with BOM" (Windows editors) starts with one.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        line.erase(0, 3);
    }
    size_t comment = line.find('#');
    if (comment != std::string::npos) {
        line.erase(comment);
    }
    std::string entry = trimmed(line);
    if (entry.empty()) {
        return true;
    }
    if (entry.find_first_of(" \t\f\v") != std::string::npos) {
        *error = where + "one target a line, found " + in_quotes(entry);
        return false;
    }
    if (out->size() >= max_targets) {
        *error = where + "more than " + std::to_string(max_targets) + " targets";
        return false;
    }
    listed_target target;
    std::string reason;
    if (!parse_target(entry, &target, &reason)) {
        *error = where + reason;
        return false;
    }
    out->push_back(target);
    return true;
}

std::string too_large(const std::string& origin) {
    return origin + " is larger than " + std::to_string(max_file_bytes / (size_t{1024} * 1024)) +
           " MiB; split it";
}

// "-" is standard input. stdio rather than a stream: a read error (a
// directory, say) sets ferror where a stream reads as an empty file.
bool read_target_file(const std::string& path, std::vector<listed_target>* out,
                      std::string* error) {
    bool from_stdin = path == "-";
    std::string origin = from_stdin ? "standard input" : path;
    errno = 0;
    std::FILE* file = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read target file " + in_quotes(path) + ": " + std::strerror(errno);
        return false;
    }
    bool ok = read_target_lines(file, origin, out, error);
    if (!from_stdin) {
        std::fclose(file);
    }
    return ok;
}

// CLI11's messages can span lines; ours are one line.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return trimmed(text);
}

// Four dotted decimals of 0 to 255, nothing else.
bool dotted_ipv4(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            break;
        }
        at = dot + 1;
    }
    return parts == 4;
}

bool parse_watch_seconds(const std::string& text, double* seconds) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(value >= min_watch_seconds && value <= max_watch_seconds)) {
        return false;
    }
    *seconds = value;
    return true;
}

// One line, cut short: a message may quote arguments or paths of any length.
parse_outcome failure(std::string message) {
    parse_outcome outcome;
    outcome.exit_code = EXIT_BAD_INPUT;
    outcome.error = one_line(std::move(message));
    if (outcome.error.size() > max_message_length) {
        outcome.error.resize(max_message_length - 3);
        outcome.error += "...";
    }
    return outcome;
}

} // namespace

bool parse_listen_address(const std::string& text, std::string* host, uint16_t* port,
                          std::string* error) {
    size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? default_serve_host : text.substr(0, colon);
    std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
    if (!dotted_ipv4(address)) {
        *error = "--serve " + in_quotes(text) + ": the address must be a dotted IPv4 address";
        return false;
    }
    if (port_text == "0") {
        *port = 0; // any free port, shown once listening
    } else if (!parse_port(port_text, port)) {
        *error = "--serve " + in_quotes(text) + ": port must be a number from 0 to 65535";
        return false;
    }
    *host = address;
    return true;
}

namespace {

// Splits bytes, as they come, into lines for take_line, within the limits;
// the same bytes give the same targets or message however they are cut.
struct line_splitter {
    const std::string& origin;
    std::vector<listed_target>* out;
    std::string* error;
    std::string line;
    size_t number = 1;
    size_t total = 0;

    bool feed(const char* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (++total > max_file_bytes) {
                *error = too_large(origin);
                return false;
            }
            if (bytes[i] == '\n') {
                if (!take_line(line, origin, number++, out, error)) {
                    return false;
                }
                line.clear();
            } else if (line.size() <= max_line_bytes) {
                line.push_back(bytes[i]);
            } else {
                return take_line(line, origin, number, out, error); // refuses it
            }
        }
        return true;
    }
    bool finish() {
        return take_line(line, origin, number, out, error);
    }
};

} // namespace

bool parse_target_lines(const std::string& text, const std::string& origin,
                        std::vector<listed_target>* out, std::string* error) {
    line_splitter lines{origin, out, error, std::string(), 1, 0};
    return lines.feed(text.data(), text.size()) && lines.finish();
}

bool read_target_lines(std::FILE* file, const std::string& origin, std::vector<listed_target>* out,
                       std::string* error) {
    errno = 0;
    line_splitter lines{origin, out, error, std::string(), 1, 0};
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        if (!lines.feed(buffer, count)) {
            return false;
        }
    }
    if (std::ferror(file)) {
        int failure = errno != 0 ? errno : EIO;
        *error = "cannot read " + origin + ": " + std::strerror(failure);
        return false;
    }
    return lines.finish();
}

std::string wrap_help(const std::string& text, int columns) {
    const size_t width = columns > 0 ? static_cast<size_t>(columns) : 0;
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // An option line: blanks, the option, two blanks or more, then its
        // description; its continuation starts under the description.
        size_t lead = line.find_first_not_of(' ');
        size_t gap = lead == std::string::npos ? std::string::npos : line.find("  ", lead);
        size_t text_start =
            gap == std::string::npos ? std::string::npos : line.find_first_not_of(' ', gap);
        size_t indent = lead != std::string::npos ? lead : 0;
        if (text_start != std::string::npos && text_start + 20 <= width) {
            indent = text_start; // room enough beside the option
        }
        bool broken = false;
        while (width > 0 && line.size() > width) {
            size_t cut = line.rfind(' ', width);
            if (cut == std::string::npos || cut <= indent) {
                cut = line.find(' ', width); // a word longer than the room
                if (cut == std::string::npos) {
                    break;
                }
            }
            out += line.substr(0, line.find_last_not_of(' ', cut) + 1) + "\n";
            broken = true;
            size_t rest = line.find_first_not_of(' ', cut);
            line = rest == std::string::npos ? std::string()
                                             : std::string(indent, ' ') + line.substr(rest);
        }
        if (!broken || !line.empty()) {
            out += line + "\n";
        }
    }
    return out;
}

namespace {

// The command line's values as CLI11 hands them over, still text, and the
// options whose presence matters beyond their value.
struct command_line_text {
    std::vector<std::string> positional;
    std::vector<std::string> files;
    std::string rounds = std::to_string(default_rounds);
    std::string format = "table";
    std::string timestamps = timestamp_source_name(options().timestamps);
    bool ipv4_only = false, ipv6_only = false;
    std::string family;
    bool no_progress = false;
    std::string serve;
    std::string watch;
    std::vector<std::string> allow;
    std::string max_run;
    std::string rtt_buckets;
    std::string run_workers;
    bool all_figures = false, strips = false, wide = false;
    std::string samples_path, plot_path;
    CLI::Option* targets_option = nullptr;
    CLI::Option* family_option = nullptr;
    CLI::Option* file_option = nullptr;
    CLI::Option* serve_option = nullptr;
    CLI::Option* watch_option = nullptr;
    CLI::Option* allow_option = nullptr;
    CLI::Option* max_run_option = nullptr;
    CLI::Option* rtt_buckets_option = nullptr;
    CLI::Option* run_workers_option = nullptr;
    CLI::Option* samples_option = nullptr;
    CLI::Option* plot_option = nullptr;
};

void describe_program(CLI::App* app) {
    app->set_version_flag("--version", std::string("sorvane-probe ") + SORVANE_PROBE_VERSION);
    app->footer(
        "A run takes about 1.51 s + ceil(N/2) x (10 x rounds + 5) ms for N targets. Targets that "
        "share an address but differ in port are measured in successive runs, as many as the "
        "most ports given for one address; the whole measurement takes the sum of its runs. A "
        "target repeating an earlier address and port is shown as its duplicate, not probed.\n"
        "On a terminal narrower than the table, the table takes a compact form (--wide keeps "
        "every column); a pipe or a file gets the full table.\n"
        "Exit status: 0 a target answered, 1 no target answered, 2 bad input, "
        "3 no usable target, 4 a run failed.");
}

void add_measurement_options(CLI::App* app, command_line_text* text) {
    text->targets_option = app->add_option("targets", text->positional,
                                           "HOST[:PORT] or [IPV6]:PORT, port " +
                                               std::to_string(default_port) + " when none is given")
                               ->type_name("HOST[:PORT]");
    text->file_option =
        app->add_option("--file", text->files,
                        "Targets from FILE (- for standard input), one a line; # starts a comment")
            ->type_name("FILE")
            ->allow_extra_args(false);
    app->add_option("--rounds", text->rounds,
                    "Rounds of 5 probes per target, " + std::to_string(min_rounds) + " to " +
                        std::to_string(max_rounds))
        ->type_name("N")
        ->capture_default_str();
    app->add_option("--timestamps", text->timestamps,
                    "Round trips from the library's clock (user) or from the system's receive "
                    "stamps where it gives them (kernel; Linux only, else user)")
        ->capture_default_str()
        ->check(CLI::IsMember({"user", "kernel"}));
    CLI::Option* ipv4 = app->add_flag("-4", text->ipv4_only, "A name's IPv4 address only");
    CLI::Option* ipv6 = app->add_flag("-6", text->ipv6_only, "A name's IPv6 address only");
    text->family_option =
        app->add_option("--family", text->family,
                        "4, 6 or both (each family a name has, a target of its own); by "
                        "default a name's IPv4 address, else its IPv6 one")
            ->type_name("F")
            ->check(CLI::IsMember({"4", "6", "both"}));
    ipv4->excludes(ipv6)->excludes(text->family_option);
    ipv6->excludes(text->family_option);
    app->add_option("--format", text->format, "Output: table, json or csv")
        ->capture_default_str()
        ->check(CLI::IsMember({"table", "json", "csv"}));
    app->add_flag("--no-progress", text->no_progress, "No progress bar on stderr");
}

void add_serve_options(CLI::App* app, command_line_text* text) {
    text->serve_option =
        app->add_option("--serve", text->serve,
                        "Prometheus exporter: answer GET /probe?target=HOST:PORT over HTTP on "
                        "ADDR:PORT (" +
                            std::string(default_serve_host) + " when only a port is given)")
            ->type_name("ADDR:PORT");
    text->watch_option =
        app->add_option("--watch", text->watch,
                        "A measurement every SECONDS, start to start, until Ctrl-C or SIGTERM; "
                        "JSON Lines with --format json")
            ->type_name("SECONDS")
            ->excludes(text->serve_option);
    text->allow_option =
        app->add_option("--allow-target", text->allow,
                        "With --serve: measure only addresses in CIDR (repeatable, such as "
                        "10.0.0.0/8 or 2001:db8::/32); others get 403")
            ->type_name("CIDR")
            ->allow_extra_args(false);
    text->max_run_option =
        app->add_option("--max-run-seconds", text->max_run,
                        "With --serve: refuse a request whose measurement would take longer "
                        "(default " +
                            number_text(options().max_run_seconds) + ")")
            ->type_name("SECONDS");
    text->rtt_buckets_option =
        app->add_option("--rtt-buckets", text->rtt_buckets,
                        "With --serve: the upper bounds of the sorvane_rtt_seconds buckets, in "
                        "seconds, rising (default " +
                            default_rtt_buckets_text() + ")")
            ->type_name("LIST");
    text->run_workers_option =
        app->add_option("--run-workers", text->run_workers,
                        "With --serve: worker processes that make runs at the same time, 0 to " +
                            std::to_string(max_run_workers) +
                            "; 0 makes them one at a time in the exporter (default " +
                            std::to_string(options().run_workers) + ")")
            ->type_name("N");
}

void add_output_options(CLI::App* app, command_line_text* text) {
    app->add_flag("--all-figures", text->all_figures,
                  "Table: every derived figure (min, median, p90, p99, max, jitter, IPDV, unique "
                  "replies, duplicates, reordered), not only p90 and jitter");
    app->add_flag("--strips", text->strips,
                  "Table: each target's round trips as a strip of block characters on one axis");
    app->add_flag("--wide", text->wide,
                  "Table: every column on a terminal narrower than the table too (a compact form "
                  "by default)");
    text->samples_option =
        app->add_option("--samples", text->samples_path,
                        "Every probe's outcome to FILE as JSON Lines (appended to with --watch)")
            ->type_name("FILE")
            ->excludes(text->serve_option);
    text->plot_option =
        app->add_option("--plot", text->plot_path,
                        "The ranking drawn to FILE as SVG: every round trip, median and p90 "
                        "(rewritten after each measurement with --watch)")
            ->type_name("FILE.svg")
            ->excludes(text->serve_option);
}

// The options that take a value, as the parser declares them ("--rounds",
// and "-x" for a short name): a flag takes none.
std::set<std::string> options_taking_values(const CLI::App& app) {
    std::set<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        if (!option->nonpositional() || option->get_items_expected_max() <= 0) {
            continue;
        }
        for (const std::string& name : option->get_lnames()) {
            names.insert("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.insert("-" + name);
        }
    }
    return names;
}

// CLI11 reads a positional "[a,b]" as the list a, b and "[a]" as a, so a
// bracketed argument would be measured in part or changed. Such text is
// never a target (brackets are refused in hosts), so it is refused as given.
bool refuse_bracketed_arguments(const CLI::App& app, int argc, const char* const* argv,
                                std::string* error) {
    const std::set<std::string> taking_values = options_taking_values(app);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (taking_values.count(arg) > 0) {
            ++i;
        } else if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') {
            listed_target ignored;
            if (!parse_target(arg, &ignored, error)) {
                return false;
            }
        }
    }
    return true;
}

// Parses with CLI11; false with *answer set when the command line is
// answered as it stands (help, version, a parse error).
bool parse_with_app(CLI::App* app, int argc, const char* const* argv, int help_columns,
                    parse_outcome* answer) {
    try {
        app->parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp&) {
        answer->output = wrap_help(app->help(), help_columns);
    } catch (const CLI::CallForAllHelp&) {
        answer->output = wrap_help(app->help("", CLI::AppFormatMode::All), help_columns);
    } catch (const CLI::CallForVersion& version) {
        answer->output = std::string(version.what()) + "\n";
    } catch (const CLI::ParseError& e) {
        *answer = failure(e.what());
    }
    return false;
}

bool read_output_options(const command_line_text& text, options* opts, std::string* error) {
    opts->progress = !text.no_progress;
    opts->all_figures = text.all_figures;
    opts->strips = text.strips;
    opts->wide = text.wide;
    opts->samples_path = text.samples_path;
    opts->plot_path = text.plot_path;
    if ((text.samples_option->count() > 0 && text.samples_path.empty()) ||
        (text.plot_option->count() > 0 && text.plot_path.empty())) {
        *error = "--samples and --plot need a file name";
        return false;
    }
    if (!text.samples_path.empty() && text.samples_path == text.plot_path) {
        *error = "--samples and --plot name the same file";
        return false;
    }
    opts->format = text.format == "json"  ? output_format::json
                   : text.format == "csv" ? output_format::csv
                                          : output_format::table;
    return true;
}

bool read_max_run_seconds(const std::string& text, double* seconds, std::string* error) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    if (!plain || *end != '\0' || !(value >= min_max_run_seconds && value <= max_max_run_seconds)) {
        *error = "--max-run-seconds must be a number of seconds from " +
                 number_text(min_max_run_seconds) + " to " + number_text(max_max_run_seconds) +
                 ", not " + in_quotes(text);
        return false;
    }
    *seconds = value;
    return true;
}

bool read_serve_options(const command_line_text& text, options* opts, std::string* error) {
    if (text.serve_option->count() > 0) {
        if (!parse_listen_address(text.serve, &opts->serve_host, &opts->serve_port, error)) {
            return false;
        }
        opts->serve = true;
    }
    if ((text.allow_option->count() > 0 || text.max_run_option->count() > 0) && !opts->serve) {
        *error =
            std::string(text.allow_option->count() > 0 ? "--allow-target" : "--max-run-seconds") +
            " applies to --serve only";
        return false;
    }
    if (text.rtt_buckets_option->count() > 0) {
        if (!opts->serve) {
            *error = "--rtt-buckets applies to --serve only";
            return false;
        }
        if (!parse_rtt_buckets(text.rtt_buckets, &opts->rtt_buckets, error)) {
            return false;
        }
    }
    if (text.run_workers_option->count() > 0) {
        const std::string& given = text.run_workers;
        if (!opts->serve) {
            *error = "--run-workers applies to --serve only";
            return false;
        }
        if (given.empty() || given.size() > 2 ||
            given.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(given) > max_run_workers) {
            *error = "--run-workers must be a number from 0 to " + std::to_string(max_run_workers) +
                     ", not " + in_quotes(given);
            return false;
        }
        opts->run_workers = std::stoi(given);
    }
    for (const std::string& allowed : text.allow) {
        address_block block;
        if (!parse_address_block(allowed, &block, error)) {
            return false;
        }
        opts->allowed_targets.push_back(block);
    }
    return text.max_run_option->count() == 0 ||
           read_max_run_seconds(text.max_run, &opts->max_run_seconds, error);
}

// Targets in the order given, arguments and files interleaved as they
// stood on the command line.
bool read_targets(const CLI::App& app, const command_line_text& text, options* opts,
                  std::string* error) {
    size_t next_positional = 0;
    size_t next_file = 0;
    for (const CLI::Option* option : app.parse_order()) {
        if (option == text.targets_option && next_positional < text.positional.size()) {
            listed_target target;
            if (!parse_target(text.positional[next_positional++], &target, error)) {
                return false;
            }
            if (opts->targets.size() >= max_targets) {
                *error = "more than " + std::to_string(max_targets) + " targets";
                return false;
            }
            opts->targets.push_back(target);
        } else if (option == text.file_option && next_file < text.files.size()) {
            if (!read_target_file(text.files[next_file++], &opts->targets, error)) {
                return false;
            }
        }
    }
    return true;
}

// The targets' presence as the mode asks for it, and their ids.
bool check_targets(options* opts, std::string* error) {
    if (opts->serve) {
        if (!opts->targets.empty()) {
            *error = "--serve takes its targets from each request, not the command line";
            return false;
        }
        return true;
    }
    if (opts->targets.empty()) {
        *error = "no targets: give HOST[:PORT] arguments or --file FILE (see --help)";
        return false;
    }
    for (size_t i = 0; i < opts->targets.size(); ++i) {
        opts->targets[i].id = static_cast<uint32_t>(i + 1);
    }
    return true;
}

} // namespace

parse_outcome parse_command_line(int argc, const char* const* argv, int help_columns) {
    CLI::App app{"Measures the UDP path to echo endpoints and ranks them, best first.",
                 "sorvane-probe"};
    describe_program(&app);
    command_line_text text;
    add_measurement_options(&app, &text);
    add_serve_options(&app, &text);
    add_output_options(&app, &text);

    std::string error;
    if (!refuse_bracketed_arguments(app, argc, argv, &error)) {
        return failure(error);
    }
    parse_outcome outcome;
    if (!parse_with_app(&app, argc, argv, help_columns, &outcome)) {
        return outcome;
    }
    options& opts = outcome.opts;
    if (!parse_rounds(text.rounds, &opts.rounds)) {
        return failure("--rounds must be a whole number from " + std::to_string(min_rounds) +
                       " to " + std::to_string(max_rounds) + ", not " + in_quotes(text.rounds));
    }
    opts.timestamps =
        text.timestamps == "kernel" ? timestamp_source::kernel : timestamp_source::user;
    if (text.ipv4_only) {
        opts.family = family_choice::ipv4;
    } else if (text.ipv6_only) {
        opts.family = family_choice::ipv6;
    } else if (text.family_option->count() > 0) {
        parse_family(text.family, &opts.family);
    }
    if (!read_output_options(text, &opts, &error) || !read_serve_options(text, &opts, &error)) {
        return failure(error);
    }
    if (opts.serve && opts.family != family_choice::by_default) {
        return failure("-4, -6 and --family apply to the targets of the command line; a /probe "
                       "request names its own with family=");
    }
    if (text.watch_option->count() > 0 && !parse_watch_seconds(text.watch, &opts.watch_seconds)) {
        return failure("--watch must be a number of seconds from " +
                       number_text(min_watch_seconds) + " to " + number_text(max_watch_seconds) +
                       ", not " + in_quotes(text.watch));
    }
    if (!read_targets(app, text, &opts, &error) || !check_targets(&opts, &error)) {
        return failure(error);
    }
    outcome.run = true;
    return outcome;
}

} // namespace probe
