/*
 * Feeds hand-made values to the steps around a measurement, so that no probe is sent: host names
 * to addresses, addresses to a plan of runs, the plan to an expected duration, and a finished
 * measurement to an exit status and message. The planning tests pair a list of targets with a
 * parallel list of addresses, the form in which planning takes its input. The verdict test builds
 * its measurements directly, and the hosts tests resolve from text held in the test. Most tests
 * are tables of named cases walked by one loop.
 */
#include "cli/command_line.h"
#include "cli/verdict.h"
#include "domain/exit_status.h"
#include "measurement/measure.h"
#include "measurement/resolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using probe::target_outcome;

// Copies the octets in the order they are written, so the value has the in-memory layout of a
// network-order address. As a number it differs between little-endian and big-endian machines;
// compare such values for equality only, not by size.
uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

const uint32_t A = address(127, 0, 0, 2), B = address(127, 0, 0, 3), NONE = probe::address_none;

struct given {
    uint32_t address;
    uint16_t port;
};

// What the plan must say of one target. Runs count from 1, and run 0 marks a target that is not
// probed. duplicate_of holds the id of the earlier target, or 0 when there is none.
struct planned {
    target_outcome outcome;
    int run;
    uint32_t duplicate_of;
};

// A target placed in a run has no result yet, so its outcome stays not_measured until the run
// takes place.
const planned probed_in(int run) {
    return {target_outcome::not_measured, run, 0};
}
const planned duplicate_of(uint32_t id) {
    return {target_outcome::duplicate, 0, id};
}
const planned unresolved = {target_outcome::unresolved, 0, 0};

// The nth distinct port of an address goes to run n, so the address with the most ports sets the
// number of runs. In ports_interleaved, A has ports 7, 8 and 9 and needs three runs; B shares the
// first two, which gives sizes 2, 2 and 1. The last A:8 repeats the third target and takes no
// place in a run.
TEST(PlanRuns, FewestRunsThatKeepEachRunsAddressesDistinct) {
    struct {
        const char* name;
        std::vector<given> targets;
        std::vector<planned> plan;
        // Element r - 1 is the number of targets probed in run r. Duplicates and unresolved
        // targets count in none, so a list without a usable target has no runs at all.
        std::vector<int> run_sizes;
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"distinct_addresses_one_run", {{A, 7}, {B, 7}}, {probed_in(1), probed_in(1)}, {2}},
        {"one_address_two_ports", {{A, 7}, {A, 8}}, {probed_in(1), probed_in(2)}, {1, 1}},
        {"same_address_and_port_is_a_duplicate",
         {{A, 7}, {A, 7}},
         {probed_in(1), duplicate_of(1)},
         {1}},
        {"duplicate_of_the_first_not_of_a_repeat",
         {{A, 7}, {A, 7}, {A, 7}},
         {probed_in(1), duplicate_of(1), duplicate_of(1)},
         {1}},
        {"ports_interleaved",
         {{A, 7}, {B, 7}, {A, 8}, {B, 8}, {A, 9}, {A, 8}},
         {probed_in(1), probed_in(1), probed_in(2), probed_in(2), probed_in(3), duplicate_of(3)},
         {2, 2, 1}},
        {"unresolved_are_neither_probed_nor_duplicates",
         {{NONE, 7}, {NONE, 7}, {A, 7}},
         {unresolved, unresolved, probed_in(1)},
         {1}},
        {"nothing_usable", {{NONE, 7}}, {unresolved}, {}},
    };
    for (const auto& c : cases) {
        std::vector<probe::listed_target> listed;
        std::vector<probe::host_address> addresses;
        for (size_t i = 0; i < c.targets.size(); ++i) {
            probe::listed_target target;
            // Ids start at 1, which leaves 0 free to mean "no duplicate". The table's duplicate_of
            // values are these ids, not indexes: 3 is the target at index 2.
            target.id = static_cast<uint32_t>(i + 1);
            target.host = "h" + std::to_string(i);
            target.port = c.targets[i].port;
            listed.push_back(target);
            // The address at index i belongs to the target at index i, so both lists must grow
            // together.
            addresses.push_back(probe::ipv4_host(c.targets[i].address));
        }
        probe::measurement_plan plan = probe::plan_runs(listed, addresses);
        EXPECT_EQ(plan.run_sizes, c.run_sizes) << c.name;
        // Stops here on a wrong size, since the loop below indexes both lists.
        ASSERT_EQ(plan.targets.size(), c.plan.size()) << c.name;
        for (size_t i = 0; i < c.plan.size(); ++i) {
            EXPECT_EQ(plan.targets[i].outcome, c.plan[i].outcome) << c.name << " " << i;
            EXPECT_EQ(plan.targets[i].run, c.plan[i].run) << c.name << " " << i;
            EXPECT_EQ(plan.targets[i].duplicate_of, c.plan[i].duplicate_of) << c.name << " " << i;
            // Each host name is unique within its case, so this shows that the plan keeps the
            // order of the list, duplicates and unresolved targets included.
            EXPECT_EQ(plan.targets[i].listed.host, listed[i].host) << c.name << " " << i;
        }
    }
}

