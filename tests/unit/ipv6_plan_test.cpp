// IPv6 in the measurement entry's plan: the RFC 5952 text of an address, the
// key that tells addresses apart, the addresses never probed, and which
// family of a name each SORVANE_RESOLVE_* choice measures, in which run.
#include "engine/address_table.h"
#include "measure/host_text.h"
#include "measure/plan.h"
#include "measure/unicast.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// 16 bytes from eight 16-bit groups.
plat_address ipv6(std::vector<unsigned> groups, uint32_t scope = 0) {
    // Zeroing first leaves the port and every field not set below at 0, so a test sets only what
    // it is about.
    plat_address address = {};
    address.family = PLAT_AF_INET6;
    // Exactly eight groups are read without a check, so a shorter list would be read past its end.
    // Each group goes in high byte first, as on the wire: 0x2001 becomes the bytes 0x20, 0x01.
    for (size_t i = 0; i < 8; ++i) {
        address.address6[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        address.address6[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    address.scope_id = scope;
    return address;
}

// One address and the exact text it must give. The name becomes part of the test's name through
// case_name, so it must be unique in its suite and hold only letters, digits and underscores.
struct text_case {
    const char* name;
    std::vector<unsigned> groups;
    // 0 stands for no zone and adds nothing to the text; 3 adds "%3".
    uint32_t scope;
    const char* text;
};

class Ipv6Text : public ::testing::TestWithParam<text_case> {};

TEST_P(Ipv6Text, IsWrittenAsRfc5952Says) {
    const text_case& c = GetParam();
    plat_address address = ipv6(c.groups, c.scope);
    EXPECT_EQ(ipv6_text(address.address6, c.scope), c.text);
}

// The cases pin down where "::" goes. In LongestRunWins the zeros at groups 1-2 are written out,
// since the run at groups 4-6 is longer; in FirstOfEqualRuns both runs are two long and the
// earlier is shortened; a lone zero group is never shortened. In Ipv4Mapped the last two groups
// turn decimal: 0xc000, 0x0201 are the bytes 192, 0, 2, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Text,
    ::testing::Values(
        text_case{"Loopback", {0, 0, 0, 0, 0, 0, 0, 1}, 0, "::1"},
        text_case{"Unspecified", {0, 0, 0, 0, 0, 0, 0, 0}, 0, "::"},
        text_case{"Documentation", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}, 0, "2001:db8::7"},
        text_case{"TrailingZeros", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 0, "2001:db8::"},
        text_case{"LeadingZerosDropped",
                  {0x2001, 0x0db8, 0x00aa, 0, 0, 0, 0, 0x0001},
                  0,
                  "2001:db8:aa::1"},
        text_case{"LongestRunWins", {0x2001, 0, 0, 1, 0, 0, 0, 1}, 0, "2001:0:0:1::1"},
        text_case{"FirstOfEqualRuns", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 0, "2001:db8::1:0:0:1"},
        text_case{"SingleZeroGroupWrittenOut",
                  {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1},
                  0,
                  "2001:db8:0:1:1:1:1:1"},
        text_case{"LowerCase", {0xFD00, 0xABCD, 0, 0, 0, 0, 0, 0xEF}, 0, "fd00:abcd::ef"},
        text_case{"Ipv4Mapped", {0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, 0, "::ffff:192.0.2.1"},
        text_case{"LinkLocalWithZone", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3, "fe80::1%3"}),
    case_name());

// The zone tells link-local addresses apart and nothing else; the port
// never does.
TEST(Ipv6Key, KeepsTheZoneOfLinkLocalAddressesOnly) {
    plat_address link_local = ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4);
    // A port other than 0, so that the check for 0 below shows the key has cleared it.
    link_local.port = 7;
    plat_address key = address_key(link_local);
    EXPECT_EQ(key.scope_id, 4u);
    EXPECT_EQ(key.port, 0);
    EXPECT_EQ(std::memcmp(key.address6, link_local.address6, 16), 0);
    // The same zone 4 as above, so only the prefix can account for its being dropped here.
    plat_address global = ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}, 4);
    EXPECT_EQ(address_key(global).scope_id, 0u);
}

struct unicast_case {
    const char* name;
    std::vector<unsigned> groups;
    // The SORVANE_REPORT_* reason for not probing the address, or 0 when it may be probed.
    uint32_t reason;
};

class Ipv6Unicast : public ::testing::TestWithParam<unicast_case> {};

