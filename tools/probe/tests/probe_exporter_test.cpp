// The exporter's parts that need no network: requests, the run queue, the
// exposition text, the two options, and the lines --watch prints.
#include "cli/command_line.h"
#include "cli/watch.h"
#include "domain/address_block.h"
#include "exporter/http_head.h"
#include "exporter/look_ups.h"
#include "exporter/metrics.h"
#include "exporter/request.h"
#include "exporter/run_queue.h"
#include "exporter/shared_answer.h"
#include "exporter/worker.h"
#include "probe_figure_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <utility>
#include <vector>

namespace {

using params = std::vector<std::pair<std::string, std::string>>;
using clock_type = std::chrono::steady_clock;

// One query and what must come of it. `timeout_header` is the header's text, empty when the scrape
// gave none; `error` is a fragment to look for in the message, not the whole of it.
struct request_case {
    const char* name;
    params query;
    std::string timeout_header;
    const char* error; // empty: accepted
};

class ProbeRequest : public testing::TestWithParam<request_case> {};

// Each case is parsed with 10 as the default for rounds. A refusal must name its cause and hold no
// line feed, because the reason is sent as a one-line answer that gets its line end added later.
TEST_P(ProbeRequest, AcceptsOrGivesOneLineReason) {
    const request_case& c = GetParam();
    probe::probe_request request;
    std::string error;
    bool accepted = probe::parse_probe_request(c.query, c.timeout_header, 10, &request, &error);
    if (*c.error == '\0') {
        // The parser's message is printed on failure, so a case refused by mistake shows why.
        EXPECT_TRUE(accepted) << error;
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// Gives `count` targets that differ in their port only, since a target given twice is refused for
// that reason first. The largest set used here, 2001 targets, runs from port 1000 to port 3000,
// all of them valid ports.
params many_targets(int count) {
    params query;
    for (int i = 0; i < count; ++i) {
        query.push_back({"target", "127.0.0.2:" + std::to_string(1000 + i)});
    }
    return query;
}

// Limits are tried on both sides: 1000 rounds and 2000 targets pass, 1001 and 2001 do not. An
// unknown parameter such as 'round' is an error, because ignoring it would measure with the
// default rounds and say nothing. The text ::1:7 is refused since it is a whole IPv6 address in
// itself and could also mean port 7 of ::1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRequest,
    testing::Values(
        request_case{"two_targets", {{"target", "127.0.0.2:7"}, {"target", "127.0.0.3"}}, "", ""},
        request_case{
            "with_rounds_and_timeout", {{"rounds", "1000"}, {"target", "127.0.0.2:7"}}, "9.5", ""},
        request_case{"two_thousand_targets", many_targets(2000), "", ""},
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
        request_case{"too_many_targets", many_targets(2001), "", "more than 2000 targets"},
        request_case{"same_target_twice",
                     {{"target", "127.0.0.2:7"}, {"target", "127.0.0.2:7"}},
                     "",
                     "given twice"},
        request_case{"unknown_parameter",
                     {{"target", "127.0.0.2"}, {"round", "5"}},
                     "",
                     "unknown parameter 'round'"},
        request_case{"ipv6_targets",
                     {{"target", "[::1]:7"}, {"target", "::1"}, {"target", "fe80::1%eth0"}},
                     "",
                     ""},
        request_case{"ipv6_unclosed", {{"target", "[::1"}}, "", "has '[' without ']'"},
        request_case{"ipv6_or_port", {{"target", "::1:7"}}, "", "write [::1]:7 for port 7"},
        request_case{"family_4", {{"target", "127.0.0.2"}, {"family", "4"}}, "", ""},
        request_case{"family_6", {{"family", "6"}, {"target", "::1"}}, "", ""},
        request_case{"family_both",
                     {{"target", "127.0.0.2"}, {"family", "both"}},
                     "",
                     "scrape family=4 and family=6 apart"},
        request_case{"family_unknown",
                     {{"target", "127.0.0.2"}, {"family", "ipv6"}},
                     "",
                     "family must be 4 or 6, not 'ipv6'"},
        request_case{"family_twice",
                     {{"target", "127.0.0.2"}, {"family", "4"}, {"family", "4"}},
                     "",
                     "family is given twice"},
        request_case{"timeout_zero", {{"target", "127.0.0.2"}}, "0", "positive number"},
        request_case{"timeout_text", {{"target", "127.0.0.2"}}, "ten", "positive number"}),
    [](const testing::TestParamInfo<request_case>& param_info) {
        // The case's name becomes part of the test's name. GoogleTest takes only letters, digits
        // and underscores there and wants each name once in the suite, so a new case needs a name
        // of that form.
        return std::string(param_info.param.name);
    });

// The rounds stand between the two targets, so this also shows that parameters of different kinds
// may be mixed. Ids count the targets from 1 in the order given; the metrics text later finds a
// target's label by that id.
TEST(ProbeRequest, KeepsTheTargetsTextsAndOrder) {
    probe::probe_request request;
    std::string error;
    ASSERT_TRUE(probe::parse_probe_request(
        {{"target", "127.0.0.3"}, {"rounds", "7"}, {"target", "127.0.0.2:9"}}, "12", 10, &request,
        &error));
    ASSERT_EQ(request.targets.size(), 2u);
    EXPECT_EQ(request.labels, (std::vector<std::string>{"127.0.0.3", "127.0.0.2:9"}));
    EXPECT_EQ(request.targets[0].id, 1u);
    // A target without a port gets the default one, while its label stays as it was written,
    // without a port.
    EXPECT_EQ(request.targets[0].port, probe::default_port);
    EXPECT_EQ(request.targets[1].id, 2u);
    EXPECT_EQ(request.targets[1].port, 9);
    EXPECT_EQ(request.rounds, 7);
    EXPECT_DOUBLE_EQ(request.scrape_timeout_s, 12.0);

    // The same request object is parsed into again: the 7 rounds and the timeout of 12 s left by
    // the first call must be replaced, not kept, when the new query and header give neither.
    ASSERT_TRUE(probe::parse_probe_request({{"target", "127.0.0.3"}}, "", 25, &request, &error));
    EXPECT_EQ(request.rounds, 25) << "the --rounds of the command line is the default";
    EXPECT_EQ(request.scrape_timeout_s, 0.0);
}

// Parses the blocks of one case, in order. A text that does not parse fails the test but does not
// end it, so a later failure in the same case may only follow from the first.
std::vector<probe::address_block> blocks_of(const std::vector<std::string>& texts) {
    std::vector<probe::address_block> blocks;
    for (const std::string& text : texts) {
        probe::address_block block;
        std::string error;
        EXPECT_TRUE(probe::parse_address_block(text, &block, &error)) << text << ": " << error;
        blocks.push_back(block);
    }
    return blocks;
}

// Either family's address against --allow-target blocks of both; an
// IPv4-mapped address is held to the IPv4 blocks whatever the IPv6 ones say.
TEST(AllowTarget, BlocksOfBothFamilies) {
    struct {
        std::vector<std::string> blocks;
        std::string address;
        bool allowed;
    } cases[] = {
        {{}, "2001:db8::1", true},
        {{}, "127.0.0.2", true},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        {{"2001:db8::/32"}, "127.0.0.2", false},
        {{"10.0.0.0/8"}, "2001:db8::1", false},
        {{"2001:db8::7"}, "2001:db8::7", true},
        {{"2001:db8::7"}, "2001:db8::6", false},
        {{"2001:db8:8000::/33"}, "2001:db8:8000::1", true},
        {{"2001:db8:8000::/33"}, "2001:db8:7fff::1", false},
        {{"::/0"}, "fe80::1", true},
        {{"::/0"}, "::ffff:127.0.0.2", false},
        {{"::/0"}, "127.0.0.2", false},
        {{"127.0.0.0/8"}, "::ffff:127.0.0.2", true},
        {{"127.0.0.0/8"}, "::ffff:10.0.0.1", false},
        {{"::ffff:127.0.0.0/104"}, "127.0.0.9", true},
        {{"::ffff:127.0.0.0/104"}, "::ffff:127.0.0.9", true},
        {{"::ffff:127.0.0.0/104"}, "::ffff:128.0.0.1", false},
        {{"10.0.0.0/8", "2001:db8::/32"}, "10.1.2.3", true},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8::1", true},
    };
    for (const auto& c : cases) {
        std::vector<probe::address_block> blocks = blocks_of(c.blocks);
        probe::ipv6_bytes v6;
        bool allowed = false;
        if (probe::parse_ipv6_text(c.address, &v6)) {
            allowed = probe::address_allowed(v6, blocks);
        } else {
            allowed = probe::address_allowed(probe::parse_ipv4_text(c.address), blocks);
        }
        EXPECT_EQ(allowed, c.allowed) << c.address << " in " << testing::PrintToString(c.blocks);
    }
}

TEST(AllowTarget, RefusesWhatIsNoBlock) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"2001:db8::1/32", "has host bits set; the block starts at 2001:db8::/32"},
        {"2001:db8::/129", "the prefix is a number from 0 to 128"},
        {"10.0.0.0/33", "the prefix is a number from 0 to 32"},
        {"fe80::1%eth0", "give an IPv4 or IPv6 address or block"},
        {"[2001:db8::]/32", "give an IPv4 or IPv6 address or block"},
        {"2001:db8::/", "the prefix is a number"},
        {"10.0.0.1/8", "the block starts at 10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        probe::address_block block;
        std::string error;
        EXPECT_FALSE(probe::parse_address_block(c.text, &block, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Prometheus percent-encodes the brackets and a zone's '%'; the label keeps
// the text as decoded, the target the address without brackets.
TEST(ProbeRequest, ReadsEncodedIpv6TargetsAndTheirFamily) {
    params query;
    std::string error;
    // Runs the two steps a request goes through: parse_query splits and decodes, then
    // parse_probe_request reads the plain text. Here %5B and %5D are the brackets, %3A is a colon
    // and %25 a percent sign, so the first target decodes to [2001:db8::7]:7007.
    ASSERT_TRUE(
        probe::parse_query("target=%5B2001%3Adb8%3A%3A7%5D%3A7007&target=%5Bfe80::1%25eth0%5D"
                           "&family=6",
                           &query, &error))
        << error;
    probe::probe_request request;
    ASSERT_TRUE(probe::parse_probe_request(query, "", 10, &request, &error)) << error;
    EXPECT_EQ(request.labels, (std::vector<std::string>{"[2001:db8::7]:7007", "[fe80::1%eth0]"}));
    ASSERT_EQ(request.targets.size(), 2u);
    EXPECT_EQ(request.targets[0].host, "2001:db8::7");
    EXPECT_EQ(request.targets[0].port, 7007);
    // The zone stays part of the host, because a link-local address names no single host without
    // it.
    EXPECT_EQ(request.targets[1].host, "fe80::1%eth0");
    EXPECT_EQ(request.targets[1].port, probe::default_port);
    EXPECT_EQ(request.family, probe::family_choice::ipv6);
}

// The order of the steps matters: if decoding came first, an encoded ampersand would cut a value
// in two and turn its tail into a parameter of its own. A name without '=' gets an empty value,
// empty pieces between ampersands are dropped, and a plus sign reads as a blank.
TEST(ProbeQuery, SplitsOnAmpersandsBeforeDecoding) {
    struct query_case {
        const char* query;
        params expected;
    };
    const query_case cases[] = {
        {"target=127.0.0.2:7&rounds=5", {{"target", "127.0.0.2:7"}, {"rounds", "5"}}},
        // An encoded '&' stays inside its value: one target, no rounds.
        {"target=127.0.0.2:17007%26rounds=1000", {{"target", "127.0.0.2:17007&rounds=1000"}}},
        {"target=a%3Db&x", {{"target", "a=b"}, {"x", ""}}},
        {"target=a+b%20c", {{"target", "a b c"}}},
        {"&&target=127.0.0.2&", {{"target", "127.0.0.2"}}},
        {"rounds=1&rounds=1", {{"rounds", "1"}, {"rounds", "1"}}}, // exact repeats kept
        {"", {}},
    };
    for (const query_case& c : cases) {
        params got;
        std::string error;
        EXPECT_TRUE(probe::parse_query(c.query, &got, &error)) << c.query << ": " << error;
        EXPECT_EQ(got, c.expected) << c.query;
    }
    // An escape needs two hexadecimal digits after the percent sign. The cases have none, one, two
    // that are no digits, and a bad one in a name instead of a value; each must fail rather than
    // pass the text on half decoded.
    for (const char* bad : {"target=%", "target=%2", "target=%zz", "%G1=x"}) {
        params got;
        std::string error;
        EXPECT_FALSE(probe::parse_query(bad, &got, &error)) << bad;
        EXPECT_NE(error.find("percent escape"), std::string::npos) << error;
    }
}

// Turns seconds with a fraction into a point of the steady clock. The cast is needed because the
// clock counts in whole ticks, and a duration in double does not convert to those by itself.
clock_type::time_point in_seconds(double seconds) {
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Polls once a millisecond for up to 10 s, so a slow machine only makes a test slower. The
// condition is asked once more at the end, so it should be one that stays true. A failed ASSERT
// here leaves this function only: the calling test goes on.
void wait_until(const std::function<bool()>& condition) {
    auto limit = in_seconds(10);
    while (!condition() && clock_type::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(condition());
}

// Requests handed to a queue on threads of their own; the test is the runner.
struct queued_request {
    // Must stay at one place in memory until its thread is joined, since the thread works on it by
    // reference. Each test has to join every thread it started: destroying a std::thread that is
    // still joinable ends the whole program.
    probe::run_request request;
    std::thread thread;
    // The admission as a number; -1 until the queue has answered, which lets a test check that a
    // request is still waiting for its result.
    std::atomic<int> outcome{-1};
    std::atomic<bool> client_gone{false};
    std::shared_ptr<const probe::shared_result> result;
};

// Hands the request to the queue on a new thread and returns once it is seen waiting, so the order
// of the calls is the order of arrival. This counts on nothing else joining or leaving the queue
// meanwhile: a request taken into a run at that moment would hide the one that came.
void submit(probe::run_queue& queue, queued_request& q, int rounds,
            std::vector<probe::endpoint> endpoints, double answer_in_seconds,
            const std::string& source = "") {
    q.request.rounds = rounds;
    q.request.endpoints = std::move(endpoints);
    // The deadline counts from this call, not from the moment the request joins the line.
    q.request.answer_by = in_seconds(answer_in_seconds);
    q.request.source = source;
    int before = queue.waiting();
    q.thread = std::thread([&queue, &q] {
        std::shared_ptr<const probe::shared_result> result;
        // Blocks this thread until the request is answered. The last argument is how the queue
        // asks whether the client has gone; a test answers yes by setting client_gone.
        int outcome = static_cast<int>(
            queue.wait_for_run(q.request, &result, [&q] { return q.client_gone.load(); }));
        q.result = result;
        // Stored last, so whoever sees an outcome other than -1 can also read the result.
        q.outcome = outcome;
    });
    wait_until([&] { return queue.waiting() == before + 1; });
}

probe::endpoint at(int host, uint16_t port) {
    return probe::endpoint_key(0x0100007Fu + (static_cast<uint32_t>(host) << 24), port);
}

// Builds what a runner hands back, without probing: the run's endpoints and rounds, and no
// targets. Each call makes a new object, so comparing pointers tells which run answered a request.
std::shared_ptr<const probe::shared_result> measured(const probe::shared_run& run) {
    auto result = std::make_shared<probe::shared_result>();
    result->endpoints = run.endpoints;
    result->result.rounds = run.rounds;
    return result;
}

TEST(RunQueue, RequestsWaitingWithTheSameRoundsShareOneRunInArrivalOrder) {
    // The 50 is the limit, in seconds, on the time one shared run is expected to take. The small
    // runs here stay far below it; ARunGrowsOnlyAsFarAsEveryMembersDeadlineAndTheLimitAllow
    // reaches it.
    probe::run_queue queue(50);
    queued_request a, b, c, d;
    submit(queue, a, 1, {at(2, 7), at(3, 7)}, 30);
    submit(queue, b, 5, {at(4, 7)}, 30);
    submit(queue, c, 1, {at(3, 7), at(5, 7)}, 30); // 127.0.0.3:7 also a's
    submit(queue, d, 1, {at(2, 9)}, 30);           // a second port of 127.0.0.2

    probe::shared_run run;
    // The oldest request leads and sets the rounds to 1. Then c adds only at(5, 7), since at(3, 7)
    // is in the run already, and d adds at(2, 9): three requests with five endpoints between them
    // make a run of four.
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.rounds, 1);
    EXPECT_EQ(run.requests, 3);
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(2, 7), at(3, 7), at(5, 7), at(2, 9)}))
        << "each endpoint once, the oldest request's first";
    EXPECT_EQ(queue.waiting(), 1) << "the request with other rounds waits for the next run";
    EXPECT_TRUE(queue.running());
    auto first = measured(run);
    // Without an id this ends the one run under way. Tests with several at once pass the id of the
    // run that ended.
    queue.run_done(first);
    for (queued_request* q : {&a, &c, &d}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
        // Compares pointers: the three requests share one result object instead of each getting a
        // copy.
        EXPECT_EQ(q->result, first);
    }
    // The request with 5 rounds was passed over, not dropped, and now leads a run of its own.
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.rounds, 5);
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(4, 7)}));
    queue.run_done(measured(run));
    b.thread.join();
    EXPECT_EQ(b.outcome, static_cast<int>(probe::admission::granted));
    EXPECT_FALSE(queue.running());
}