// The largest list the command line takes: 50,000 addresses, each with
// port 7 and then, in the second half of the list, port 8.
TEST(PlanRuns, TheLargestListInTwoRuns) {
    std::vector<probe::listed_target> listed;
    std::vector<probe::host_address> addresses;
    const uint32_t half = static_cast<uint32_t>(probe::max_targets / 2);
    for (uint32_t i = 0; i < 2 * half; ++i) {
        probe::listed_target target;
        target.id = i + 1;
        target.port = i < half ? 7 : 8;
        listed.push_back(target);
        uint32_t k = i % half;
        addresses.push_back(
            probe::ipv4_host(address(10, static_cast<uint8_t>(k >> 16),
                                     static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k))));
    }
    probe::measurement_plan plan = probe::plan_runs(listed, addresses);
    EXPECT_EQ(plan.run_sizes, (std::vector<int>{50000, 50000}));
    for (size_t i = 0; i < listed.size(); ++i) {
        // Ends at the first wrong target instead of reporting up to 100,000 of them.
        ASSERT_EQ(plan.targets[i].run, i < half ? 1 : 2) << i;
    }
}

// Runs follow one another, so their durations add up: 1.720 + 1.615 = 3.335 seconds. A plan
// without runs takes no time.
TEST(ExpectedMeasurement, EveryRunInSequence) {
    probe::measurement_plan plan;
    plan.run_sizes = {3, 1};
    EXPECT_EQ(probe::expected_run_durations(plan, 10), (std::vector<double>{1.720, 1.615}));
    EXPECT_DOUBLE_EQ(probe::expected_measurement_seconds(plan, 10), 3.335);
    EXPECT_DOUBLE_EQ(probe::expected_measurement_seconds(probe::measurement_plan(), 10), 0.0);
}

// Sets only the status, the number of runs and the outcomes; everything else keeps its default
// value. Pass 0 runs for a measurement that had nothing to probe.
probe::measurement measurement_of(int32_t status, std::vector<target_outcome> outcomes,
                                  int runs = 1) {
    probe::measurement result;
    result.status = status;
    result.runs = runs;
    for (target_outcome outcome : outcomes) {
        probe::measured_target target;
        target.outcome = outcome;
        result.targets.push_back(target);
    }
    return result;
}

// A failed status outranks the outcomes: an answered target gives EXIT_ANSWERED only when the
// status is PROBE_OK. With a single run the message says "the run failed"; with two it names the
// run by its number.
TEST(Verdict, MapsTheMeasurementToAnExitStatus) {
    struct {
        const char* name;
        probe::measurement result;
        int exit_code;
        const char* message;
    } cases[] = {
        {"one_answered",
         measurement_of(PROBE_OK, {target_outcome::answered, target_outcome::unresolved}),
         probe::EXIT_ANSWERED, ""},
        {"none_answered",
         measurement_of(PROBE_OK, {target_outcome::no_reply, target_outcome::duplicate}),
         probe::EXIT_NO_ANSWER, "no target answered"},
        {"no_usable",
         measurement_of(PROBE_ERR_NO_TARGETS,
                        {target_outcome::unresolved, target_outcome::duplicate}, 0),
         probe::EXIT_NO_USABLE, "no usable target"},
        {"socket", measurement_of(PROBE_ERR_SOCKET, {target_outcome::not_measured}),
         probe::EXIT_RUN_FAILED,
         "the run failed with status 2 (PROBE_ERR_SOCKET: the UDP socket could not be created)"},
        // An answer in the first run does not hide the failure of the second.
        {"second_run_failed",
         measurement_of(PROBE_ERR_SELECT, {target_outcome::answered, target_outcome::send_failed},
                        2),
         probe::EXIT_RUN_FAILED, "run 2 failed with status 5 (PROBE_ERR_SELECT"},
    };
    for (const auto& c : cases) {
        probe::verdict verdict = probe::judge(c.result);
        EXPECT_EQ(verdict.exit_code, c.exit_code) << c.name;
        // An empty text is found in any string, so the case without a message needs a comparison
        // of its own. The other cases look for a part of the message, which lets a case give only
        // its beginning.
        if (*c.message == '\0') {
            EXPECT_EQ(verdict.message, "") << c.name;
        } else {
            EXPECT_NE(verdict.message.find(c.message), std::string::npos) << verdict.message;
        }
    }
    // The flag is set beside a failing status and without any target; the exit status is still
    // that of a failed run.
    probe::measurement out_of_memory = measurement_of(PROBE_ERR_SELECT, {});
    out_of_memory.out_of_memory = true;
    EXPECT_EQ(probe::judge(out_of_memory).exit_code, probe::EXIT_RUN_FAILED);
}

