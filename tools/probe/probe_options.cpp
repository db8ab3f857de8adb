#include "probe_options.h"

#include "probe_exit.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace probe {

namespace {

// Quoted for a message; bytes that are not printable ASCII are shown as
// \xNN, so that a message stays one readable line.
std::string in_quotes(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Leaves *port untouched on failure. Zero is refused here, so a caller that allows port 0 has to
// handle it first.
bool parse_port(const std::string& text, uint16_t* port) {
    // At most five digits keeps the sum at 99999 or below, so it cannot overflow before the range
    // test; "65536" passes the loop and is refused after it.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

bool parse_rounds(const std::string& text, int* rounds) {
    // Four digits are enough for max_rounds, and the cap keeps std::stoi from throwing on a long
    // number. Leading zeros count towards it: "0010" gives 10, "00010" is refused.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::stoi(text);
    if (value < min_rounds || value > max_rounds) {
        return false;
    }
    *rounds = value;
    return true;
}

// Host texts are names or dotted IPv4 addresses: printable ASCII without
// blanks. Anything else cannot be a host and would garble the output.
bool host_characters_valid(const std::string& host) {
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',' || c == '"' || c == '#') {
            return false;
        }
    }
    return true;
}

std::string trimmed(const std::string& text) {
    // The '\r' matters for files with CRLF line ends: they are opened in binary mode and split at
    // '\n' alone, so each line still carries it.
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// stdio rather than a stream: a read error (a directory, say) sets ferror
// where a stream reads as an empty file.
bool read_file(const std::string& path, std::string* text, std::string* error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read target file " + in_quotes(path) + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text->append(buffer, count);
    }
    int failure = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    if (failure != 0) {
        *error = "cannot read target file " + in_quotes(path) + ": " + std::strerror(failure);
        return false;
    }
    return true;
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

parse_outcome failure(std::string message) {
    parse_outcome outcome;
    outcome.exit_code = EXIT_BAD_INPUT;
    outcome.error = one_line(std::move(message));
    return outcome;
}

} // namespace

bool parse_target(const std::string& text, target_spec* out, std::string* error) {
    std::string host = text;
    uint16_t port = default_port;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string port_text = text.substr(colon + 1);
        if (port_text.find(':') != std::string::npos) {
            *error = "target " + in_quotes(text) + " has more than one ':'";
            return false;
        }
        if (!parse_port(port_text, &port)) {
            *error = "target " + in_quotes(text) + ": port must be a number from 1 to 65535";
            return false;
        }
    }
    if (host.empty()) {
        *error = "target " + in_quotes(text) + " has no host";
        return false;
    }
    if (!host_characters_valid(host)) {
        *error = "target " + in_quotes(text) +
                 ": a host is a name or dotted IPv4 address of printable characters";
        return false;
    }
    if (host.size() > max_host_length) {
        *error = "host " + in_quotes(host) + " is " + std::to_string(host.size()) +
                 " characters long; a target's host holds at most " +
                 std::to_string(max_host_length);
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

bool parse_target_lines(const std::string& text, const std::string& origin,
                        std::vector<target_spec>* out, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number) {
        size_t comment = line.find('#');
        if (comment != std::string::npos) {
            line.erase(comment);
        }
        std::string entry = trimmed(line);
        if (entry.empty()) {
            continue;
        }
        std::string where = origin + ":" + std::to_string(number) + ": ";
        if (entry.find_first_of(" \t\f\v") != std::string::npos) {
            *error = where + "one target a line, found " + in_quotes(entry);
            return false;
        }
        target_spec target;
        std::string reason;
        if (!parse_target(entry, &target, &reason)) {
            *error = where + reason;
            return false;
        }
        out->push_back(target);
    }
    return true;
}

parse_outcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Measures the UDP path to echo endpoints and ranks them, best first.",
                 "sorvane-probe"};
    app.set_version_flag("--version", std::string("sorvane-probe ") + SORVANE_PROBE_VERSION);
    app.footer("Exit status: 0 a target answered, 1 no target answered, 2 bad input, "
               "3 no usable target, 4 the run failed.");

    std::vector<std::string> positional;
    std::vector<std::string> files;
    std::string rounds_text = std::to_string(default_rounds);
    std::string format = "table";
    bool no_progress = false;

    CLI::Option* targets_option =
        app.add_option("targets", positional, "HOST[:PORT], port 7 when none is given")
            ->type_name("HOST[:PORT]");
    CLI::Option* file_option =
        app.add_option("--file", files, "Targets from FILE, one a line; # starts a comment")
            ->type_name("FILE")
            ->allow_extra_args(false);
    app.add_option("--rounds", rounds_text, "Rounds of 5 probes per target, 1 to 1000")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--format", format, "Output: table, json or csv")
        ->capture_default_str()
        ->check(CLI::IsMember({"table", "json", "csv"}));
    app.add_flag("--no-progress", no_progress, "No progress bar on stderr");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        parse_outcome outcome;
        outcome.output = app.help();
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        parse_outcome outcome;
        outcome.output = app.help("", CLI::AppFormatMode::All);
        return outcome;
    } catch (const CLI::CallForVersion& version) {
        parse_outcome outcome;
        outcome.output = std::string(version.what()) + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        return failure(e.what());
    }

    parse_outcome outcome;
    options& opts = outcome.opts;
    if (!parse_rounds(rounds_text, &opts.rounds)) {
        return failure("--rounds must be a whole number from " + std::to_string(min_rounds) +
                       " to " + std::to_string(max_rounds) + ", not " + in_quotes(rounds_text));
    }
    opts.progress = !no_progress;
    opts.format = format == "json"  ? output_format::json
                  : format == "csv" ? output_format::csv
                                    : output_format::table;

    // Targets in the order given, arguments and files interleaved as they
    // stood on the command line.
    size_t next_positional = 0;
    size_t next_file = 0;
    for (const CLI::Option* option : app.parse_order()) {
        std::string error;
        if (option == targets_option && next_positional < positional.size()) {
            target_spec target;
            if (!parse_target(positional[next_positional++], &target, &error)) {
                return failure(error);
            }
            opts.targets.push_back(target);
        } else if (option == file_option && next_file < files.size()) {
            const std::string& path = files[next_file++];
            std::string text;
            if (!read_file(path, &text, &error) ||
                !parse_target_lines(text, path, &opts.targets, &error)) {
                return failure(error);
            }
        }
    }
    if (opts.targets.empty()) {
        return failure("no targets: give HOST[:PORT] arguments or --file FILE (see --help)");
    }
    for (size_t i = 0; i < opts.targets.size(); ++i) {
        opts.targets[i].id = static_cast<uint32_t>(i + 1);
    }
    outcome.run = true;
    return outcome;
}

} // namespace probe