// Runs under way at once (in worker processes) never share an address: a
// request naming an address of a run under way, on any port, waits for that
// run to end, while one of other addresses starts a run beside it; each run
// hands its result to its own requests only.
TEST(RunQueue, OverlappingRunsNeverShareAnAddress) {
    probe::run_queue queue(50);
    queued_request first, same_endpoint, other_port, elsewhere;
    submit(queue, first, 1, {at(2, 7)}, 30);
    probe::shared_run run_a;
    ASSERT_TRUE(queue.next_run(&run_a));
    submit(queue, same_endpoint, 1, {at(2, 7)}, 30);
    // Names one free address, at(3, 7), and one that is being probed, at(2, 8) being a second port
    // of it. The request is not split: it waits as a whole until both can be probed in one run.
    submit(queue, other_port, 1, {at(3, 7), at(2, 8)}, 30);
    submit(queue, elsewhere, 1, {at(4, 7)}, 30);

    probe::shared_run run_b;
    // The runner's wait has a limit here, so a queue that wrongly finds nothing to run fails the
    // test instead of hanging it.
    ASSERT_TRUE(queue.next_run(&run_b, in_seconds(1)));
    EXPECT_EQ(run_b.endpoints, (std::vector<probe::endpoint>{at(4, 7)}))
        << "only the request whose addresses no run under way probes";
    EXPECT_EQ(queue.runs_under_way(), 2);
    probe::shared_run none;
    auto started = clock_type::now();
    // Two requests wait, but both need the busy address, so the call must wait out its 0.2 s and
    // return false. The check for 150 ms shows that it did wait, with some slack for the clock.
    EXPECT_FALSE(queue.next_run(&none, in_seconds(0.2))) << "127.0.0.2 is still being probed";
    EXPECT_GE(clock_type::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(queue.waiting(), 2);

    auto result_b = measured(run_b);
    // The second run ends before the first. The id ties the result to its own requests; taken as
    // the oldest run's result, it would wake `first` with figures of an address it never named.
    queue.run_done(run_b.id, result_b);
    elsewhere.thread.join();
    EXPECT_EQ(elsewhere.result, result_b);
    EXPECT_EQ(first.outcome, -1) << "the first run is still under way";
    // The end of the other run frees only its own address, so there is still nothing to start.
    EXPECT_FALSE(queue.next_run(&none, in_seconds(0.05)));

    auto result_a = measured(run_a);
    queue.run_done(run_a.id, result_a);
    first.thread.join();
    EXPECT_EQ(first.result, result_a);
    probe::shared_run run_c;
    ASSERT_TRUE(queue.next_run(&run_c, in_seconds(1)));
    EXPECT_EQ(run_c.requests, 2) << "both waiting requests, now that 127.0.0.2 is free";
    // The endpoints follow arrival: same_endpoint's one first, then the two of other_port in the
    // order it gave them.
    EXPECT_EQ(run_c.endpoints, (std::vector<probe::endpoint>{at(2, 7), at(3, 7), at(2, 8)}));
    queue.run_done(run_c.id, measured(run_c));
    same_endpoint.thread.join();
    other_port.thread.join();
    EXPECT_EQ(same_endpoint.result, other_port.result);
    EXPECT_FALSE(queue.running());
}

// Like at(), for an IPv6 address given as text. The zone is parsed into a string of its own and
// becomes part of the key, so one address in two zones makes two endpoints.
probe::endpoint at6(const char* text, uint16_t port) {
    probe::ipv6_bytes bytes;
    std::string zone;
    EXPECT_TRUE(probe::parse_ipv6_text(text, &bytes, &zone)) << text;
    return probe::endpoint_key(bytes, zone, port);
}

TEST(RunQueue, AddressesOfBothFamiliesShareRunsAndAreKeptApartByHost) {
    probe::run_queue queue(50);
    queued_request mixed, v6_other_port, v6_elsewhere, mapped, zoned;
    submit(queue, mixed, 1, {at(2, 7), at6("::1", 7)}, 30);
    probe::shared_run run_a;
    ASSERT_TRUE(queue.next_run(&run_a));
    EXPECT_EQ(run_a.endpoints, (std::vector<probe::endpoint>{at(2, 7), at6("::1", 7)}));
    // ::1 and 127.0.0.3 are busy; ::ffff:127.0.0.3 is 127.0.0.3; ::1 with a
    // zone and ::2 are other hosts.
    submit(queue, v6_other_port, 1, {at6("::1", 8)}, 30);
    submit(queue, mapped, 1, {at6("::ffff:127.0.0.3", 9)}, 30);
    submit(queue, v6_elsewhere, 1, {at6("::2", 7)}, 30);
    submit(queue, zoned, 1, {at6("fe80::1%lo", 7)}, 30);
    probe::shared_run run_b;
    ASSERT_TRUE(queue.next_run(&run_b, in_seconds(1)));
    // The requests for ::1 and for the mapped address came earlier, yet the later two start now: a
    // request that is blocked does not hold up those behind it.
    EXPECT_EQ(run_b.endpoints, (std::vector<probe::endpoint>{at6("::2", 7), at6("fe80::1%lo", 7)}));
    EXPECT_EQ(run_b.requests, 2);
    queue.run_done(run_b.id, measured(run_b));
    queue.run_done(run_a.id, measured(run_a));
    probe::shared_run run_c;
    ASSERT_TRUE(queue.next_run(&run_c, in_seconds(1)));
    // The mapped address was held back as the IPv4 host it names, but it goes into the run in the
    // form it was given, as an IPv6 endpoint.
    EXPECT_EQ(run_c.endpoints,
              (std::vector<probe::endpoint>{at6("::1", 8), at6("::ffff:127.0.0.3", 9)}));
    queue.run_done(run_c.id, measured(run_c));
    for (queued_request* q : {&mixed, &v6_other_port, &v6_elsewhere, &mapped, &zoned}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
    }
}

// Worker processes, and the pipes they are driven through, are the Linux
// exporter's.
#if !defined(_WIN32)
// What write_job wrote, as bytes.
std::string job_bytes(const probe::worker_job& job) {
    // The whole job is written before anything is read, on one thread. That works only while the
    // job fits into the pipe's buffer, as the few endpoints used here do; a job larger than that
    // would block in write_job for good.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_TRUE(probe::write_job(fds[1], job));
    // Must come before the loop: read() gives 0, and the loop ends, only once no write end is
    // open.
    close(fds[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    return bytes;
}

// Feeds the bytes to read_job as they are, good or bad, and tells whether it took them. As in
// job_bytes, they are written in full first and so must fit into the pipe.
bool read_job_bytes(const std::string& bytes, probe::worker_job* job) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_TRUE(probe::write_all(fds[1], bytes.data(), bytes.size()));
    // With the write end closed, a job that was cut short meets the end of the stream; left open,
    // read_job would wait for the missing bytes forever.
    close(fds[1]);
    bool read = probe::read_job(fds[0], job);
    close(fds[0]);
    return read;
}

// First a round trip over one endpoint of each sort: IPv4, IPv6, IPv6 with a zone, and mapped.
// Then the same bytes are damaged in one place at a time, and the reader must refuse each of them
// instead of handing on an endpoint that no request could have named.
TEST(WorkerJob, CarriesEachFamilyAndRefusesWhatIsNoEndpoint) {
    probe::worker_job job;
    job.rounds = 3;
    job.endpoints = {at(2, 7), at6("::1", 9), at6("fe80::1%lo", 7007), at6("::ffff:127.0.0.2", 7)};
    std::string bytes = job_bytes(job);
    probe::worker_job back;
    ASSERT_TRUE(read_job_bytes(bytes, &back));
    EXPECT_EQ(back.rounds, 3);
    EXPECT_EQ(back.endpoints, job.endpoints);
    std::vector<std::string> hosts;
    for (const probe::listed_target& listed : probe::listed_endpoints(back.endpoints)) {
        hosts.push_back(listed.host + " " + std::to_string(listed.port));
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.3 7", "::1 9", "fe80::1%lo 7007",
                                               "::ffff:127.0.0.2 7"}));

    // Each endpoint is a record after the head: family (2 bytes), port (2),
    // address (16), zone length (1), zone.
    const size_t head = 16;
    // The records are of one size whatever the length of the zone, so the bytes after the head
    // divide evenly by the four endpoints. The first record is the IPv4 one, the second is ::1
    // without a zone.
    const size_t record = (bytes.size() - head) / job.endpoints.size();
    const size_t v4 = head;
    const size_t v6 = head + record;
    // Offsets count from the start of a record: address at 4, zone length at 20, zone from 21 on.
    // So v4 + 4 + 4 is the fifth byte of an address field of which IPv4 uses four; it must be zero
    // there.
    struct {
        const char* name;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"unknown family", v4, 3},
        {"IPv4 address past its fourth byte", v4 + 4 + 4, 1},
        {"IPv4 address with a zone", v4 + 20, 2},
        {"zone longer than its field", v6 + 20, 40},
        {"zone of a character no zone has", v6 + 21, '/'},
        {"zone cut to nothing but its length kept", v6 + 20, 1},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one case's damage cannot be the reason another is
        // refused.
        std::string bad = bytes;
        // A bad character is looked at only if the length covers it, and ::1 has no zone; so the
        // length becomes 1 before the character is put in.
        if (std::string(c.name) == "zone of a character no zone has") {
            bad[v6 + 20] = 1; // a one-byte zone on ::1
        }
        bad[c.offset] = static_cast<char>(c.value);
        // The opposite case: the length says one byte, and that byte is zero, so length and text
        // contradict each other.
        if (std::string(c.name) == "zone cut to nothing but its length kept") {
            bad[v6 + 21] = '\0';
        }
        EXPECT_FALSE(read_job_bytes(bad, &back)) << c.name;
    }
    // One byte missing from the last record is enough: a job is taken whole or not at all.
    EXPECT_FALSE(read_job_bytes(bytes.substr(0, bytes.size() - 1), &back)) << "cut short";
}
#endif

