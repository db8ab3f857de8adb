// The exporter's parts that need no network: requests, the run queue, the
// exposition text, the two options, and the lines --watch prints.
#include "probe_gate.h"
#include "probe_metrics.h"
#include "probe_options.h"
#include "probe_request.h"
#include "probe_watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using params = std::vector<std::pair<std::string, std::string>>;
using clock_type = std::chrono::steady_clock;

struct request_case {
    const char* name;
    params query;
    std::string timeout_header;
    const char* error; // empty: accepted
};

class ProbeRequest : public testing::TestWithParam<request_case> {};

TEST_P(ProbeRequest, AcceptsOrGivesOneLineReason) {
    const request_case& c = GetParam();
    probe::probe_request request;
    std::string error;
    bool accepted = probe::parse_probe_request(c.query, c.timeout_header, 10, &request, &error);
    if (*c.error == '\0') {
        EXPECT_TRUE(accepted) << error;
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

params many_targets(int count) {
    params query;
    for (int i = 0; i < count; ++i) {
        query.push_back({"target", "127.0.0.2:" + std::to_string(1000 + i)});
    }
    return query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRequest,
    testing::Values(
        request_case{"two_targets", {{"target", "127.0.0.2:7"}, {"target", "127.0.0.3"}}, "", ""},
        request_case{
            "with_rounds_and_timeout", {{"rounds", "1000"}, {"target", "127.0.0.2:7"}}, "9.5", ""},
        request_case{"sixty_four_targets", many_targets(64), "", ""},
        request_case{"no_target", {{"rounds", "5"}}, "", "no target"},
        request_case{"empty_query", {}, "", "no target"},
        request_case{"empty_target", {{"target", ""}}, "", "has no host"},
        request_case{"port_zero", {{"target", "127.0.0.2:0"}}, "", "port must be a number"},
        request_case{"two_colons", {{"target", "127.0.0.2:7:7"}}, "", "more than one ':'"},
        request_case{"blank_in_host", {{"target", "127.0.0.2 x"}}, "", "printable characters"},
        request_case{"line_feed_in_host", {{"target", "a\nb"}}, "", "printable characters"},
        request_case{
            "rounds_zero", {{"target", "127.0.0.2"}, {"rounds", "0"}}, "", "from 1 to 1000"},
        request_case{
            "rounds_1001", {{"target", "127.0.0.2"}, {"rounds", "1001"}}, "", "not '1001'"},
        request_case{"rounds_text", {{"target", "127.0.0.2"}, {"rounds", "ten"}}, "", "not 'ten'"},
        request_case{
            "rounds_negative", {{"target", "127.0.0.2"}, {"rounds", "-1"}}, "", "not '-1'"},
        request_case{"rounds_twice",
                     {{"target", "127.0.0.2"}, {"rounds", "2"}, {"rounds", "3"}},
                     "",
                     "rounds is given twice"},
        request_case{"sixty_five_targets", many_targets(65), "", "more than 64 targets"},
        request_case{"same_target_twice",
                     {{"target", "127.0.0.2:7"}, {"target", "127.0.0.2:7"}},
                     "",
                     "given twice"},
        request_case{"unknown_parameter",
                     {{"target", "127.0.0.2"}, {"round", "5"}},
                     "",
                     "unknown parameter 'round'"},
        request_case{"timeout_zero", {{"target", "127.0.0.2"}}, "0", "positive number"},
        request_case{"timeout_text", {{"target", "127.0.0.2"}}, "ten", "positive number"}),
    [](const testing::TestParamInfo<request_case>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(ProbeRequest, KeepsTheTargetsTextsAndOrder) {
    probe::probe_request request;
    std::string error;
    ASSERT_TRUE(probe::parse_probe_request(
        {{"target", "127.0.0.3"}, {"rounds", "7"}, {"target", "127.0.0.2:9"}}, "12", 10, &request,
        &error));
    ASSERT_EQ(request.targets.size(), 2u);
    EXPECT_EQ(request.labels, (std::vector<std::string>{"127.0.0.3", "127.0.0.2:9"}));
    EXPECT_EQ(request.targets[0].id, 1u);
    EXPECT_EQ(request.targets[0].port, probe::default_port);
    EXPECT_EQ(request.targets[1].id, 2u);
    EXPECT_EQ(request.targets[1].port, 9);
    EXPECT_EQ(request.rounds, 7);
    EXPECT_DOUBLE_EQ(request.scrape_timeout_s, 12.0);

    ASSERT_TRUE(probe::parse_probe_request({{"target", "127.0.0.3"}}, "", 25, &request, &error));
    EXPECT_EQ(request.rounds, 25) << "the --rounds of the command line is the default";
    EXPECT_EQ(request.scrape_timeout_s, 0.0);
}

clock_type::time_point in_seconds(double seconds) {
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

void wait_until(const std::function<bool()>& condition) {
    auto limit = in_seconds(10);
    while (!condition() && clock_type::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(condition());
}

TEST(RunGate, OneRunsTheOthersWaitTheirTurnInOrder) {
    probe::run_gate gate(3);
    ASSERT_EQ(gate.enter(in_seconds(1)), probe::admission::granted);
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            if (gate.enter(in_seconds(30)) == probe::admission::granted) {
                {
                    std::lock_guard<std::mutex> lock(order_mutex);
                    order.push_back(i);
                }
                gate.leave();
            }
        });
        wait_until([&] { return gate.waiting() == i + 1; });
    }
    EXPECT_EQ(gate.enter(in_seconds(30)), probe::admission::queue_full)
        << "a fourth waiter is refused at once";
    EXPECT_TRUE(gate.running());
    gate.leave();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(gate.running());
    EXPECT_EQ(gate.waiting(), 0);
}

TEST(RunGate, AWaiterPastItsDeadlineLeavesTheLineToTheNext) {
    probe::run_gate gate(2);
    ASSERT_EQ(gate.enter(in_seconds(1)), probe::admission::granted);
    std::atomic<int> late{-1};
    std::thread early_deadline([&] { late = static_cast<int>(gate.enter(in_seconds(0.05))); });
    wait_until([&] { return gate.waiting() == 1; });
    std::atomic<bool> second_granted{false};
    std::thread second([&] {
        if (gate.enter(in_seconds(30)) == probe::admission::granted) {
            second_granted = true;
            gate.leave();
        }
    });
    early_deadline.join();
    EXPECT_EQ(late.load(), static_cast<int>(probe::admission::timed_out));
    gate.leave();
    second.join();
    EXPECT_TRUE(second_granted);
}

TEST(RunGate, ClosingTurnsAwayWaitersAndLaterCallers) {
    probe::run_gate gate(2);
    ASSERT_EQ(gate.enter(in_seconds(1)), probe::admission::granted);
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = static_cast<int>(gate.enter(in_seconds(30))); });
    wait_until([&] { return gate.waiting() == 1; });
    gate.close();
    waiter.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(probe::admission::closed));
    EXPECT_EQ(gate.enter(in_seconds(1)), probe::admission::closed);
    gate.leave();
}

