// sorvane_measure()'s checks before anything is looked up or sent, and its
// look-ups through the platform seam: arguments it refuses, host texts it
// refuses per endpoint, the resolve bound, each distinct name once, the
// hosts file in place of the resolver, and the resources a cancelled run
// gives back.
#include "fault_platform.h"
#include "measure_call.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Counts every call that would look up or send.
struct nothing_done_probe {
    static std::atomic<int>& calls() {
        static std::atomic<int> count{0};
        return count;
    }
    nothing_done_probe() {
        calls() = 0;
        g_platform.lookup_name = [](const char*, uint32_t*, int* ipv6_only) {
            *ipv6_only = 0;
            ++calls();
            return 0;
        };
        g_platform.udp_open = []() {
            ++calls();
            return PLAT_INVALID_SOCKET;
        };
    }
    platform_guard guard;
};

struct argument_case {
    const char* name;
    void (*spoil)(std::vector<sorvane_endpoint>* endpoints, sorvane_measure_options* options,
                  sorvane_measurement* result);
    bool result_written; // the result is usable enough to carry the status
};

const argument_case argument_cases[] = {
    {"ShortResultSize",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options*, sorvane_measurement* r) {
         r->size = sizeof *r - 8;
     },
     false},
    {"NoReports",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options*, sorvane_measurement* r) {
         r->reports = nullptr;
     },
     true},
    {"CapacityBelowCount",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options*, sorvane_measurement* r) {
         r->report_capacity = 1;
     },
     true},
    {"NoEndpoints",
     [](std::vector<sorvane_endpoint>* e, sorvane_measure_options*, sorvane_measurement*) {
         e->clear();
     },
     true},
    {"ShortOptionsSize",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->size = 8;
     },
     true},
    {"NegativeRounds",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->rounds = -1;
     },
     true},
    {"TooManyRounds",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->rounds = SORVANE_MAX_ROUNDS + 1;
     },
     true},
    {"UnknownFamily",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->family = 5;
     },
     true},
    {"FamilyBetweenKnownOnes",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->family = 8;
     },
     true},
    {"BothFamiliesWithoutRoomForTwiceTheEndpoints",
     [](std::vector<sorvane_endpoint>* e, sorvane_measure_options* o, sorvane_measurement* r) {
         o->family = SORVANE_RESOLVE_BOTH;
         r->report_capacity = static_cast<uint32_t>(2 * e->size() - 1);
     },
     true},
    {"UnknownTimestamps",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->timestamps = 3;
     },
     true},
    {"ReservedSet",
     [](std::vector<sorvane_endpoint>*, sorvane_measure_options* o, sorvane_measurement*) {
         o->reserved = 1;
     },
     true},
};

class MeasureArgument : public ::testing::TestWithParam<argument_case> {};