// The runner over worker processes asks for a gathering time: a run waits
// until its leading request has waited that long, so a request sent just
// after it shares its run instead of waiting for the next.
TEST(RunQueue, ARunWaitsForItsLeaderToHaveWaitedTheGatheringTime) {
    probe::run_queue queue(50);
    queued_request first, just_after;
    submit(queue, first, 1, {at(2, 7)}, 30);
    probe::shared_run run;
    bool taken = false;
    auto started = clock_type::now();
    // The runner needs a thread of its own here, since next_run blocks for the gathering time
    // while the second request is being sent. `taken` and `run` are read only after the join.
    std::thread runner(
        [&] { taken = queue.next_run(&run, in_seconds(10), std::chrono::seconds(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sent about 50 ms into the 2 s. The first request is still in the line then, so the count
    // that submit() watches goes from 1 to 2.
    submit(queue, just_after, 1, {at(3, 7)}, 30);
    runner.join();
    ASSERT_TRUE(taken);
    // Less than the full 2 s, because the leader had already waited a little before `started` was
    // taken, and that time counts.
    EXPECT_GE(clock_type::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(run.requests, 2);
    queue.run_done(run.id, measured(run));
    first.thread.join();
    just_after.thread.join();
    EXPECT_EQ(first.result, just_after.result);
}

TEST(RunQueue, ARunGrowsOnlyAsFarAsEveryMembersDeadlineAndTheLimitAllow) {
    // One run of one target and one round: about 1.525 s; two ports of one
    // address need two library runs, about 3 s.
    probe::run_queue queue(50);
    queued_request hurried, same_address, later;
    // With 2.5 s to its answer this leader can afford one library run of about 1.525 s, but not
    // two of about 3 s. So the second port of its address stays out, while the third request, on
    // another address, adds no further library run and joins.
    submit(queue, hurried, 1, {at(2, 7)}, 2.5);
    submit(queue, same_address, 1, {at(2, 8)}, 30); // would need a second library run
    submit(queue, later, 1, {at(3, 7)}, 30);        // fits beside the first
    probe::shared_run run;
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(2, 7), at(3, 7)}));
    queue.run_done(measured(run));
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(2, 8)}));
    queue.run_done(measured(run));

    // The limit on one run: 100 targets at 100 rounds take about 51.8 s; each
    // request of 50 alone is under the 50 s, together they are not.
    probe::run_queue limited(50);
    std::vector<probe::endpoint> first_half, second_half;
    for (int i = 0; i < 50; ++i) {
        first_half.push_back(at(10 + i, 7));
        second_half.push_back(at(100 + i, 7));
    }
    queued_request one, two;
    submit(limited, one, 100, first_half, 300);
    submit(limited, two, 100, second_half, 300);
    ASSERT_TRUE(limited.next_run(&run));
    EXPECT_EQ(run.requests, 1);
    limited.run_done(measured(run));
    ASSERT_TRUE(limited.next_run(&run));
    EXPECT_EQ(run.requests, 1);
    limited.run_done(measured(run));
    // Leaving a request out of a run only delays it: each of the five is granted in the end.
    for (queued_request* q : {&hurried, &same_address, &later, &one, &two}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
    }
}