TEST(HostsText, TheLibrarysRuleOverAFileInsteadOfTheResolver) {
    const std::string hosts = "# a test's names\n"
                              "127.0.0.2   game.example.test  Alias  # comment\n"
                              "::1         v6only.test game.example.test\n"
                              "127.0.0.3   game.example.test\n"
                              "fe80::2     late-v4.test\n"
                              "127.0.0.4   late-v4.test\n";
    struct {
        const char* host;
        uint32_t address;
        bool ipv6_only;
    } cases[] = {
        {"game.example.test", address(127, 0, 0, 2), false}, // the first IPv4 entry
        {"ALIAS", address(127, 0, 0, 2), false},             // names ignore case
        {"v6only.test", NONE, true},
        {"late-v4.test", address(127, 0, 0, 4), false},
        {"127.0.0.9", address(127, 0, 0, 9), false}, // dotted text needs no entry
        {"missing.test", NONE, false},
        {"255.255.255.255", NONE, false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(c.host);
    }
    // Without a family argument the lookup behaves as for family::ipv4: v6only.test is reported as
    // ipv6_only, whereas family::by_default in the next test yields its IPv6 address. Results come
    // back in the order of the names.
    std::vector<probe::host_address> found = probe::resolve_from_hosts_text(names, hosts);
    ASSERT_EQ(found.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(found[i].address, cases[i].address) << cases[i].host;
        EXPECT_EQ(found[i].ipv6_only, cases[i].ipv6_only) << cases[i].host;
    }
}

// by_default takes IPv4 and falls back to IPv6, while the other two families accept only their
// own. A scope such as %lo stays part of the address text.
TEST(HostsText, EachFamilyByTheLibrarysRule) {
    const std::string hosts = "127.0.0.2  both.test\n"
                              "::1        both.test v6only.test\n"
                              "fe80::7%lo scoped.test\n"
                              "127.0.0.3  v4only.test\n";
    using family = probe::look_up_family;
    struct {
        const char* host;
        family asked;
        uint32_t ipv4;    // NONE when none
        const char* ipv6; // nullptr when none
        // Set only when IPv4 was asked for and the name has IPv6 entries alone. The reverse,
        // v4only.test asked for IPv6, leaves it false.
        bool ipv6_only;
    } cases[] = {
        {"both.test", family::by_default, address(127, 0, 0, 2), nullptr, false},
        {"both.test", family::ipv4, address(127, 0, 0, 2), nullptr, false},
        {"both.test", family::ipv6, NONE, "::1", false},
        {"v6only.test", family::by_default, NONE, "::1", false}, // IPv6 when there is no IPv4
        {"v6only.test", family::ipv4, NONE, nullptr, true},
        {"scoped.test", family::ipv6, NONE, "fe80::7%lo", false},
        {"v4only.test", family::ipv6, NONE, nullptr, false},
        {"127.0.0.9", family::ipv6, NONE, nullptr,
         false}, // a name to the library, not read as IPv4
        {"127.0.0.9", family::by_default, address(127, 0, 0, 9), nullptr, false},
    };
    for (const auto& c : cases) {
        // One name per call, because the family applies to the whole call and differs from case to
        // case.
        std::vector<probe::host_address> found =
            probe::resolve_from_hosts_text({c.host}, hosts, c.asked);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].address, c.ipv4) << c.host;
        EXPECT_EQ(found[0].has_ipv6, c.ipv6 != nullptr) << c.host;
        // Without an IPv6 address the text is that of the IPv4 value, also when that value is
        // NONE. The condition keeps a null ipv6 from being turned into a std::string.
        EXPECT_EQ(probe::host_address_text(found[0]),
                  c.ipv6 != nullptr ? c.ipv6 : probe::address_text(c.ipv4))
            << c.host;
        EXPECT_EQ(found[0].ipv6_only, c.ipv6_only) << c.host;
    }
}

} // namespace
