// IPv6 on ::1 through the platform's calls and the measurement entry: the
// socket, its send and receive, literals, a measured loopback target, and a
// socket that cannot be had. In the lean suites, so both Windows builds run
// it under Wine.
#include "ipv6_echo.h"
#include "measure/resolve.h"
#include "measure_call.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const uint8_t LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(Ipv6Platform, SendsToLoopbackAndReadsTheSource) {
    ipv6_echo echo;
    ASSERT_TRUE(echo.ok());
    ASSERT_EQ(g_platform.net_start(0x0202), 0);
    plat_socket sock = g_platform.udp_open_family(PLAT_AF_INET6);
    ASSERT_NE(sock, PLAT_INVALID_SOCKET);
    ASSERT_EQ(g_platform.udp_bind_any_family(sock, PLAT_AF_INET6), 0);
    plat_address to = {};
    ASSERT_EQ(g_platform.parse_ipv6("::1", &to), 1);
    to.port = plat_htons(echo.port());
    const uint8_t probe[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(g_platform.udp_send_to(sock, probe, 8, &to), PLAT_SEND_OK);
    ASSERT_EQ(g_platform.wait_readable(sock, 2000000), 1);
    uint8_t back[8] = {};
    int length = 0;
    plat_address from = {};
    ASSERT_EQ(g_platform.udp_receive_from(sock, back, 8, &length, &from), PLAT_RECEIVE_DATAGRAM);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::memcmp(back, probe, 8), 0);
    EXPECT_EQ(from.family, PLAT_AF_INET6);
    EXPECT_EQ(from.port, to.port);
    EXPECT_EQ(std::memcmp(from.address6, LOOPBACK6, 16), 0);
    EXPECT_EQ(from.address, 0u);
    g_platform.udp_close(sock);
    g_platform.net_stop();
}

struct literal_case {
    const char* name;
    const char* text;
    bool read;
    uint8_t first_byte;
    uint32_t scope;
};

class Ipv6Literal : public ::testing::TestWithParam<literal_case> {};

TEST_P(Ipv6Literal, IsReadWithoutALookUp) {
    const literal_case& c = GetParam();
    plat_address address = {};
    ASSERT_EQ(parse_ipv6_literal(c.text, &address), c.read);
    if (c.read) {
        EXPECT_EQ(address.family, PLAT_AF_INET6);
        EXPECT_EQ(address.address6[0], c.first_byte);
        EXPECT_EQ(address.scope_id, c.scope);
        EXPECT_EQ(address.port, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Literal,
    ::testing::Values(literal_case{"Loopback", "::1", true, 0, 0},
                      literal_case{"Bracketed", "[::1]", true, 0, 0},
                      literal_case{"Documentation", "2001:db8::7", true, 0x20, 0},
                      literal_case{"NumericZone", "fe80::1%1", true, 0xfe, 1},
                      literal_case{"Mapped", "::ffff:192.0.2.1", true, 0, 0},
                      literal_case{"HalfBracketed", "::1]", false, 0, 0},
                      literal_case{"TwoGaps", "1::2::3", false, 0, 0},
                      literal_case{"NineGroups", "1:2:3:4:5:6:7:8:9", false, 0, 0},
                      literal_case{"Ipv4", "192.0.2.1", false, 0, 0},
                      literal_case{"Name", "host.test", false, 0, 0}),
    [](const ::testing::TestParamInfo<literal_case>& p) { return std::string(p.param.name); });

// One address however it is written: the same port again is a duplicate,
// another port a run of its own. Every probe answered, the report in IPv6's
// form.
TEST(MeasureIpv6, LoopbackLiteralsAreOneAddress) {
    ipv6_echo first;
    ipv6_echo second(30); // well beyond Wine's loopback outliers (some 6 ms)
    ASSERT_TRUE(first.ok() && second.ok());
    measure_call call;
    call.add("::1", first.port(), 1)
        .add("0:0:0:0:0:0:0:1", first.port(), 2)
        .add("[::1]", second.port(), 3);
    ASSERT_EQ(call.run(1), PROBE_OK);
    EXPECT_EQ(call.result.runs, 2u);
    EXPECT_EQ(call.result.answered, 2u);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(call.of(2)->duplicate_of, 1u);
    for (uint32_t id : {1u, 3u}) {
        const sorvane_target_report* report = call.of(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(report->status, PROBE_OK);
        EXPECT_EQ(report->family, SORVANE_FAMILY_IPV6);
        EXPECT_STREQ(report->address_text, "::1");
        EXPECT_EQ(std::memcmp(report->address, LOOPBACK6, 16), 0);
        EXPECT_EQ(report->scope_id, 0u);
        EXPECT_EQ(report->figures.replies, 5);
        EXPECT_EQ(report->figures.loss_percent, 0.0);
    }
    EXPECT_EQ(call.of(1)->run, 1u);
    EXPECT_EQ(call.of(3)->run, 2u);
    EXPECT_EQ(call.of(1)->rank, 1u); // no delay before the 30 ms one
    // The 30 ms echo's round trips are at least its delay.
    EXPECT_GE(call.of(3)->figures.min_ms, 30.0);
}

struct socket_fault {
    const char* name;
    bool open_fails;
    int32_t status;
};

class MeasureIpv6Socket : public ::testing::TestWithParam<socket_fault> {};

// An IPv6 run whose socket cannot be had fails as an IPv4 run does: its
// status is the run's, its targets not measured, nothing sent.
TEST_P(MeasureIpv6Socket, FailureIsTheRunsStatus) {
    const socket_fault& c = GetParam();
    platform_guard guard;
    static bool open_fails;
    open_fails = c.open_fails;
    g_platform.udp_open_family = [](uint16_t family) {
        return open_fails ? PLAT_INVALID_SOCKET : platform_defaults().udp_open_family(family);
    };
    g_platform.udp_bind_any_family = [](plat_socket, uint16_t) { return -1; };
    g_platform.udp_send_to = [](plat_socket, const void*, int, const plat_address*) {
        ADD_FAILURE() << "sent";
        return PLAT_SEND_FAILED;
    };
    measure_call call;
    call.add("::1", 7, 1);
    EXPECT_EQ(call.run(1), c.status);
    EXPECT_EQ(call.of(1)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.of(1)->family, SORVANE_FAMILY_IPV6);
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureIpv6Socket,
                         ::testing::Values(socket_fault{"Open", true, PROBE_ERR_SOCKET},
                                           socket_fault{"Bind", false, PROBE_ERR_BIND}),
                         [](const ::testing::TestParamInfo<socket_fault>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
