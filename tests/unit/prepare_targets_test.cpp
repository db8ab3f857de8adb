// Target preparation against a scripted resolver: no real look-up is made.
#include "platform_fakes.h"
#include "targets/prepare_targets.h"
#include "unit_guarded.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The first part becomes the most significant byte before the swap to network order: ipv4(10, 0,
// 0, 7) builds 0x0A000007 and then passes it through plat_htonl.
uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return plat_htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                      static_cast<uint32_t>(c) << 8 | d);
}

// Holds both what the fake platform functions answer and what they were asked. One instance lives
// in each fixture, so no record of calls carries over from one test to the next.
struct resolver_script {
    std::map<std::string, uint32_t> names; // what the look-up finds
    // Zero stands for a successful start; the start cases below use other values as failures.
    int start_result = 0;
    std::vector<uint16_t> start_versions;
    int stops = 0;
    std::vector<std::string> lookups;
    std::vector<std::string> parses;
    // The platform table as it was before the fakes went in, kept so that dotted text can still be
    // converted by the real function.
    platform_ops real;
};

// The platform table holds plain function pointers that carry no context, so the fakes reach their
// script through this global. It is set from SetUp to TearDown; a fake called outside that span
// would dereference null.
resolver_script* g_script = nullptr;

int scripted_net_start(uint16_t version) {
    g_script->start_versions.push_back(version);
    return g_script->start_result;
}

void scripted_net_stop() {
    ++g_script->stops;
}

// The text is recorded before the search, so failed look-ups show up in the log too. A miss
// returns 0 and leaves the output address untouched; a hit returns 1 even when the scripted
// address is PLAT_ADDRESS_NONE.
int scripted_lookup(const char* host, uint32_t* address) {
    g_script->lookups.emplace_back(host);
    auto found = g_script->names.find(host);
    if (found == g_script->names.end()) {
        return 0;
    }
    *address = found->second;
    return 1;
}

// Notes the text and passes it on to the saved function, so the tests see both that a conversion
// was tried and its genuine result.
uint32_t recorded_parse(const char* host) {
    g_script->parses.emplace_back(host);
    return g_script->real.parse_address(host);
}

// Puts the scripted functions into the platform table and builds target lists in a vector. The
// guard is a member, so it is constructed before SetUp changes the table and destroyed after
// TearDown has run.
class PrepareTargets : public ::testing::Test {
  protected:
    void SetUp() override {
        // The copy has to come before the replacements below. Taken afterwards, it would hold
        // recorded_parse itself, which would then call itself without end.
        script.real = g_platform;
        g_script = &script;
        g_platform.net_start = scripted_net_start;
        g_platform.net_stop = scripted_net_stop;
        g_platform.lookup_host = scripted_lookup;
        g_platform.parse_address = recorded_parse;
        script.names["alpha"] = ipv4(10, 0, 0, 7);
        script.names["beta"] = ipv4(10, 0, 0, 8);
        // A look-up that succeeds with the very value that marks a missing address; the
        // NameResolvingToAllOnes case expects such a target to count as unresolved.
        script.names["broadcast"] = PLAT_ADDRESS_NONE;
    }
    void TearDown() override {
        g_script = nullptr;
    }

    // A list in host order; ids 1, 2, ... and junk in the library's fields.
    void make(const std::vector<const char*>& hosts) {
        // The vector gets its full size before any links are set. Growing it later could move the
        // records and leave the next pointers dangling.
        targets.assign(hosts.size(), probe_target{});
        for (size_t i = 0; i < hosts.size(); ++i) {
            targets[i].id = static_cast<uint32_t>(i + 1);
            // Values no test expects after preparation, so a field left unwritten shows up as a
            // mismatch.
            targets[i].status = -77;
            targets[i].address = 0xDEADBEEF;
            // At most 15 bytes are copied into a zeroed record, so the sixteenth stays NUL even
            // for longer text.
            std::strncpy(targets[i].host, hosts[i], SORVANE_HOST_SIZE - 1);
            targets[i].port = static_cast<uint16_t>(7 + i);
            targets[i].next = i + 1 < hosts.size() ? &targets[i + 1] : nullptr;
        }
    }
    // An empty vector has no first element to point at, so the empty list is passed as null.
    probe_target* head() {
        return targets.empty() ? nullptr : &targets[0];
    }
    // Walks the vector rather than the next links, so entry i belongs to host i.
    std::vector<int32_t> statuses() const {
        std::vector<int32_t> out;
        for (const probe_target& t : targets) {
            out.push_back(t.status);
        }
        return out;
    }