TEST(RunQueue, AWaiterWhoseTurnWouldComeTooLateLeavesAtItsLatestStart) {
    probe::run_queue queue(50);
    queued_request running, hurried, patient;
    submit(queue, running, 1, {at(2, 7)}, 30);
    probe::shared_run run;
    ASSERT_TRUE(queue.next_run(&run)); // under way, not finished
    auto submitted = clock_type::now();
    // The run would take about 1.525 s, so with 1.8 s to the answer it has to start within 0.275
    // s. No next_run is called while it waits, so only its own deadline can end the wait.
    submit(queue, hurried, 1, {at(3, 7)}, 1.8); // must start within about 0.3 s
    submit(queue, patient, 1, {at(4, 7)}, 30);
    hurried.thread.join();
    double waited = std::chrono::duration<double>(clock_type::now() - submitted).count();
    EXPECT_EQ(hurried.outcome, static_cast<int>(probe::admission::timed_out));
    // Not at once, as if it had been refused on arrival, and well before the 30 s of the others.
    // The upper bound is wide, so that a busy machine does not fail the test.
    EXPECT_GT(waited, 0.2);
    EXPECT_LT(waited, 5.0);
    // Only `patient` is left in the line: the one that timed out has taken itself off, so the next
    // run does not probe its target.
    EXPECT_EQ(queue.waiting(), 1);
    queue.run_done(measured(run));
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(4, 7)}));
    queue.run_done(measured(run));
    for (queued_request* q : {&running, &patient}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
    }
}

