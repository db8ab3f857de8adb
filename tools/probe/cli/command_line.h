// The command line of sorvane-probe and its target files. Plain functions
// from text to options or a message, with no I/O besides reading the files
// named by --file, so that they can be driven by a fuzzer.
#pragma once

#include "domain/address_block.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace probe {

constexpr uint16_t default_port = 7; // the standard echo port
constexpr int default_rounds = 10;
// A round costs 10 ms per pair of targets and rounds x 10 capture slots per
// target: 1000 rounds keep one run of two targets near 10 s and well inside
// the library's 32-bit counts.
constexpr int min_rounds = 1;
constexpr int max_rounds = 1000;
// The longest host name there can be (DNS). Names longer than the library's
// host field (15 characters) are resolved by the tool and handed over as
// dotted text.
constexpr size_t max_host_name_length = 253;
// Input limits, so that any input is refused quickly with a plain message.
constexpr size_t max_targets = 100000;
constexpr size_t max_line_bytes = 4096;                    // a line of a target file
constexpr size_t max_file_bytes = size_t{4} * 1024 * 1024; // a target file, or standard input
// Text quoted in a message is cut to this many characters, and a whole
// message to max_message_length.
constexpr size_t max_quoted_length = 60;
constexpr size_t max_message_length = 240;

enum class output_format { table, json, csv };

// Which addresses of a name are measured (-4, -6, --family). By default a
// name's IPv4 address when it has one, else its IPv6 one; `both` measures
// each family a name has as a target of its own. A literal address is
// measured as what it is, unless the choice excludes its family.
enum class family_choice { by_default, ipv4, ipv6, both };
// "4", "6", "both": the words of --family and of /probe's family=; false
// for anything else.
bool parse_family(const std::string& text, family_choice* family);

// Where round trips are stamped. The library's own clock around send and
// receive is the default: it is there on every platform, while the system's
// receive stamps exist only on Linux (elsewhere a kernel request falls back
// to user), and the send stamp stays the library's either way.
enum class timestamp_source { user, kernel };
// "user", "kernel": as --timestamps, the JSON and the exporter name them.
const char* timestamp_source_name(timestamp_source source);

struct listed_target {
    uint32_t id = 0; // 1, 2, 3 ... in the order given
    std::string host;
    uint16_t port = default_port;
};

struct options {
    std::vector<listed_target> targets;
    int rounds = default_rounds;
    timestamp_source timestamps = timestamp_source::user; // --timestamps
    family_choice family = family_choice::by_default;     // -4, -6, --family
    output_format format = output_format::table;
    bool progress = true;
    // --serve ADDR:PORT: answer measurements over HTTP instead of making one;
    // --rounds is then the default of a request that names none.
    bool serve = false;
    std::string serve_host;
    uint16_t serve_port = 0;
    // --allow-target CIDR (repeatable): /probe measures only addresses inside
    // these blocks; empty allows every address.
    std::vector<address_block> allowed_targets;
    // --max-run-seconds: a /probe request whose measurement would take longer
    // is refused; a shared run never grows past it either.
    double max_run_seconds = 50;
    // --rtt-buckets B1,B2,...: the sorvane_rtt_seconds bounds of /probe, in
    // seconds; empty: the exporter's defaults.
    std::vector<double> rtt_buckets;
    // --run-workers N: worker processes the exporter makes its runs in, so
    // that runs overlap; 0 makes them in the exporter itself, one at a time.
    int run_workers = 4;
    // --watch SECONDS: a measurement every SECONDS, start to start; 0 is once.
    double watch_seconds = 0;
    bool all_figures = false; // --all-figures: every derived figure in the table
    bool strips = false;      // --strips: each target's distribution as a strip
    bool wide = false;        // --wide: the full table on a narrow terminal too
    std::string samples_path; // --samples FILE: every probe's outcome, JSON Lines
    std::string plot_path;    // --plot FILE: the ranking drawn as SVG
};

struct parse_outcome {
    bool run = false;   // true: go on with `opts`
    int exit_code = 0;  // when not run
    std::string output; // for stdout (--help, --version)
    std::string error;  // one line for stderr, without the program name
    options opts;
};

constexpr int default_help_columns = 80; // where the terminal's width is unknown
// Parses the whole command line, argv[0] included, and reads every --file.
// --help is wrapped to `help_columns`.
parse_outcome parse_command_line(int argc, const char* const* argv,
                                 int help_columns = default_help_columns);

// Help text with each line longer than `columns` broken between words; the
// rest of an option's description lines up under its start, the rest of
// other text under the line's first character. A word longer than the room
// stays whole.
std::string wrap_help(const std::string& text, int columns);

// "ADDR:PORT" or "PORT" for --serve: a dotted IPv4 address, 127.0.0.1 when
// only a port is given; port 0 is any free port. On failure returns false and sets *error.
bool parse_listen_address(const std::string& text, std::string* host, uint16_t* port,
                          std::string* error);
constexpr const char* default_serve_host = "127.0.0.1";
// --max-run-seconds accepts 2 s (one run of a few targets) to an hour.
constexpr double min_max_run_seconds = 2;
constexpr double max_max_run_seconds = 3600;
constexpr int max_run_workers = 64;
// --watch accepts 0.1 s to a day.
constexpr double min_watch_seconds = 0.1;
constexpr double max_watch_seconds = 86400;

// Text quoted for a message, cut to max_quoted_length characters; bytes that
// are not printable ASCII are shown as \xNN, so that a message stays one
// short readable line.
std::string in_quotes(const std::string& text);

// A count of rounds, min_rounds to max_rounds, in plain decimal digits.
bool parse_rounds(const std::string& text, int* rounds);

// "HOST[:PORT]", "[IPV6]:PORT", "[IPV6]" or a bare IPv6 address ("::1",
// "fe80::1%eth0") with the default port; the host is kept without the
// brackets. A bare address whose last group could be a port
// ("2001:db8::1:7") is refused as ambiguous. On failure returns false and
// sets *error; the id is not set.
bool parse_target(const std::string& text, listed_target* out, std::string* error);

// The text of a target file: one target a line; blank lines and everything
// from a '#' to the end of its line are ignored. `origin` names the file in
// messages ("FILE:LINE: ..."). Appends to *out; ids are not set. Refuses a
// line over max_line_bytes and a list that would exceed max_targets.
bool parse_target_lines(const std::string& text, const std::string& origin,
                        std::vector<listed_target>* out, std::string* error);

// The same, read line by line from an open file, which is refused once it
// exceeds max_file_bytes: a file without line ends (/dev/zero) stops at the
// first max_line_bytes.
bool read_target_lines(std::FILE* file, const std::string& origin, std::vector<listed_target>* out,
                       std::string* error);

// True for the text of an IPv6 address ("::1", "fe80::1%eth0", "::ffff:1.2.3.4").
bool is_ipv6_literal(const std::string& text);

} // namespace probe