    platform_guard guard;
    resolver_script script;
    std::vector<probe_target> targets;
};

using statuses_t = std::vector<int32_t>;

// One expected status per host, in the same order. The usable figure is the return value of
// prepare_targets and equals the number of PROBE_OK entries.
struct list_case {
    const char* name;
    std::vector<const char*> hosts;
    statuses_t expected;
    int32_t usable;
};

class PrepareTargetsList : public PrepareTargets,
                           public ::testing::WithParamInterface<list_case> {};

TEST_P(PrepareTargetsList, StatusesAndCount) {
    const list_case& c = GetParam();
    make(c.hosts);
    EXPECT_EQ(prepare_targets(head()), c.usable);
    EXPECT_EQ(statuses(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareTargetsList,
    ::testing::Values(list_case{"Empty", {}, {}, 0},
                      list_case{"Mixed",
                                {"alpha", "nowhere", "10.0.0.7", "beta"},
                                {PROBE_OK, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE, PROBE_OK},
                                2},
                      list_case{"DottedAllOnes", {"255.255.255.255"}, {PROBE_ERR_UNRESOLVED}, 0},
                      list_case{"NameResolvingToAllOnes", {"broadcast"}, {PROBE_ERR_UNRESOLVED}, 0},
                      list_case{"NameThenDottedFormOfOneMachine",
                                {"alpha", "10.0.0.7"},
                                {PROBE_OK, PROBE_ERR_DUPLICATE},
                                1},
                      list_case{"DottedThenNameOfOneMachine",
                                {"10.0.0.7", "alpha"},
                                {PROBE_OK, PROBE_ERR_DUPLICATE},
                                1},
                      list_case{"ThreeAtOneAddress",
                                {"alpha", "alpha", "10.0.0.7"},
                                {PROBE_OK, PROBE_ERR_DUPLICATE, PROBE_ERR_DUPLICATE},
                                1},
                      list_case{"UnresolvableBeforeResolvable",
                                {"nowhere", "beta"},
                                {PROBE_ERR_UNRESOLVED, PROBE_OK},
                                1},
                      list_case{"TwoUnresolvableAreNotDuplicates",
                                {"nowhere", "elsewhere", "beta"},
                                {PROBE_ERR_UNRESOLVED, PROBE_ERR_UNRESOLVED, PROBE_OK},
                                1}),
    case_name());

TEST_F(PrepareTargets, AddressesAreStoredInNetworkOrder) {
    make({"alpha", "nowhere", "127.0.0.3"});
    prepare_targets(head());
    EXPECT_EQ(targets[0].address, ipv4(10, 0, 0, 7));
    EXPECT_EQ(targets[1].address, PLAT_ADDRESS_NONE);
    EXPECT_EQ(targets[2].address, ipv4(127, 0, 0, 3));
}

// Being marked as a duplicate does not clear the address: both records end up with 10.0.0.7.
TEST_F(PrepareTargets, DuplicateKeepsItsResolvedAddress) {
    make({"alpha", "alpha"});
    prepare_targets(head());
    EXPECT_EQ(targets[1].status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(targets[1].address, ipv4(10, 0, 0, 7));
}

// The port plays no part in the comparison, so 7 and 9999 at one address still leave a single
// usable target.
TEST_F(PrepareTargets, DifferentPortsAtOneAddressAreDuplicates) {
    make({"alpha", "alpha"});
    targets[0].port = 7;
    targets[1].port = 9999;
    EXPECT_EQ(prepare_targets(head()), 1);
    EXPECT_EQ(statuses(), (statuses_t{PROBE_OK, PROBE_ERR_DUPLICATE}));
}

// A duplicate needs an equal address under a different id. make() hands out ids 1 and 2; giving
// the second record id 1 turns the expected count from 1 into 2.
TEST_F(PrepareTargets, SameIdAndAddressBothUsable) {
    make({"alpha", "alpha"});
    targets[1].id = targets[0].id;
    EXPECT_EQ(prepare_targets(head()), 2);
    EXPECT_EQ(statuses(), (statuses_t{PROBE_OK, PROBE_OK}));
}

// Target preparation as first written: each target resolved in turn and,
// when it resolved, compared with every target nearer the head up to the
// first with its own id. Kept here to show that the library's sorted
// duplicate search marks every list alike.
std::vector<int32_t> statuses_by_scanning(std::vector<probe_target> list) {
    std::vector<int32_t> statuses;
    for (size_t i = 0; i < list.size(); ++i) {
        probe_target& target = list[i];
        target.status = PROBE_OK;
        target.address = resolve_host(target.host);
        if (target.address == PLAT_ADDRESS_NONE) {
            target.status = PROBE_ERR_UNRESOLVED;
        } else {
            for (size_t j = 0; j < list.size() && list[j].id != target.id; ++j) {
                if (list[j].address == target.address) {
                    target.status = PROBE_ERR_DUPLICATE;
                    break;
                }
            }
        }
        statuses.push_back(target.status);
    }
    return statuses;
}

// Random lists of up to 40 targets over a few names and dotted forms of
// the same machines, unresolvable ones among them, with ids that repeat.
TEST_F(PrepareTargets, MarksEveryListAsTheScanDid) {
    const char* hosts[] = {"alpha",   "beta",      "10.0.0.7",        "10.0.0.8", "10.0.0.9",
                           "nowhere", "broadcast", "255.255.255.255", "0.0.0.0"};
    std::mt19937 random(20270104);
    for (int list = 0; list < 3000; ++list) {
        size_t count = random() % 41;
        std::vector<const char*> chosen;
        for (size_t i = 0; i < count; ++i) {
            chosen.push_back(hosts[random() % (sizeof(hosts) / sizeof(hosts[0]))]);
        }
        make(chosen);
        // Ids from a pool smaller than the list on every other list.
        uint32_t id_pool = list % 2 == 0 ? 1000000u : static_cast<uint32_t>(count / 3 + 1);
        for (probe_target& target : targets) {
            target.id = static_cast<uint32_t>(random() % id_pool);
        }
        std::vector<int32_t> expected = statuses_by_scanning(targets);
        int32_t usable = prepare_targets(head());
        ASSERT_EQ(statuses(), expected) << "list " << list << " of " << count;
        EXPECT_EQ(usable, std::count(expected.begin(), expected.end(), PROBE_OK));
    }
}

// Without memory for the sorted search, the scan gives the same marks.
TEST_F(PrepareTargets, WithoutMemoryTheScanMarksAlike) {
    g_platform.alloc = [](size_t) -> void* { return nullptr; };
    make({"alpha", "10.0.0.7", "beta", "nowhere", "10.0.0.8"});
    targets[1].id = targets[0].id; // the same id: compared only with what precedes both
    EXPECT_EQ(prepare_targets(head()), 3);
    EXPECT_EQ(statuses(), (statuses_t{PROBE_OK, PROBE_OK, PROBE_OK, PROBE_ERR_UNRESOLVED,
                                      PROBE_ERR_DUPLICATE}));
}

TEST_F(PrepareTargets, LookUpComesFirstThenDottedConversion) {
    // A look-up that answers for dotted text wins over the conversion.
    script.names["10.9.9.9"] = ipv4(10, 0, 0, 1);
    make({"10.9.9.9", "127.0.0.4", "nowhere"});
    prepare_targets(head());
    EXPECT_EQ(targets[0].address, ipv4(10, 0, 0, 1));
    EXPECT_EQ(targets[1].address, ipv4(127, 0, 0, 4));
    EXPECT_EQ(script.lookups, (std::vector<std::string>{"10.9.9.9", "127.0.0.4", "nowhere"}));
    EXPECT_EQ(script.parses, (std::vector<std::string>{"127.0.0.4", "nowhere"}));
}

TEST_F(PrepareTargets, EmptyTextGoesToTheLookUp) {
    script.names[""] = ipv4(10, 1, 1, 1);
    make({""});
    EXPECT_EQ(prepare_targets(head()), 1);
    EXPECT_EQ(script.lookups, (std::vector<std::string>{""}));
    EXPECT_EQ(targets[0].address, ipv4(10, 1, 1, 1));
}

// Fifteen characters are the longest text that still leaves room for the NUL in the 16-byte field.
TEST_F(PrepareTargets, FifteenCharactersAreLookedUp) {
    script.names["abcdefghijklmno"] = ipv4(10, 2, 2, 2);
    make({"abcdefghijklmno"});
    EXPECT_EQ(prepare_targets(head()), 1);
    EXPECT_EQ(targets[0].address, ipv4(10, 2, 2, 2));
}

TEST_F(PrepareTargets, FieldWithoutNulIsUnresolvedWithoutLookUp) {
    make({"alpha", "beta"});
    // Overwrites the NUL that make() left in the last byte. The record is given up without asking
    // the resolver, and the pass still goes on to beta.
    std::memset(targets[0].host, 'a', SORVANE_HOST_SIZE);
    EXPECT_EQ(prepare_targets(head()), 1);
    EXPECT_EQ(targets[0].status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(targets[0].address, PLAT_ADDRESS_NONE);
    EXPECT_EQ(script.lookups, (std::vector<std::string>{"beta"}));
    EXPECT_EQ(script.parses.size(), 0u);
}

TEST_F(PrepareTargets, FieldWithoutNulIsNotReadPastItsEnd) {
    // Sixteen bytes right before an inaccessible page: one byte more faults.
    guarded_bytes field(SORVANE_HOST_SIZE);
    ASSERT_NE(field.data(), nullptr);
    std::memset(field.data(), 'x', SORVANE_HOST_SIZE);
    EXPECT_EQ(resolve_host(field.data()), PLAT_ADDRESS_NONE);
    EXPECT_TRUE(script.lookups.empty());
    EXPECT_TRUE(script.parses.empty());

    // With the NUL in the last accessible byte the field becomes a valid name of fifteen x
    // characters, so the limit is the missing terminator and not the position next to the guard
    // page.
    field.data()[SORVANE_HOST_SIZE - 1] = '\0';
    script.names["xxxxxxxxxxxxxxx"] = ipv4(10, 3, 3, 3);
    EXPECT_EQ(resolve_host(field.data()), ipv4(10, 3, 3, 3));
}

// Each preset contradicts the right outcome: the first record claims to be a duplicate and the
// third claims to be fine. Relying on what the host left in these fields would give wrong
// statuses.
TEST_F(PrepareTargets, EntryValuesAreOverwritten) {
    make({"alpha", "nowhere", "alpha"});
    targets[0].status = PROBE_ERR_DUPLICATE;
    targets[1].address = ipv4(10, 0, 0, 7); // would match if it were kept
    targets[2].status = PROBE_OK;
    prepare_targets(head());
    EXPECT_EQ(statuses(), (statuses_t{PROBE_OK, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE}));
    EXPECT_EQ(targets[1].address, PLAT_ADDRESS_NONE);
}

TEST_F(PrepareTargets, LeavesHostFieldsAlone) {
    make({"alpha", "beta"});
    // The copied records still hold next pointers into the targets vector, which is why they can
    // be compared directly with the live links below.
    const std::vector<probe_target> before = targets;
    prepare_targets(head());
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].id, before[i].id);
        EXPECT_EQ(std::memcmp(targets[i].host, before[i].host, SORVANE_HOST_SIZE), 0);
        EXPECT_EQ(targets[i].port, before[i].port);
        EXPECT_EQ(targets[i].next, before[i].next);
    }
}

struct start_case {
    const char* name;
    size_t targets;
    int start_result;
    int stops;
};

// Varies the list length and the start result independently, since the start is expected even when
// there is nothing to resolve.
class PrepareTargetsNetStart : public PrepareTargets,
                               public ::testing::WithParamInterface<start_case> {};

TEST_P(PrepareTargetsNetStart, OneStopPerSuccessfulStart) {
    const start_case& c = GetParam();
    script.start_result = c.start_result;
    // All names are equal, so with two targets the second becomes a duplicate. That is why the
    // status check below looks at the first one alone.
    make(std::vector<const char*>(c.targets, "beta"));
    prepare_targets(head());
    // Exactly one start with this version is expected, whatever its result and however long the
    // list.
    EXPECT_EQ(script.start_versions, (std::vector<uint16_t>{0x0102}));
    EXPECT_EQ(script.stops, c.stops);
    // A failed start does not stop the pass: the look-ups still decide.
    EXPECT_EQ(script.lookups.size(), c.targets);
    if (c.targets > 0) {
        EXPECT_EQ(targets[0].status, PROBE_OK);
    }
}

// Both a positive and a negative non-zero result count as a failed start, and neither may be
// paired with a stop.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareTargetsNetStart,
                         ::testing::Values(start_case{"Started", 2, 0, 1},
                                           start_case{"StartedEmptyList", 0, 0, 1},
                                           start_case{"StartFailed", 2, 10091, 0},
                                           start_case{"StartFailedEmptyList", 0, -1, 0}),
                         case_name());

} // namespace
