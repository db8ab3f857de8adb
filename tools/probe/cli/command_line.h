// The command line of sorvane-probe and its target files. Plain functions
// from text to options or a message, with no I/O besides reading the files
// named by --file, so that they can be driven by a fuzzer.
#pragma once

#include "domain/options.h"
#include "domain/target.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace probe {

// Input limits, so that any input is refused quickly with a plain message.
constexpr size_t max_targets = 100000;
constexpr size_t max_line_bytes = 4096;                    // a line of a target file
constexpr size_t max_file_bytes = size_t{4} * 1024 * 1024; // a target file, or standard input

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

} // namespace probe
