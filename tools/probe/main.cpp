// sorvane-probe: probes the targets given on the command line with the
// library, then prints them ranked, best first.
#include "probe_exit.h"
#include "probe_format.h"
#include "probe_options.h"
#include "probe_os.h"
#include "probe_progress.h"
#include "probe_run.h"

#include <sorvane.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

void print_error(const std::string& message) {
    std::fprintf(stderr, "sorvane-probe: %s\n", message.c_str());
}

void release_list(probe_target* head) {
    while (head != nullptr) {
        // Read the link before the release, since head->next is gone once the block is freed.
        probe_target* next = head->next;
        probe::release_target_block(head);
        head = next;
    }
}

// Each record a block of its own on the heap the library frees from, linked
// in the order given. Null when memory ran out; nothing is left allocated.
probe_target* build_list(const std::vector<probe::target_spec>& targets) {
    probe_target* head = nullptr;
    // Walking backwards and linking each record in front keeps the given order: for A, B the loop
    // makes B first, then A with its next pointing at B.
    for (auto given = targets.rbegin(); given != targets.rend(); ++given) {
        auto* target = static_cast<probe_target*>(probe::alloc_target_block(sizeof(probe_target)));
        if (target == nullptr) {
            release_list(head);
            return nullptr;
        }
        std::memset(target, 0, sizeof *target);
        target->id = given->id;
        // The added byte is the terminating NUL, so the record holds a complete C string.
        std::memcpy(target->host, given->host.c_str(), given->host.size() + 1);
        target->port = given->port;
        target->next = head;
        head = target;
    }
    return head;
}

int run(const probe::options& opts) {
    std::unique_ptr<probe::progress_bar> bar;
    if (opts.progress && probe::stderr_is_terminal()) {
        std::vector<std::string> hosts;
        for (const probe::target_spec& target : opts.targets) {
            hosts.push_back(target.host);
        }
        int usable = probe::count_usable(probe::resolve_hosts(hosts));
        // The look-up here serves only the bar's time estimate; when no host is usable there is no
        // duration to show and `bar` stays null.
        if (usable > 0) {
            bar.reset(new probe::progress_bar(probe::expected_run_seconds(usable, opts.rounds),
                                              probe::stderr_columns(), stderr));
        }
    }

    probe_target* head = build_list(opts.targets);
    if (head == nullptr) {
        if (bar) {
            bar->finish();
        }
        print_error("out of memory for the target records");
        return probe::EXIT_RUN_FAILED;
    }
    // After a non-null result the records are no longer released here, so `head` must not be used
    // or freed past that point; only the null case below gives them back.
    probe_result* result = sorvane(head, opts.rounds, nullptr, nullptr);
    if (bar) {
        bar->finish();
    }
    if (result == nullptr) {
        release_list(head); // the records stay ours when no result came back
        print_error("the library could not allocate a result");
        return probe::EXIT_RUN_FAILED;
    }
    // The report must be taken before sorvanefree, because everything after it reads the report
    // and not the library's result.
    probe::run_report report = probe::snapshot(*result, opts.rounds);
    sorvanefree(result);

    std::string text = probe::format_report(report, opts.format);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing puts the report out before the verdict's message goes to stderr, so that the two
    // keep their order on a shared terminal.
    std::fflush(stdout);
    probe::verdict verdict = probe::judge(report);
    if (!verdict.message.empty()) {
        print_error(verdict.message);
    }
    return verdict.exit_code;
}

} // namespace

int main(int argc, char** argv) {
    try {
        probe::parse_outcome outcome = probe::parse_command_line(argc, argv);
        // Nothing to probe: the output goes to stdout, an error to stderr, and the parser's exit
        // code is returned.
        if (!outcome.run) {
            std::fputs(outcome.output.c_str(), stdout);
            if (!outcome.error.empty()) {
                print_error(outcome.error);
            }
            return outcome.exit_code;
        }
        return run(outcome.opts);
    } catch (const std::exception& e) {
        print_error(e.what());
        return probe::EXIT_RUN_FAILED;
    }
}