// close() has to reach requests in three places: in a run that has not ended, in the line, and not
// yet arrived. Each gets `closed` rather than being left to its deadline, which would hold up the
// end of the program.
TEST(RunQueue, ClosingAnswersTheRunUnderWayTheWaitersAndLaterCallers) {
    probe::run_queue queue(50);
    queued_request in_run, waiting;
    submit(queue, in_run, 1, {at(2, 7)}, 30);
    probe::shared_run run;
    ASSERT_TRUE(queue.next_run(&run));
    submit(queue, waiting, 5, {at(3, 7)}, 30);
    queue.close();
    for (queued_request* q : {&in_run, &waiting}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::closed));
    }
    queue.run_done(measured(run)); // the abandoned run ending later changes nothing
    // A closed queue gives the runner no more work, which is how a loop around next_run comes to
    // its end.
    EXPECT_FALSE(queue.next_run(&run));
    probe::run_request late;
    late.rounds = 1;
    late.endpoints = {at(4, 7)};
    late.answer_by = in_seconds(30);
    std::shared_ptr<const probe::shared_result> result;
    // Called on the test's own thread: it returns at once, without joining a line that nobody
    // serves any more.
    EXPECT_EQ(queue.wait_for_run(late, &result), probe::admission::closed);
}

TEST(RunQueue, ClientAddressesTakeTurnsLeadingRuns) {
    // One address queues three requests that cannot share a run (other
    // rounds each); a second address's request, queued last, leads the run
    // after the first, and the first address's next one comes after it.
    probe::run_queue queue(50);
    queued_request a1, a2, a3, b1;
    // The source text is what the queue takes turns by; the endpoints play no part in that. The
    // rounds differ in each request, so they name the run each one led.
    submit(queue, a1, 2, {at(2, 7)}, 60, "127.0.0.2");
    submit(queue, a2, 3, {at(2, 7)}, 60, "127.0.0.2");
    submit(queue, a3, 4, {at(2, 7)}, 60, "127.0.0.2");
    submit(queue, b1, 1, {at(3, 7)}, 60, "127.0.0.3");
    std::vector<int> order;
    probe::shared_run run;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.next_run(&run));
        order.push_back(run.rounds);
        queue.run_done(measured(run));
    }
    // a1 leads as the oldest. Then it is the other address's turn, so b1 with 1 round goes before
    // a2 and a3, though it came last; those two keep their own order.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
    for (queued_request* q : {&a1, &a2, &a3, &b1}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
    }
}

TEST(RunQueue, HundredsWaitingFromOneAddressDelayAnotherByTheRunUnderWayAlone) {
    // One address queues 300 requests that cannot share a run (other rounds
    // each, all on one endpoint, so no two runs overlap); a second address's
    // request, queued last on the same endpoint, leads the run after the one
    // under way, not the 300th.
    probe::run_queue queue(50);
    // Held by pointer, because the threads keep references to the requests: a vector of the
    // objects themselves would have to move them as it grows, and an object with atomics and a
    // running thread cannot be moved that way.
    std::vector<std::unique_ptr<queued_request>> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(std::make_unique<queued_request>());
        // Rounds go from 1 to 300, so each request needs a run of its own and each run can be told
        // by its rounds. The deadline of 600 s keeps any of them from leaving the line by itself.
        submit(queue, *many.back(), 1 + i, {at(2, 7)}, 600, "127.0.0.2");
    }
    probe::shared_run run;
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.rounds, 1) << "the first address's oldest";
    queued_request other;
    submit(queue, other, 1000, {at(2, 7)}, 600, "127.0.0.3");
    queue.run_done(measured(run));
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.rounds, 1000) << "the other address's request leads the next run";
    EXPECT_EQ(run.requests, 1);
    queue.run_done(measured(run));
    other.thread.join();
    EXPECT_EQ(other.outcome, static_cast<int>(probe::admission::granted));
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.rounds, 2) << "then the first address's next oldest";
    // Running the rest would add nothing. Closing answers the 298 still in the line and the one
    // whose run was just taken, so that all threads can be joined.
    queue.close();
    for (auto& q : many) {
        q->thread.join();
    }
    EXPECT_EQ(many[0]->outcome, static_cast<int>(probe::admission::granted));
}

// The client is watched at three moments: while its request waits, as it arrives, and as the
// runner picks the next run. In none of them may a target be probed for an answer that nobody will
// read.
TEST(RunQueue, AWaiterWhoseClientHasGoneLeavesBeforeItsRun) {
    probe::run_queue queue(50);
    queued_request running, gone, staying;
    submit(queue, running, 1, {at(2, 7)}, 30);
    probe::shared_run run;
    ASSERT_TRUE(queue.next_run(&run)); // under way
    submit(queue, gone, 7, {at(3, 7)}, 3600);
    submit(queue, staying, 1, {at(4, 7)}, 30);
    // The deadline is an hour away, so the join below can only return because the queue asks about
    // the client again and again while it waits.
    gone.client_gone = true;
    gone.thread.join(); // within a tenth of a second, not at its deadline
    EXPECT_EQ(gone.outcome, static_cast<int>(probe::admission::given_up));
    EXPECT_EQ(queue.waiting(), 1);
    // Gone before it joins the line: it never does.
    probe::run_request gone_before;
    gone_before.rounds = 1;
    gone_before.endpoints = {at(6, 7)};
    gone_before.answer_by = in_seconds(30);
    std::shared_ptr<const probe::shared_result> nothing;
    // The question is answered with yes from the start, so the call returns on this thread and the
    // number waiting stays at 1, which is `staying`.
    EXPECT_EQ(queue.wait_for_run(gone_before, &nothing, [] { return true; }),
              probe::admission::given_up);
    EXPECT_EQ(queue.waiting(), 1);
    // Gone just before the runner takes the next run: the runner sees it.
    queued_request gone_late;
    submit(queue, gone_late, 1, {at(5, 7)}, 30);
    gone_late.client_gone = true;
    queue.run_done(measured(run));
    // Whether the waiting thread or the runner notices first is left open; either way the run may
    // hold only the endpoint of `staying`.
    ASSERT_TRUE(queue.next_run(&run));
    EXPECT_EQ(run.endpoints, (std::vector<probe::endpoint>{at(4, 7)}))
        << "no run for the ones gone";
    queue.run_done(measured(run));
    gone_late.thread.join();
    EXPECT_EQ(gone_late.outcome, static_cast<int>(probe::admission::given_up));
    for (queued_request* q : {&running, &staying}) {
        q->thread.join();
        EXPECT_EQ(q->outcome, static_cast<int>(probe::admission::granted));
    }
}