// Nothing is looked up or sent, the status says why, the reports are not
// touched.
TEST_P(MeasureArgument, IsRefusedBeforeAnythingIsDone) {
    nothing_done_probe probe;
    const char* hosts[] = {"relay.test", "127.0.0.1"};
    std::vector<sorvane_endpoint> endpoints(2);
    for (size_t i = 0; i < 2; ++i) {
        endpoints[i].host = hosts[i];
        endpoints[i].port = 7;
        endpoints[i].id = static_cast<uint32_t>(i + 1);
    }
    sorvane_measure_options options = {};
    options.size = sizeof options;
    std::vector<sorvane_target_report> reports(2);
    std::memset(reports.data(), 0xA5, sizeof(sorvane_target_report) * 2);
    sorvane_measurement result = {};
    result.size = sizeof result;
    result.report_capacity = 2;
    result.reports = reports.data();
    result.status = 12345;
    GetParam().spoil(&endpoints, &options, &result);

    int32_t status =
        sorvane_measure(endpoints.empty() ? nullptr : endpoints.data(), 2, &options, &result);
    EXPECT_EQ(status, PROBE_ERR_ARGUMENT);
    EXPECT_EQ(result.status, GetParam().result_written ? PROBE_ERR_ARGUMENT : 12345);
    EXPECT_EQ(result.report_count, 0u);
    EXPECT_EQ(nothing_done_probe::calls().load(), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(reports.data());
    for (size_t i = 0; i < sizeof(sorvane_target_report) * 2; ++i) {
        ASSERT_EQ(bytes[i], 0xA5) << "report byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, MeasureArgument, ::testing::ValuesIn(argument_cases),
                         [](const ::testing::TestParamInfo<argument_case>& param) {
                             return std::string(param.param.name);
                         });

TEST(MeasureArguments, NullResultIsRefused) {
    EXPECT_EQ(sorvane_measure(nullptr, 0, nullptr, nullptr), PROBE_ERR_ARGUMENT);
}

// Host texts the library refuses one by one; none is looked up.
TEST(MeasureHostText, BadTextsAreReportedAndNeverLookedUp) {
    nothing_done_probe probe;
    measure_call call;
    call.add_null_host(7, 1)
        .add("", 7, 2)
        .add(std::string(SORVANE_MAX_HOST_LENGTH + 1, 'a'), 7, 3)
        .add("relay.test", 0, 4)
        .add("two words", 7, 5)
        .add("tab\there", 7, 6)
        .add("caf\xc3\xa9.test", 7, 7)
        .add(std::string(SORVANE_MAX_HOST_LENGTH, 'b'), 7, 8);
    EXPECT_EQ(call.run(1), PROBE_ERR_NO_TARGETS);
    for (uint32_t id = 1; id <= 7; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call.of(id)->status, PROBE_ERR_BAD_HOST);
        EXPECT_EQ(call.of(id)->family, SORVANE_FAMILY_NONE);
        EXPECT_EQ(call.of(id)->rank, id);
    }
    // 253 bytes is a name the library looks up (once).
    EXPECT_EQ(call.of(8)->status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(nothing_done_probe::calls().load(), 1);
}

// The system's resolver through the seam: names it answers slowly.
struct slow_resolver {
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<std::string, int>& asked() {
        static std::map<std::string, int> names;
        return names;
    }
    static std::atomic<bool>& release() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::atomic<int>& in_flight() {
        static std::atomic<int> count{0};
        return count;
    }
    // "slow*" hangs until released (at most 5 s), "v6*" has IPv6 addresses
    // only, "fast*" resolves to 127.0.24.20 + its last digit.
    static int look_up(const char* host, uint32_t* address, int* ipv6_only) {
        ++in_flight();
        int found = answer(host, address, ipv6_only);
        --in_flight();
        return found;
    }
    static int answer(const char* host, uint32_t* address, int* ipv6_only) {
        {
            std::lock_guard<std::mutex> held(lock());
            ++asked()[host];
        }
        *ipv6_only = 0;
        std::string name(host);
        if (name.compare(0, 4, "slow") == 0) {
            for (int i = 0; i < 500 && !release().load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return 0;
        }
        if (name.compare(0, 2, "v6") == 0) {
            *ipv6_only = 1;
            return 0;
        }
        if (name.compare(0, 4, "fast") == 0) {
            unsigned char bytes[4] = {127, 0, 24, static_cast<unsigned char>(20 + (name[4] - '0'))};
            std::memcpy(address, bytes, 4);
            return 1;
        }
        return 0;
    }
    // "v6*" is at fd00::24:0:0:1; nothing else has an IPv6 address.
    static int look_up_ipv6(const char* host, plat_address* address) {
        if (std::string(host).compare(0, 2, "v6") != 0) {
            return 0;
        }
        *address = plat_address{};
        address->family = PLAT_AF_INET6;
        address->address6[0] = 0xfd;
        address->address6[11] = 0x24;
        address->address6[15] = 1;
        return 1;
    }
    slow_resolver() {
        {
            // An earlier test's look-up thread may still be ending.
            std::lock_guard<std::mutex> held(lock());
            asked().clear();
        }
        release() = false;
        g_platform.lookup_name = look_up;
        g_platform.lookup_name_ipv6 = look_up_ipv6;
        g_platform.udp_open = []() { return PLAT_INVALID_SOCKET; }; // no run is needed here
        g_platform.udp_open_family = [](uint16_t) { return PLAT_INVALID_SOCKET; };
    }
    // The look-up thread outlives a call that gave up on it: let its hanging
    // name go and wait until it is out of this fixture.
    ~slow_resolver() {
        release() = true;
        for (int i = 0; i < 5000 && in_flight().load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    platform_guard guard;
};

// A name that hangs costs the call the bound, not more; names answered
// before it keep their addresses, the rest read unresolved.
TEST(MeasureResolve, TheBoundEndsTheWaitForAHangingName) {
    slow_resolver resolver;
    measure_call call;
    call.add("fast1.test", 7, 1).add("slow.test", 7, 2).add("fast2.test", 7, 3);
    call.options.resolve_timeout_ms = 300;
    auto start = steady::now();
    call.run(1);
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_GE(seconds, 0.3);
    EXPECT_LT(seconds, 0.3 + 0.5);
    EXPECT_EQ(call.result.status, PROBE_ERR_SOCKET); // the run after the look-ups
    EXPECT_STREQ(call.of(1)->address_text, "127.0.24.21");
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(call.of(3)->status, PROBE_ERR_UNRESOLVED); // asked after the hanging one
}

// Each distinct text is asked once, literals never; a name with IPv6
// addresses only says so.
TEST(MeasureResolve, EachDistinctNameIsAskedOnce) {
    slow_resolver resolver;
    measure_call call;
    call.add("fast1.test", 7, 1)
        .add("fast1.test", 8, 2)
        .add("fast2.test", 7, 3)
        .add("fast1.test", 7, 4)
        .add("v6.test", 7, 5)
        .add("127.0.24.9", 7, 6)
        .add("v6.test", 9, 7);
    call.run(1);
    std::map<std::string, int> expected = {{"fast1.test", 1}, {"fast2.test", 1}, {"v6.test", 1}};
    EXPECT_EQ(slow_resolver::asked(), expected);
    EXPECT_EQ(call.of(2)->run, 2u); // planned, though the first run could not open a socket
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.of(4)->status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(call.of(4)->duplicate_of, 1u);
    EXPECT_EQ(call.of(5)->flags, SORVANE_REPORT_IPV6_ONLY);
    EXPECT_EQ(call.of(7)->flags, SORVANE_REPORT_IPV6_ONLY);
}

// With a hosts file the system's resolver is never asked; a name missing
// from the file is unresolved, a literal needs no entry.
TEST(MeasureResolve, AHostsFileReplacesTheResolver) {
    slow_resolver resolver;
    const char* path = "measure_input_test_hosts";
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("# test names\n127.0.24.30 one.test ONE-alias.test\n::1 one.test v6.test\n"
               "127.0.24.31 one.test\n",
               file);
    std::fclose(file);
    measure_call call;
    call.add("one.test", 7, 1)
        .add("one-ALIAS.test", 8, 2)
        .add("fast1.test", 7, 3)
        .add("v6.test", 7, 4)
        .add("127.0.24.32", 7, 5);
    call.options.hosts_file = path;
    call.run(1);
    std::remove(path);
    EXPECT_TRUE(slow_resolver::asked().empty());
    EXPECT_STREQ(call.of(1)->address_text, "127.0.24.30");
    EXPECT_STREQ(call.of(2)->address_text, "127.0.24.30");
    EXPECT_EQ(call.of(3)->status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(call.of(4)->flags, SORVANE_REPORT_IPV6_ONLY);
    EXPECT_STREQ(call.of(5)->address_text, "127.0.24.32");
}

// A cancelled run gives back every socket, thread, event, socket-layer
// start and block it took.
TEST(MeasureResources, ACancelledRunLeavesNothingBehind) {
    fault_platform platform;
    static int32_t flag;
    flag = 0;
    measure_call call;
    call.add("127.0.24.40", 9, 1).add("127.0.24.41", 9, 2).add("127.0.24.40", 10, 3);
    call.options.cancel = &flag;
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    EXPECT_EQ(call.run(100), PROBE_ERR_CANCELLED);
    setter.join();
    EXPECT_TRUE(platform.nothing_left());
    EXPECT_EQ(platform.counts().sockets_opened, 1);
}

} // namespace