TEST_P(Ipv6Unicast, ReasonOfTheAddress) {
    const unicast_case& c = GetParam();
    EXPECT_EQ(not_unicast_reason6(ipv6(c.groups).address6), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Unicast,
    ::testing::Values(
        unicast_case{"AllNodes", {0xff02, 0, 0, 0, 0, 0, 0, 1}, SORVANE_REPORT_MULTICAST},
        unicast_case{
            "GlobalMulticast", {0xff0e, 0, 0, 0, 0, 0, 0, 0x101}, SORVANE_REPORT_MULTICAST},
        unicast_case{"Unspecified", {0, 0, 0, 0, 0, 0, 0, 0}, SORVANE_REPORT_UNSPECIFIED},
        unicast_case{"Ipv4Mapped", {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}, SORVANE_REPORT_IPV4_MAPPED},
        unicast_case{"Loopback", {0, 0, 0, 0, 0, 0, 0, 1}, 0},
        unicast_case{"UniqueLocal", {0xfd00, 0, 0, 0, 0, 0, 0, 1}, 0},
        unicast_case{"LinkLocal", {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0},
        unicast_case{"Documentation", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}, 0},
        unicast_case{"NotMappedOneBitOff", {0, 0, 0, 0, 0, 0xfffe, 0x7f00, 1}, 0}),
    case_name());

// What a look-up found for a text.
host_lookup name_with(bool ipv4, bool ipv6_address) {
    host_lookup lookup;
    lookup.found = ipv4;
    // Both addresses are filled in whatever the arguments, so the flags alone say which were
    // found. In little-endian memory this value is the bytes 7F 00 18 01, the address in network
    // order.
    lookup.address = 0x0118007F; // 127.0.24.1
    // Needs an IPv6 address as well as the lack of an IPv4 one: a look-up that found nothing is
    // not IPv6-only.
    lookup.ipv6_only = !ipv4 && ipv6_address;
    lookup.found_ipv6 = ipv6_address;
    lookup.address6 = ipv6({0xfd00, 0, 0, 0, 0, 0, 0, 0x24});
    return lookup;
}

struct family_case {
    const char* name;
    uint32_t family;
    // The first two say what the look-up found; literal marks a text that is itself an address,
    // whose family then stands whatever the choice.
    bool ipv4, ipv6, literal;
    std::vector<uint16_t> families; // of the reports, in order
    int32_t status;                 // of the last report
};

class PlanFamily : public ::testing::TestWithParam<family_case> {};

// One endpoint: which families become targets, as reports of their own.
TEST_P(PlanFamily, MeasuresTheChosenFamilies) {
    const family_case& c = GetParam();
    sorvane_endpoint endpoint = {"both.test", 9, 7, 0};
    std::vector<host_lookup> resolved = {name_with(c.ipv4, c.ipv6)};
    resolved[0].literal = c.literal;
    // Room for two, since SORVANE_RESOLVE_BOTH can turn the one endpoint into an IPv4 and an IPv6
    // report.
    std::vector<sorvane_target_report> reports(2);
    uint32_t count = 0;
    plan_runs(&endpoint, 1, resolved, c.family, {}, reports.data(), &count);
    // Stops the test on a mismatch, as the loop and the last check index by count. Each case lists
    // at least one family, so count - 1 cannot wrap below zero.
    ASSERT_EQ(count, c.families.size());
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(reports[i].family, c.families[i]) << i;
        EXPECT_EQ(reports[i].id, 9u);
        EXPECT_EQ(reports[i].endpoint_index, 0u);
    }
    EXPECT_EQ(reports[count - 1].status, c.status);
}

const uint16_t V4 = SORVANE_FAMILY_IPV4;
const uint16_t V6 = SORVANE_FAMILY_IPV6;
const uint16_t NONE = SORVANE_FAMILY_NONE;
// What a report holds once its address has a place in a run but no result yet.
const int32_t PLANNED = PROBE_ERR_NOT_MEASURED;