// A resolver that holds every look-up until it is let go.
struct held_resolver {
    // Guards `released`, on which each look-up waits. `calls` is atomic instead, since tests read
    // it while look-ups hold their threads.
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    std::atomic<int> calls{0};

    std::vector<probe::host_address> look_up(const std::vector<std::string>& hosts,
                                             probe::look_up_family) {
        // Counted before it blocks, so a test that sees the count go up knows that the look-up has
        // begun and holds its slot.
        ++calls;
        std::unique_lock<std::mutex> lock(mutex);
        released_changed.wait(lock, [&] { return released; });
        // One address for each host asked, as a caller matches them by position; each is
        // 127.0.0.2.
        return std::vector<probe::host_address>(hosts.size(), probe::ipv4_host(0x0200007Fu));
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        // Wakes every look-up held, not just one. `released` stays true, so later look-ups do not
        // block at all.
        released_changed.notify_all();
    }
};

TEST(LookUpPool, BeyondItsSlotsRefusesAtOnceAndAGivenUpLookUpKeepsItsSlotUntilItEnds) {
    // Shared with the function given to the pool: a look-up that was given up still runs inside
    // the resolver, so it must not disappear as long as the pool can call it.
    auto resolver = std::make_shared<held_resolver>();
    probe::look_up_pool pool(
        2, [resolver](const std::vector<std::string>& hosts, probe::look_up_family family) {
            return resolver->look_up(hosts, family);
        });
    std::vector<probe::host_address> found;
    auto never = [] { return false; };
    // The first gives up at its limit, the second when its client goes.
    EXPECT_EQ(
        pool.resolve({"a.test"}, probe::look_up_family::by_default, in_seconds(0.2), never, &found),
        probe::look_up_outcome::too_slow);
    std::atomic<bool> gone{false};
    std::thread second([&] {
        EXPECT_EQ(pool.resolve(
                      {"b.test"}, probe::look_up_family::by_default, in_seconds(60),
                      [&] { return gone.load(); }, &found),
                  probe::look_up_outcome::given_up);
    });
    // Setting `gone` earlier could end the request before its look-up had begun, and the second
    // slot would then stay free.
    wait_until([&] { return resolver->calls == 2; });
    gone = true;
    second.join();
    // Both look-ups still hold their threads: a third is refused at once.
    auto started = clock_type::now();
    // Both callers have left, but the system's look-up cannot be broken off, so their threads are
    // still taken. With a limit of 60 s, the quick answer shows that a full pool refuses instead
    // of queueing.
    EXPECT_EQ(
        pool.resolve({"c.test"}, probe::look_up_family::by_default, in_seconds(60), never, &found),
        probe::look_up_outcome::busy);
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - started).count(), 5.0);
    // Still two: the refused request did not reach the resolver.
    EXPECT_EQ(resolver->calls, 2);
    EXPECT_EQ(pool.running(), 2);
    resolver->release();
    // Letting the resolver go is not enough: a slot is free only once its thread has finished, and
    // asking sooner could still find the pool busy.
    wait_until([&] { return pool.running() == 0; });
    ASSERT_EQ(pool.resolve({"d.test", "e.test"}, probe::look_up_family::by_default, in_seconds(60),
                           never, &found),
              probe::look_up_outcome::done);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, 0x0200007Fu);
}

// A request head and how it must be framed. `reason` is looked at only when `expected` is
// malformed; elsewhere it stays empty.
struct head_case {
    const char* name;
    const char* head;
    probe::head_framing expected;
    const char* reason; // part of it, for malformed
};

class HeadFraming : public testing::TestWithParam<head_case> {};

// Three answers are possible: complete, a body announced, or malformed. For the last the reason
// must name the cause on a single line.
TEST_P(HeadFraming, RefusesWhatCouldBeFramedTwoWays) {
    const head_case& c = GetParam();
    probe::request_head head;
    EXPECT_EQ(probe::frame_head(c.head, &head), c.expected) << head.reason;
    if (c.expected == probe::head_framing::malformed) {
        EXPECT_NE(head.reason.find(c.reason), std::string::npos) << head.reason;
        EXPECT_EQ(head.reason.find('\n'), std::string::npos);
    }
}

