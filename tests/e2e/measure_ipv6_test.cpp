// IPv4 and IPv6 endpoints in one list, measured through the exported entry
// against echoes on loopback: each family in runs of its own, one ranking
// over all of them; an IPv6 echo's copies counted as an IPv4 one's are.
#include "echo_responder.h"
#include "ipv6_echo.h"
#include "measure_call.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

echo_behaviour delayed(uint32_t ms) {
    echo_behaviour behaviour;
    behaviour.delay_ms = ms;
    return behaviour;
}

TEST(MeasureMixedFamilies, RanksIpv4AndIpv6TogetherByTheirDelays) {
    ipv6_echo slow6(60);
    echo_responder middle4("127.0.24.60", delayed(30));
    ipv6_echo fast6(0);
    ASSERT_TRUE(slow6.ok() && fast6.ok());
    ASSERT_TRUE(middle4.ok()) << middle4.failure();
    measure_call call;
    call.add("::1", slow6.port(), 1)
        .add("127.0.24.60", middle4.port(), 2)
        .add("::1", fast6.port(), 3);
    ASSERT_EQ(call.run(2), PROBE_OK);
    middle4.stop();

    // One IPv4 run, then one IPv6 run per port of ::1.
    EXPECT_EQ(call.result.runs, 3u);
    EXPECT_EQ(call.result.answered, 3u);
    EXPECT_EQ(call.of(2)->run, 1u);
    EXPECT_EQ(call.of(1)->run, 2u);
    EXPECT_EQ(call.of(3)->run, 3u);
    std::vector<uint32_t> ids;
    for (const sorvane_target_report& report : call.reports) {
        ids.push_back(report.id);
        EXPECT_EQ(report.status, PROBE_OK) << report.id;
        EXPECT_EQ(report.figures.replies, 10) << report.id;
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(call.of(2)->family, SORVANE_FAMILY_IPV4);
    EXPECT_EQ(call.of(1)->family, SORVANE_FAMILY_IPV6);
    EXPECT_GE(call.of(1)->figures.min_ms, 60.0);
    EXPECT_GE(call.of(2)->figures.min_ms, 30.0);
    EXPECT_EQ(call.result.figures.replies, 30);
}

// Every probe echoed twice: the copies are replies as sorvane() counts them
// and duplicates in the derived figures.
TEST(MeasureMixedFamilies, Ipv6CopiesCountAsDuplicates) {
    ipv6_echo twice(0, true);
    ASSERT_TRUE(twice.ok());
    measure_call call;
    call.add("::1", twice.port(), 1);
    ASSERT_EQ(call.run(1), PROBE_OK);
    const sorvane_figures& figures = call.of(1)->figures;
    EXPECT_EQ(figures.replies, 10);
    EXPECT_EQ(figures.unique_replies, 5u);
    EXPECT_EQ(figures.duplicates, 5u);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.loss_percent, -100.0);
}

// A name with both families under SORVANE_RESOLVE_BOTH: two targets with
// the endpoint's id, IPv4 first in the list's runs, each in its own family;
// only the IPv6 one answers here.
TEST(MeasureMixedFamilies, BothFamiliesOfANameAreTargetsOfTheirOwn) {
    ipv6_echo echo(0);
    ASSERT_TRUE(echo.ok());
    const char* path = "measure_ipv6_test_hosts";
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("127.0.24.70 both.test\n::1 both.test\n", file);
    std::fclose(file);
    measure_call call;
    call.add("both.test", echo.port(), 5);
    call.options.hosts_file = path;
    call.options.family = SORVANE_RESOLVE_BOTH;
    int32_t status = call.run(1);
    std::remove(path);
    ASSERT_EQ(status, PROBE_OK);
    ASSERT_EQ(call.result.report_count, 2u);
    EXPECT_EQ(call.result.runs, 2u);
    const sorvane_target_report& first = call.reports[0];
    const sorvane_target_report& second = call.reports[1];
    EXPECT_EQ(first.id, 5u);
    EXPECT_EQ(second.id, 5u);
    EXPECT_EQ(first.endpoint_index, 0u);
    EXPECT_EQ(second.endpoint_index, 0u);
    EXPECT_EQ(first.family, SORVANE_FAMILY_IPV6); // answered, so ranked first
    EXPECT_EQ(first.status, PROBE_OK);
    EXPECT_EQ(first.run, 2u);
    EXPECT_STREQ(first.address_text, "::1");
    EXPECT_EQ(second.family, SORVANE_FAMILY_IPV4);
    EXPECT_EQ(second.status, PROBE_ERR_NO_REPLY);
    EXPECT_EQ(second.run, 1u);
    EXPECT_STREQ(second.address_text, "127.0.24.70");
}

} // namespace