// The default takes IPv4 when there is one and IPv6 otherwise. Asking for a single family never
// falls back to the other: the endpoint keeps one report, with no family and the unresolved
// status. Asking for both puts IPv4 first and leaves out a family that was not found, without an
// unresolved report for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanFamily,
    ::testing::Values(
        family_case{"DefaultBothIsIpv4", SORVANE_RESOLVE_DEFAULT, true, true, false, {V4}, PLANNED},
        family_case{"DefaultIpv6Only", SORVANE_RESOLVE_DEFAULT, false, true, false, {V6}, PLANNED},
        family_case{"DefaultNothing",
                    SORVANE_RESOLVE_DEFAULT,
                    false,
                    false,
                    false,
                    {NONE},
                    PROBE_ERR_UNRESOLVED},
        family_case{"Ipv4OfBoth", SORVANE_RESOLVE_IPV4, true, true, false, {V4}, PLANNED},
        family_case{"Ipv4OfIpv6Only",
                    SORVANE_RESOLVE_IPV4,
                    false,
                    true,
                    false,
                    {NONE},
                    PROBE_ERR_UNRESOLVED},
        family_case{"Ipv6OfBoth", SORVANE_RESOLVE_IPV6, true, true, false, {V6}, PLANNED},
        family_case{"Ipv6OfIpv4Only",
                    SORVANE_RESOLVE_IPV6,
                    true,
                    false,
                    false,
                    {NONE},
                    PROBE_ERR_UNRESOLVED},
        family_case{"BothOfBoth", SORVANE_RESOLVE_BOTH, true, true, false, {V4, V6}, PLANNED},
        family_case{"BothOfIpv4Only", SORVANE_RESOLVE_BOTH, true, false, false, {V4}, PLANNED},
        family_case{"Ipv4LiteralUnderIpv6", SORVANE_RESOLVE_IPV6, true, false, true, {V4}, PLANNED},
        family_case{
            "Ipv6LiteralUnderIpv4", SORVANE_RESOLVE_IPV4, false, true, true, {V6}, PLANNED}),
    case_name());

// A run holds one family: the IPv6 runs come after the IPv4 ones, the k-th
// port of an address in its family's k-th run; an address repeated with its
// port is a duplicate in either family, and a link-local address in two
// zones is two addresses.
TEST(PlanRuns, KeepsFamiliesApartAndPortsInTurn) {
    // Entry i is the look-up of endpoint i below, so the two lists must keep the same length and
    // order.
    std::vector<host_lookup> resolved = {name_with(false, true), name_with(true, false),
                                         name_with(false, true), name_with(true, false),
                                         name_with(false, true), name_with(false, true),
                                         name_with(false, true)};
    // Entries 5 and 6 share all 16 bytes and differ only in the zone, 2 against 3.
    resolved[5].address6 = ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2);
    resolved[6].address6 = ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3);
    std::vector<sorvane_endpoint> endpoints = {{"six.test", 1, 7, 0}, {"four.test", 2, 7, 0},
                                               {"six.test", 3, 8, 0}, {"four.test", 4, 8, 0},
                                               {"six.test", 5, 7, 0}, {"fe80::1%2", 6, 7, 0},
                                               {"fe80::1%3", 7, 7, 0}};
    // One slot an endpoint is enough, as the default choice gives one report each.
    std::vector<sorvane_target_report> reports(endpoints.size());
    uint32_t count = 0;
    std::vector<std::vector<uint32_t>> runs =
        plan_runs(endpoints.data(), static_cast<uint32_t>(endpoints.size()), resolved,
                  SORVANE_RESOLVE_DEFAULT, {}, reports.data(), &count);
    ASSERT_EQ(count, endpoints.size());
    // Runs hold report indexes. IPv4 comes first, with port 7 in {1} and port 8 in {3}; then IPv6,
    // with {0, 5, 6} for three different addresses and {2} for the second port of fd00::24. Index
    // 4 is in none. The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(runs, (std::vector<std::vector<uint32_t>>{{1}, {3}, {0, 5, 6}, {2}}));
    // A report's run counts from 1, and 0 means it is in no run, as for the duplicate at index 4.
    const uint32_t expected_runs[] = {3, 1, 4, 2, 0, 3, 3};
    for (size_t i = 0; i < endpoints.size(); ++i) {
        EXPECT_EQ(reports[i].run, expected_runs[i]) << i;
    }
    // Index 4 repeats the address and port of index 0, whose id is 1. Index 2 has that address
    // too, but its port 8 makes it a target of its own.
    EXPECT_EQ(reports[4].status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(reports[4].duplicate_of, 1u);
    // The text is that of the address measured, not the name the endpoint gave.
    EXPECT_STREQ(reports[0].address_text, "fd00::24");
    EXPECT_EQ(reports[0].flags, SORVANE_REPORT_IPV6_ONLY); // measured, and said so
    EXPECT_STREQ(reports[5].address_text, "fe80::1%2");
    EXPECT_EQ(reports[6].scope_id, 3u);
}

} // namespace
