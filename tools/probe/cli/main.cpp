// sorvane-probe: measures the targets given on the command line with the
// library, then prints them ranked, best first.
#include "cli/command_line.h"
#include "cli/progress.h"
#include "cli/verdict.h"
#include "cli/watch.h"
#include "domain/address_block.h"
#include "domain/exit_status.h"
#include "exporter/serve.h"
#include "exporter/worker.h"
#include "measurement/measure.h"
#include "output/format.h"
#include "output/side_files.h"
#include "platform/console.h"
#include "platform/os.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

void print_error(const std::string& message) {
    std::fprintf(stderr, "sorvane-probe: %s\n", message.c_str());
}

int run(const probe::options& opts) {
    probe::output_files files;
    std::string error;
    bool opened = false;
    std::unique_ptr<probe::progress_bar> bar;
    bool draw = opts.progress && probe::stderr_is_terminal();
    // A group or a network would make every host in it answer: the
    // measurement refuses it once the names are looked up, before anything
    // is sent; the files are made then too, so that a bad path sends nothing.
    probe::measurement result = probe::measure(
        opts.targets, opts.rounds,
        [&](double expected_seconds) {
            opened = files.open(opts, &error);
            if (opened && draw && expected_seconds > 0) {
                bar.reset(
                    new probe::progress_bar(expected_seconds, probe::stderr_columns(), stderr));
                bar->start_run(1);
            }
            return opened;
        },
        true, opts.timestamps, opts.family);
    if (bar) {
        bar->finish();
    }
    if (!result.refused.empty()) {
        print_error(result.refused);
        return probe::EXIT_BAD_INPUT;
    }
    // Not planned at all when the library refused the request (a family it
    // does not measure): the verdict below says so.
    if (!opened && !error.empty()) {
        print_error(error);
        return probe::EXIT_BAD_INPUT;
    }

    if (opts.strips && opts.format == probe::output_format::table) {
        probe::use_utf8_output();
    }
    probe::table_view view;
    view.all_figures = opts.all_figures;
    view.distribution = opts.strips;
    view.columns = opts.wide ? 0 : probe::table_columns();
    std::string text = probe::format_report(result, opts.format, view);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    bool written = files.write(result, 1, &error);
    for (const std::string& note : probe::measurement_notes(result)) {
        print_error(note);
    }
    probe::verdict verdict = probe::judge(result);
    if (!verdict.message.empty()) {
        print_error(verdict.message);
    }
    if (!written) {
        print_error(error);
        return probe::EXIT_RUN_FAILED;
    }
    return verdict.exit_code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], probe::worker_argument) == 0) {
        return probe::run_worker(); // started by the exporter
    }
    try {
        int help_columns = probe::text_columns();
        probe::parse_outcome outcome = probe::parse_command_line(
            argc, argv, help_columns > 0 ? help_columns : probe::default_help_columns);
        if (!outcome.run) {
            std::fputs(outcome.output.c_str(), stdout);
            if (!outcome.error.empty()) {
                print_error(outcome.error);
            }
            return outcome.exit_code;
        }
        if (outcome.opts.serve) {
            return probe::serve(outcome.opts);
        }
        if (outcome.opts.watch_seconds > 0) {
            return probe::watch(outcome.opts);
        }
        return run(outcome.opts);
    } catch (const std::exception& e) {
        print_error(e.what());
        return probe::EXIT_RUN_FAILED;
    }
}