probe::measured_target target_of(uint32_t id, probe::target_outcome outcome, int32_t status,
                                 int rank) {
    probe::measured_target target;
    target.outcome = outcome;
    target.report.id = id;
    target.report.rank = rank;
    target.report.status = status;
    if (outcome == probe::target_outcome::answered) {
        target.report.replies = 45;
        target.report.mean_ms = 12.5;
        target.report.rms_ms = 12.75;
        target.report.stddev_ms = 2.5;
        target.report.loss_percent = 10;
        target.report.score = 163.0;
    }
    return target;
}

// Ranked order, as a measurement holds them: answered first.
probe::measurement mixed_measurement() {
    probe::measurement result;
    result.rounds = 10;
    result.runs = 1;
    result.duration_s = 1.625;
    result.targets = {
        target_of(3, probe::target_outcome::answered, PROBE_OK, 1),
        target_of(1, probe::target_outcome::no_reply, PROBE_ERR_NO_REPLY, 2),
        target_of(2, probe::target_outcome::unresolved, PROBE_ERR_UNRESOLVED, 3),
        target_of(4, probe::target_outcome::not_measured, PROBE_OK, 4),
    };
    result.expected_replies = 50;
    return result;
}

std::vector<std::string> sample_lines(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + "{") == 0 ||
            line.compare(0, name.size() + 1, name + " ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ProbeMetrics, FiguresOnlyForMeasuredTargetsInBaseUnits) {
    std::string text = probe::probe_metrics_text(
        mixed_measurement(), {"127.0.0.5", "nowhere.invalid", "127.0.0.2:7007", "127.0.0.6:7"});
    using lines = std::vector<std::string>;
    // In the order the request named the targets; the unmeasured one has its
    // status, no figures.
    EXPECT_EQ(sample_lines(text, "sorvane_probe_success"),
              (lines{"sorvane_probe_success{target=\"127.0.0.5\"} 0",
                     "sorvane_probe_success{target=\"nowhere.invalid\"} 0",
                     "sorvane_probe_success{target=\"127.0.0.2:7007\"} 1",
                     "sorvane_probe_success{target=\"127.0.0.6:7\"} 0"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_mean_seconds"),
              (lines{"sorvane_rtt_mean_seconds{target=\"127.0.0.2:7007\"} 0.0125"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_rms_seconds"),
              (lines{"sorvane_rtt_rms_seconds{target=\"127.0.0.2:7007\"} 0.01275"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_stddev_seconds"),
              (lines{"sorvane_rtt_stddev_seconds{target=\"127.0.0.2:7007\"} 0.0025"}));
    EXPECT_EQ(sample_lines(text, "sorvane_loss_ratio"),
              (lines{"sorvane_loss_ratio{target=\"127.0.0.2:7007\"} 0.1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_score"),
              (lines{"sorvane_score{target=\"127.0.0.2:7007\"} 163"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rank"),
              (lines{"sorvane_rank{target=\"127.0.0.2:7007\"} 1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_replies"),
              (lines{"sorvane_replies{target=\"127.0.0.5\"} 0",
                     "sorvane_replies{target=\"127.0.0.2:7007\"} 45"}))
        << "a target probed without reply has 0 replies; one never probed has none";
    EXPECT_EQ(sample_lines(text, "sorvane_target_status"),
              (lines{"sorvane_target_status{target=\"127.0.0.5\"} 8",
                     "sorvane_target_status{target=\"nowhere.invalid\"} 101",
                     "sorvane_target_status{target=\"127.0.0.2:7007\"} 0",
                     "sorvane_target_status{target=\"127.0.0.6:7\"} 0"}));
    EXPECT_EQ(sample_lines(text, "sorvane_expected_replies"),
              (lines{"sorvane_expected_replies 50"}));
    EXPECT_EQ(sample_lines(text, "sorvane_run_duration_seconds"),
              (lines{"sorvane_run_duration_seconds 1.625"}));
}

TEST(ProbeMetrics, EveryFamilyHasHelpAndTypeOnceBeforeItsSamples) {
    std::string text = probe::probe_metrics_text(mixed_measurement(), {"a", "b", "c", "d"});
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> families;
    std::string current;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "# HELP ") == 0) {
            current = line.substr(7, line.find(' ', 7) - 7);
            for (const std::string& seen : families) {
                EXPECT_NE(seen, current) << "family given twice";
            }
            families.push_back(current);
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            EXPECT_EQ(line, "# TYPE " + current + " gauge");
        } else {
            EXPECT_EQ(line.compare(0, current.size(), current), 0)
                << "sample outside its family: " << line;
        }
    }
    EXPECT_EQ(families.size(), 13u);
}

TEST(ProbeMetrics, EscapesLabelValues) {
    EXPECT_EQ(probe::escaped_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    probe::measurement result = mixed_measurement();
    result.targets.resize(1);
    std::string text = probe::probe_metrics_text(result, {"", "", "host\\x:7"});
    EXPECT_NE(text.find("sorvane_probe_success{target=\"host\\\\x:7\"} 1\n"), std::string::npos)
        << text;
}

TEST(ExporterMetrics, CountersAndBuildInfo) {
    probe::exporter_counters counters;
    counters.runs = 12;
    counters.failed_runs = 2;
    counters.refused_bad_request = 3;
    counters.refused_queue_full = 4;
    counters.refused_timeout = 5;
    counters.waiting = 6;
    counters.running = true;
    std::string text = probe::exporter_metrics_text(counters, "1.2.3");
    for (const char* expected : {
             "# TYPE sorvane_exporter_runs_total counter\nsorvane_exporter_runs_total 12\n",
             "\nsorvane_exporter_failed_runs_total 2\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"bad_request\"} 3\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"queue_full\"} 4\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"timeout\"} 5\n",
             "\nsorvane_exporter_requests_waiting 6\n",
             "\nsorvane_exporter_run_in_progress 1\n",
             "\nsorvane_exporter_build_info{version=\"1.2.3\"} 1\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

probe::parse_outcome parse(std::vector<const char*> args) {
    args.insert(args.begin(), "sorvane-probe");
    return probe::parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(ServeAndWatchOptions, Accepted) {
    probe::parse_outcome outcome = parse({"--serve", "9115"});
    ASSERT_TRUE(outcome.run) << outcome.error;
    EXPECT_TRUE(outcome.opts.serve);
    EXPECT_EQ(outcome.opts.serve_host, "127.0.0.1") << "loopback unless told otherwise";
    EXPECT_EQ(outcome.opts.serve_port, 9115);

    outcome = parse({"--serve", "0.0.0.0:0", "--rounds", "20"});
    ASSERT_TRUE(outcome.run) << outcome.error;
    EXPECT_EQ(outcome.opts.serve_host, "0.0.0.0");
    EXPECT_EQ(outcome.opts.serve_port, 0);
    EXPECT_EQ(outcome.opts.rounds, 20);

    outcome = parse({"--watch", "2.5", "127.0.0.2"});
    ASSERT_TRUE(outcome.run) << outcome.error;
    EXPECT_FALSE(outcome.opts.serve);
    EXPECT_DOUBLE_EQ(outcome.opts.watch_seconds, 2.5);
}

TEST(ServeAndWatchOptions, Rejected) {
    struct rejected {
        std::vector<const char*> args;
        const char* message;
    };
    for (const rejected& c : std::vector<rejected>{
             {{"--serve", "localhost:9115"}, "dotted IPv4 address"},
             {{"--serve", "127.0.0:9115"}, "dotted IPv4 address"},
             {{"--serve", "127.0.0.256:9115"}, "dotted IPv4 address"},
             {{"--serve", "127.0.0.1:65536"}, "port must be a number from 0 to 65535"},
             {{"--serve", "127.0.0.1:"}, "port must be a number"},
             {{"--serve", ""}, "port must be a number"},
             {{"--serve", "9115", "127.0.0.2"}, "takes its targets from each request"},
             {{"--serve", "9115", "--watch", "5"}, "excludes"},
             {{"--watch", "0", "127.0.0.2"}, "from 0.1 to 86400"},
             {{"--watch", "-1", "127.0.0.2"}, "not '-1'"},
             {{"--watch", "1e3", "127.0.0.2"}, "not '1e3'"},
             {{"--watch", "86401", "127.0.0.2"}, "from 0.1 to 86400"},
             {{"--watch", "5"}, "no targets"},
         }) {
        probe::parse_outcome outcome = parse(c.args);
        EXPECT_FALSE(outcome.run) << c.args[0] << " " << c.args[1];
        EXPECT_NE(outcome.error.find(c.message), std::string::npos) << outcome.error;
    }
}

TEST(WatchEntry, JsonIsOneCompleteObjectALineWithItsTimestampFirst) {
    std::string line = probe::watch_entry(mixed_measurement(), probe::output_format::json,
                                          "2026-12-24T13:45:07.250Z", 3, false);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(object.begin().key(), "timestamp");
    EXPECT_EQ(object["timestamp"], "2026-12-24T13:45:07.250Z");
    EXPECT_EQ(object["sequence"], 3);
    ASSERT_EQ(object["targets"].size(), 4u);
    EXPECT_EQ(object["targets"][0]["id"], 3);
}

TEST(WatchEntry, CsvHeaderOnlyBeforeTheFirstMeasurement) {
    std::string first =
        probe::watch_entry(mixed_measurement(), probe::output_format::csv, "T1", 1, false);
    std::string second =
        probe::watch_entry(mixed_measurement(), probe::output_format::csv, "T2", 2, false);
    EXPECT_EQ(first.compare(0, 15, "timestamp,rank,"), 0) << first;
    EXPECT_EQ(second.compare(0, 3, "T2,"), 0) << second;
    EXPECT_EQ(second.find("rank"), std::string::npos) << second;
}

TEST(WatchEntry, UtcTimestampShape) {
    std::string stamp = probe::utc_timestamp();
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp.back(), 'Z');
}

} // namespace
