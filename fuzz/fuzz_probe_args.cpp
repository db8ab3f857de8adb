// The prober's command line and target files: any input gives either options
// the tool can measure, or one short clear error with exit status 2.
#include "cli/command_line.h"
#include "fuzz_input.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void check_options(const probe::options& opts) {
    FUZZ_CHECK(opts.rounds >= probe::min_rounds && opts.rounds <= probe::max_rounds);
    if (opts.serve) {
        // Each request brings its targets; the address to listen on reads
        // back as itself.
        FUZZ_CHECK(opts.targets.empty());
        std::string host;
        uint16_t port = 1;
        std::string error;
        FUZZ_CHECK(probe::parse_listen_address(
            opts.serve_host + ":" + std::to_string(opts.serve_port), &host, &port, &error));
        FUZZ_CHECK(host == opts.serve_host && port == opts.serve_port);
        return;
    }
    FUZZ_CHECK(!opts.targets.empty());
    for (size_t i = 0; i < opts.targets.size(); ++i) {
        const probe::listed_target& target = opts.targets[i];
        FUZZ_CHECK(target.id == i + 1);
        FUZZ_CHECK(!target.host.empty() && target.host.size() <= probe::max_host_name_length);
        FUZZ_CHECK(target.host.find('\0') == std::string::npos);
        // A host with a colon is an IPv6 address, kept without brackets.
        FUZZ_CHECK(target.host.find(':') == std::string::npos ||
                   probe::is_ipv6_literal(target.host));
        FUZZ_CHECK(target.port >= 1);
    }
    FUZZ_CHECK(opts.targets.size() <= probe::max_targets);
}

void check_targets(const std::vector<probe::listed_target>& targets) {
    for (const probe::listed_target& target : targets) {
        FUZZ_CHECK(!target.host.empty() && target.host.size() <= probe::max_host_name_length);
        FUZZ_CHECK(target.host.find('\0') == std::string::npos);
        FUZZ_CHECK(target.port >= 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    // As a target file.
    std::vector<probe::listed_target> from_file;
    std::string error;
    if (probe::parse_target_lines(text, "fuzz", &from_file, &error)) {
        check_targets(from_file);
    } else {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        FUZZ_CHECK(error.size() <= probe::max_message_length);
    }

    // Read line by line from a file, the same text gives the same targets or
    // the same message.
    if (std::FILE* file = std::tmpfile()) {
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        std::rewind(file);
        std::vector<probe::listed_target> streamed;
        std::string stream_error;
        bool ok = probe::read_target_lines(file, "fuzz", &streamed, &stream_error);
        std::fclose(file);
        if (written) {
            FUZZ_CHECK(ok == error.empty());
            FUZZ_CHECK(stream_error == error);
            FUZZ_CHECK(streamed.size() == from_file.size());
            for (size_t i = 0; i < streamed.size(); ++i) {
                FUZZ_CHECK(streamed[i].host == from_file[i].host);
                FUZZ_CHECK(streamed[i].port == from_file[i].port);
            }
        }
    }

    // As a command line: one argument a line. Inputs that name a file are
    // left out, so the fuzzer never reads the machine's files.
    if (text.find("file") != std::string::npos || text.find("@") != std::string::npos) {
        return 0;
    }
    std::vector<std::string> words = {"sorvane-probe"};
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        words.push_back(text.substr(start, end - start));
    }
    words.push_back(text.substr(start));
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    probe::parse_outcome outcome =
        probe::parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (outcome.run) {
        check_options(outcome.opts);
    } else if (outcome.exit_code != 0) {
        FUZZ_CHECK(outcome.exit_code == 2);
        FUZZ_CHECK(!outcome.error.empty() && outcome.error.find('\n') == std::string::npos);
        FUZZ_CHECK(outcome.error.size() <= probe::max_message_length);
    }
    return 0;
}