using hf = probe::head_framing;
// A length of zero in any spelling, 0 or 000, announces no body. A lone line feed is refused
// because one reader ends the line there and finds a Content-Length, while another takes the same
// text for part of X-A's value. Two lengths are refused even when they agree, and so is a length
// of 0 beside a transfer coding: there must be one place that says where the request ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadFraming,
    testing::Values(
        head_case{"plain", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", hf::complete, ""},
        head_case{"no_headers", "GET / HTTP/1.0\r\n\r\n", hf::complete, ""},
        head_case{"length_zero", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", hf::complete, ""},
        head_case{"length_zeros", "GET / HTTP/1.1\r\ncontent-length:  000 \r\n\r\n", hf::complete,
                  ""},
        head_case{"length", "GET / HTTP/1.1\r\nContent-Length: 44\r\n\r\n", hf::announces_body, ""},
        head_case{"length_any_case", "GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 1\r\n\r\n",
                  hf::announces_body, ""},
        head_case{"chunked", "GET / HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n",
                  hf::announces_body, ""},
        head_case{"bare_line_feed",
                  "GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: 1\nContent-Length: 44\r\n\r\n",
                  hf::malformed, "without CR LF"},
        head_case{"bare_carriage_return", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", hf::malformed,
                  "without CR LF"},
        head_case{"blank_before_colon", "GET / HTTP/1.1\r\nContent-Length : 44\r\n\r\n",
                  hf::malformed, "NAME: VALUE"},
        head_case{"tab_before_colon", "GET / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n",
                  hf::malformed, "NAME: VALUE"},
        head_case{"no_colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", hf::malformed, "NAME: VALUE"},
        head_case{"empty_name", "GET / HTTP/1.1\r\n: x\r\n\r\n", hf::malformed, "NAME: VALUE"},
        head_case{"folded", "GET / HTTP/1.1\r\nX-A: 1\r\n Content-Length: 44\r\n\r\n",
                  hf::malformed, "folded"},
        head_case{"folded_by_tab", "GET / HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n", hf::malformed,
                  "folded"},
        head_case{"two_lengths_alike",
                  "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", hf::malformed,
                  "twice"},
        head_case{"two_lengths",
                  "GET / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 44\r\n\r\n",
                  hf::malformed, "twice"},
        head_case{"length_list", "GET / HTTP/1.1\r\nContent-Length: 0, 44\r\n\r\n", hf::malformed,
                  "one decimal number"},
        head_case{"length_signed", "GET / HTTP/1.1\r\nContent-Length: +4\r\n\r\n", hf::malformed,
                  "one decimal number"},
        head_case{"length_empty", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", hf::malformed,
                  "one decimal number"},
        head_case{"two_codings",
                  "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n",
                  hf::malformed, "twice"},
        head_case{"length_and_coding",
                  "GET / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
                  hf::malformed, "both"},
        head_case{"control_in_value", "GET / HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", hf::malformed,
                  "control character"}),
    [](const testing::TestParamInfo<head_case>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(HeadFraming, HandsTheLibraryTheRequestLineWithoutItsQuery) {
    probe::request_head head;
    ASSERT_EQ(probe::frame_head("GET /probe?target=a&rounds=2 HTTP/1.1\r\nHost: x\r\n\r\n", &head),
              probe::head_framing::complete);
    EXPECT_EQ(head.target, "/probe?target=a&rounds=2");
    // Only the query is cut out; the version and the header lines go on unchanged, down to the
    // blank line that ends the head.
    EXPECT_EQ(head.for_library, "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(HeadFraming, BareLineBreaksAreSeenAsTheyArriveAndACarriageReturnAtTheEndWaits) {
    // The second argument is where to begin, so that bytes already searched need not be searched
    // again when more arrive.
    EXPECT_TRUE(probe::has_bare_line_break("GET / HTTP/1.1\nHost", 0));
    EXPECT_TRUE(probe::has_bare_line_break("\n", 0));
    EXPECT_TRUE(probe::has_bare_line_break("GET / HTTP/1.1\rHost", 0));
    // A carriage return at the very end cannot be judged yet: the next bytes received may begin
    // with its line feed.
    EXPECT_FALSE(probe::has_bare_line_break("GET / HTTP/1.1\r", 0)) << "its line feed may follow";
    EXPECT_FALSE(probe::has_bare_line_break("GET / HTTP/1.1\r\nHost: x\r\n", 0));
    // The search starts on the line feed at index 2, so it has to look back one byte to see that
    // its carriage return is there.
    EXPECT_FALSE(probe::has_bare_line_break("a\r\n", 2)) << "the carriage return is before `from`";
}

TEST(HeadFraming, TokensMatchInAnyCase) {
    // The whole text is compared: a blank after it, or only the beginning of the token, is no
    // match.
    EXPECT_TRUE(probe::same_token("Cross-Site", "cross-site"));
    EXPECT_TRUE(probe::same_token("SAME-SITE", "same-site"));
    EXPECT_FALSE(probe::same_token("cross-site ", "cross-site"));
    EXPECT_FALSE(probe::same_token("cross", "cross-site"));
}

// A request's own plan: hosts with the addresses they resolved to.
probe::measurement_plan own_plan(const std::vector<std::pair<std::string, uint32_t>>& hosts) {
    // Ids count from 1 in the order given, and each port is 7, as in the shared run's endpoints;
    // address and port are what the two are matched by. The address address_none makes a host that
    // did not resolve.
    std::vector<probe::listed_target> listed;
    std::vector<probe::host_address> addresses;
    for (const auto& host : hosts) {
        probe::listed_target target;
        target.id = static_cast<uint32_t>(listed.size() + 1);
        target.host = host.first;
        target.port = 7;
        listed.push_back(target);
        addresses.push_back(probe::ipv4_host(host.second));
    }
    return probe::plan_runs(listed, addresses);
}

// An answered target of the shared run. The score is used for the mean as well, so a figure in an
// answer shows which endpoint it came from. The host is a text that must not turn up in any
// request's answer.
probe::measured_target shared_target(uint32_t id, uint32_t address, double score, int rank) {
    probe::measured_target target;
    target.outcome = probe::target_outcome::answered;
    target.run = 1;
    target.report.id = id;
    target.report.host = "shared run's own text";
    target.report.port = 7;
    target.report.address = address;
    target.report.score = score;
    target.report.mean_ms = score;
    target.report.rank = rank;
    target.report.replies = 5;
    return target;
}

TEST(ShareAnswer, EachRequestGetsItsOwnTargetsTextsAndRanks) {
    // A shared run of four endpoints, ranked among all four.
    const uint32_t a = 0x0200007F, b = 0x0300007F, c = 0x0400007F, d = 0x0500007F;
    probe::shared_result shared;
    shared.endpoints = {probe::endpoint_key(a, 7), probe::endpoint_key(b, 7),
                        probe::endpoint_key(c, 7), probe::endpoint_key(d, 7)};
    shared.result.rounds = 3;
    shared.result.runs = 1;
    shared.result.expected_replies = 15;
    // The ids are the shared run's own: b is 2 here but 3 in the request below, so results have to
    // be matched by endpoint and not by id.
    shared.result.targets = {shared_target(3, c, 1.0, 1), shared_target(2, b, 2.0, 2),
                             shared_target(4, d, 3.0, 3)};
    probe::measured_target silent;
    silent.outcome = probe::target_outcome::no_reply;
    silent.run = 1;
    silent.report.id = 1;
    silent.report.address = a;
    silent.report.status = PROBE_ERR_NO_REPLY;
    shared.result.targets.push_back(silent);

    // The request names d, a, b by other texts, repeats b by name and has a
    // name that did not resolve; c belongs to another request.
    probe::measurement_plan plan = own_plan({{"far", d},
                                             {"quiet", a},
                                             {"near", b},
                                             {"near-again", b},
                                             {"nowhere", probe::address_none}});
    probe::measurement answer = probe::answer_from_shared_run(plan, shared);

    ASSERT_EQ(answer.targets.size(), 5u);
    std::vector<std::string> hosts;
    for (const auto& target : answer.targets) {
        hosts.push_back(target.report.host);
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"near", "far", "quiet", "near-again", "nowhere"}))
        << "answered by score, then the rest in the order given; c is not there";
    // Here b moves from rank 2 to 1 and d from 3 to 2, because c, which led the shared run, was
    // not asked for by this request.
    EXPECT_EQ(answer.targets[0].report.rank, 1) << "ranked among its own targets, not c";
    EXPECT_EQ(answer.targets[0].report.id, 3u);
    EXPECT_EQ(answer.targets[1].report.rank, 2);
    EXPECT_EQ(answer.targets[1].report.id, 1u);
    EXPECT_DOUBLE_EQ(answer.targets[1].report.mean_ms, 3.0) << "d's figures";
    EXPECT_EQ(answer.targets[2].outcome, probe::target_outcome::no_reply);
    // A second name for an address already in the request is not given the figures again; it
    // points to id 3, the first name that has them.
    EXPECT_EQ(answer.targets[3].outcome, probe::target_outcome::duplicate);
    EXPECT_EQ(answer.targets[3].duplicate_of, 3u);
    EXPECT_EQ(answer.targets[3].report.status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(answer.targets[4].outcome, probe::target_outcome::unresolved);
    EXPECT_EQ(answer.targets[4].report.status, PROBE_ERR_UNRESOLVED);
    // Taken over from the shared run as they are, for they describe the run and not the targets of
    // one request.
    EXPECT_EQ(answer.expected_replies, 15);
    EXPECT_EQ(answer.runs, 1);
    // What this request puts into a run: its endpoints in the order given, with b only once and
    // without the name that has no address.
    EXPECT_EQ(probe::endpoints_to_measure(plan),
              (std::vector<probe::endpoint>{probe::endpoint_key(d, 7), probe::endpoint_key(a, 7),
                                            probe::endpoint_key(b, 7)}));
}

// Gives figures to an answered target only. They are in milliseconds and percent, as a measurement
// holds them; 45 replies of the 50 expected make the loss of 10 percent.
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
    // The ids are out of order on purpose of the ranking: id 3 answered and so comes first. Texts
    // written in the order of the request therefore differ from those written in this one.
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

// Picks the sample lines of one metric. The name must be followed by a brace or a blank, so that a
// longer name with the same beginning is not taken too; help and type lines start with '#' and do
// not match.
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
    // Milliseconds become seconds, 12.5 to 0.0125, and the loss of 10 percent becomes a ratio of
    // 0.1. Targets without an answer have no line at all, since a 0 would read as a measured time.
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_mean_seconds"),
              (lines{"sorvane_rtt_mean_seconds{target=\"127.0.0.2:7007\"} 0.0125"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_rms_seconds"),
              (lines{"sorvane_rtt_rms_seconds{target=\"127.0.0.2:7007\"} 0.01275"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_stddev_seconds"),
              (lines{"sorvane_rtt_stddev_seconds{target=\"127.0.0.2:7007\"} 0.0025"}));
    EXPECT_EQ(sample_lines(text, "sorvane_loss_ratio"),
              (lines{"sorvane_loss_ratio{target=\"127.0.0.2:7007\"} 0.1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_score_seconds"),
              (lines{"sorvane_score_seconds{target=\"127.0.0.2:7007\"} 0.163"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rank"),
              (lines{"sorvane_rank{target=\"127.0.0.2:7007\"} 1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_replies"),
              (lines{"sorvane_replies{target=\"127.0.0.5\"} 0",
                     "sorvane_replies{target=\"127.0.0.2:7007\"} 45"}))
        << "a target probed without reply has 0 replies; one never probed has none";
    // The target that was not measured has status 0 and yet a success of 0 above, so success
    // cannot be read off the status alone.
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

// Reads the text from top to bottom. A help line opens a family and sets `current`; the type line
// and the samples that follow must then belong to that family until the next help line.
TEST(ProbeMetrics, EveryFamilyHasHelpAndTypeOnceBeforeItsSamples) {
    std::string text = probe::probe_metrics_text(mixed_measurement(), {"a", "b", "c", "d"});
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> families;
    std::string current;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "# HELP ") == 0) {
            // The name runs from column 7, just after "# HELP ", to the next blank.
            current = line.substr(7, line.find(' ', 7) - 7);
            for (const std::string& seen : families) {
                EXPECT_NE(seen, current) << "family given twice";
            }
            families.push_back(current);
        } else if (line.compare(0, 7, "# TYPE ") == 0) {
            EXPECT_EQ(line, "# TYPE " + current +
                                (current == "sorvane_rtt_seconds" ? " histogram" : " gauge"));
        } else {
            // Comparing only the beginning is enough and also needed: the samples of a histogram
            // add endings such as _bucket, _sum and _count to the family's name.
            EXPECT_EQ(line.compare(0, current.size(), current), 0)
                << "sample outside its family: " << line;
        }
    }
    // The library's figures and status (9), the histogram, the run's (5),
    // and a gauge for each derived figure of the field list that has one.
    size_t gauges = 0;
    // Counted from the field list, so a derived figure added there with a gauge changes the number
    // expected here by itself; the fixed 15 is 9 + 1 + 5.
    for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
        gauges += figure.gauge.empty() ? 0 : 1;
    }
    EXPECT_EQ(families.size(), 15 + gauges);
}

TEST(ProbeMetrics, EscapesLabelValues) {
    // In the value a backslash, a double quote and a line feed each become two characters; any of
    // them left as it is would break the line or end the value early.
    EXPECT_EQ(probe::escaped_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    probe::measurement result = mixed_measurement();
    // Leaves only the first target, whose id is 3, so two empty labels have to come before its
    // own.
    result.targets.resize(1);
    std::string text = probe::probe_metrics_text(result, {"", "", "host\\x:7"});
    EXPECT_NE(text.find("sorvane_probe_success{target=\"host\\\\x:7\"} 1\n"), std::string::npos)
        << text;
}

// Each counter has a value of its own, so two that were mixed up in the text would show.
TEST(ExporterMetrics, CountersAndBuildInfo) {
    probe::exporter_counters counters;
    counters.runs = 12;
    counters.failed_runs = 2;
    counters.refused_bad_request = 3;
    counters.refused_queue_full = 4;
    counters.refused_timeout = 5;
    counters.refused_body = 7;
    counters.refused_source_busy = 8;
    counters.refused_look_ups_busy = 9;
    // Requests whose client left before the run have their own counter but come out among the
    // refused ones, with the reason client_gone.
    counters.left_before_run = 10;
    // The refused connections are an array with one place for each reason, indexed by the
    // enumerator. A reason never counted, such as slow_head, still gets its line, with 0.
    counters.refused_connections[static_cast<size_t>(probe::connection_refusal::connections)] = 11;
    counters
        .refused_connections[static_cast<size_t>(probe::connection_refusal::source_connections)] =
        12;
    counters.refused_connections[static_cast<size_t>(probe::connection_refusal::large_header)] = 13;
    counters.waiting = 6;
    counters.connections_open = 14;
    counters.running = true;
    std::string text = probe::exporter_metrics_text(counters, "1.2.3");
    // The line feeds belong to what is looked for: the first ties the name to the start of a line,
    // and the last keeps a value of 3 from matching 30.
    for (const char* expected : {
             "# TYPE sorvane_exporter_runs_total counter\nsorvane_exporter_runs_total 12\n",
             "\nsorvane_exporter_failed_runs_total 2\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"bad_request\"} 3\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"queue_full\"} 4\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"timeout\"} 5\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"body\"} 7\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"source_busy\"} 8\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"look_ups_busy\"} 9\n",
             "\nsorvane_exporter_refused_requests_total{reason=\"client_gone\"} 10\n",
             "# TYPE sorvane_exporter_refused_connections_total counter\n",
             "\nsorvane_exporter_refused_connections_total{reason=\"connections\"} 11\n",
             "\nsorvane_exporter_refused_connections_total{reason=\"source_connections\"} 12\n",
             "\nsorvane_exporter_refused_connections_total{reason=\"large_header\"} 13\n",
             "\nsorvane_exporter_refused_connections_total{reason=\"slow_head\"} 0\n",
             "\nsorvane_exporter_requests_waiting 6\n",
             "# TYPE sorvane_exporter_connections_open gauge\nsorvane_exporter_connections_open "
             "14\n",
             "\nsorvane_exporter_run_in_progress 1\n",
             "\nsorvane_exporter_build_info{version=\"1.2.3\"} 1\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// Puts the program's name in front, because the parser gets its arguments as main() does. `args`
// is a copy, so the caller's list stays as it was.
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

    // Port 0 is accepted here, though not in a target: serving on it means any free port.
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

// Each row must fail for its own reason, so a part of the message is checked and not only the
// refusal. --serve and --watch exclude each other, and --serve takes no targets, while --watch
// needs some. An exponent as in 1e3 is not read as a number of seconds.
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
        // The first two arguments name the row in a failure, so a new row needs at least two.
        EXPECT_FALSE(outcome.run) << c.args[0] << " " << c.args[1];
        EXPECT_NE(outcome.error.find(c.message), std::string::npos) << outcome.error;
    }
}

TEST(WatchEntry, JsonIsOneCompleteObjectALineWithItsTimestampFirst) {
    std::string line = probe::watch_entry(mixed_measurement(), probe::output_format::json,
                                          "2026-12-24T13:45:07.250Z", 3, false);
    // The only line feed is the last character. One inside the object would split it for a reader
    // that takes a line at a time.
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The ordered type keeps the keys as they were written; the library's usual one sorts them,
    // and the first key would then say nothing about the text.
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(object.begin().key(), "timestamp");
    EXPECT_EQ(object["timestamp"], "2026-12-24T13:45:07.250Z");
    EXPECT_EQ(object["sequence"], 3);
    ASSERT_EQ(object["targets"].size(), 4u);
    // The targets stay in ranked order, so the first one is id 3.
    EXPECT_EQ(object["targets"][0]["id"], 3);
}

TEST(WatchEntry, CsvHeaderOnlyBeforeTheFirstMeasurement) {
    // The sequence number decides about the header: 1 writes it, 2 does not, so the output of many
    // calls joins up into one table with a single header.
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
    // An ASSERT, because the checks below use fixed positions: in 2026-12-24T13:45:07.250Z the T
    // is at 10, the point at 19 and the Z at 23.
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp.back(), 'Z');
}

} // namespace
