// Whole measurements through the library, on loopback, with a few entries
// of its platform table replaced (a faster clock, a failing call): what the
// prober and the exporter say about the targets of a run that failed, and
// the run line's figures when the targets are split into several library
// runs. The heap stays the real one: the prober's target records are its
// own, which a counting heap would take for foreign blocks.
#include "cli/verdict.h"
#include "domain/exit_status.h"
#include "echo_responder.h"
#include "exporter/metrics.h"
#include "measurement/measure.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using probe::target_outcome;

std::vector<probe::listed_target>
listed(const std::vector<std::pair<std::string, uint16_t>>& given) {
    std::vector<probe::listed_target> targets;
    for (const auto& target : given) {
        probe::listed_target entry;
        entry.id = static_cast<uint32_t>(targets.size() + 1);
        entry.host = target.first;
        entry.port = target.second;
        targets.push_back(entry);
    }
    return targets;
}

int failing_start(uint16_t) {
    return 10091; // the system is not ready
}
plat_socket failing_open() {
    return PLAT_INVALID_SOCKET;
}
int failing_bind(plat_socket) {
    return -1;
}
int failing_wait(plat_socket, int32_t) {
    return -1;
}

std::vector<std::string> success_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("sorvane_probe_success{", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The library writes nothing but its run status when the run fails before
// the exchange or during it: the targets keep status 0, which must not be
// read as answered.
TEST(FailedRun, ItsTargetsAreNotAnsweredNorASuccessForTheExporter) {
    struct {
        const char* name;
        void (*arm)();
        int32_t status;
    } cases[] = {
        {"socket_layer", [] { g_platform.net_start = failing_start; }, PROBE_ERR_WINSOCK},
        {"socket", [] { g_platform.udp_open = failing_open; }, PROBE_ERR_SOCKET},
        {"bind", [] { g_platform.udp_bind_any = failing_bind; }, PROBE_ERR_BIND},
        {"wait", [] { g_platform.wait_readable = failing_wait; }, PROBE_ERR_SELECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        echo_responder first("127.0.0.40");
        echo_responder second("127.0.0.41");
        ASSERT_TRUE(first.ok()) << first.failure();
        ASSERT_TRUE(second.ok()) << second.failure();
        hurried_clock clock;
        c.arm();
        const std::string a = "127.0.0.40:" + std::to_string(first.port());
        const std::string b = "127.0.0.41:" + std::to_string(second.port());

        probe::measurement result = probe::measure(
            listed({{"127.0.0.40", first.port()}, {"127.0.0.41", second.port()}}), 1);

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.answered(), 0);
        for (const probe::measured_target& target : result.targets) {
            EXPECT_EQ(target.outcome, target_outcome::not_measured) << target.report.host;
            EXPECT_FALSE(target.has_figures());
        }
        EXPECT_EQ(probe::judge(result).exit_code, probe::EXIT_RUN_FAILED);
        EXPECT_EQ(success_lines(probe::probe_metrics_text(result, {a, b})),
                  (std::vector<std::string>{"sorvane_probe_success{target=\"" + a + "\"} 0",
                                            "sorvane_probe_success{target=\"" + b + "\"} 0"}));
    }
}

// Two ports of one address go to two runs; a duplicate and a closed port are
// listed beside them. Every reply came back, so the merged loss is 0: it is
// pooled over the targets that answered, not over every listed one. On the
// real clock: every echo must arrive within the runs' 1.5 s, which a clock
// hurried a hundredfold would cut to 15 ms (too short under Wine on a busy
// machine).
TEST(SplitRuns, MergedFiguresArePooledOverTheAnsweredTargets) {
    echo_responder first("127.0.0.42");
    echo_responder second("127.0.0.42");
    ASSERT_TRUE(first.ok()) << first.failure();
    ASSERT_TRUE(second.ok()) << second.failure();
    const uint16_t closed = closed_udp_port("127.0.0.43");
    ASSERT_NE(closed, 0);

    probe::measurement result = probe::measure(listed({{"127.0.0.42", first.port()},
                                                       {"127.0.0.42", second.port()},
                                                       {"127.0.0.42", first.port()},
                                                       {"127.0.0.43", closed}}),
                                               2);

    EXPECT_EQ(result.status, PROBE_OK);
    EXPECT_EQ(result.runs, 2);
    EXPECT_EQ(result.answered(), 2);
    EXPECT_EQ(result.expected_replies, 10);
    EXPECT_EQ(result.loss_percent, 0.0);
    EXPECT_GT(result.mean_ms, 0.0);
    EXPECT_EQ(result.score,
              result.mean_ms + 2.0 * result.stddev_ms * result.stddev_ms / result.mean_ms);
}

} // namespace
