// The same captures give the same figures, to the last bit, on every build:
// the expected values below are the doubles' bit patterns, fixed once and
// shared by the Linux build, the 32-bit and the 64-bit DLL. A build that
// keeps intermediates in x87 registers or fuses a multiply-add gets other
// bits in at least one of them.
#include "records_fixture.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::string hex(uint64_t bits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, bits);
    return text;
}

// mean, rms, stddev, loss, score.
using figures = std::vector<uint64_t>;

struct bits_case {
    const char* name;
    int32_t rounds;
    std::vector<std::vector<uint32_t>> rtts_us; // per target, in arrival order
    std::vector<figures> targets;               // per target, host order
    figures run;
};

figures figures_of(double mean, double rms, double stddev, double loss, double score) {
    return {bits_of(mean), bits_of(rms), bits_of(stddev), bits_of(loss), bits_of(score)};
}

void expect_bits(const figures& actual, const figures& expected, const std::string& what) {
    static const char* const names[] = {"mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"};
    ASSERT_EQ(expected.size(), 5u) << what;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(hex(actual[i]), hex(expected[i])) << what << " " << names[i];
    }
}

const bits_case cases[] = {
    {"UnevenDelaysWithLoss",
     2,
     {{1234, 2345, 3456, 4567, 5678, 10001, 777},
      {29999, 30011, 29987, 30101, 31007, 29953, 30000, 30013, 30029, 30077}},
     {{0x4010087C0CDF864Au, 0x4013DE0BC4AE5E64u, 0x40077704EC53283Eu, 0x403E000000000000u,
       0x4095393432D13A33u},
      {0x403E1E219652BD3Du, 0x403E1E82FA44A25Fu, 0x3FD325F480029ACCu, 0x0000000000000000u,
       0x403E1FA728902CA7u}},
     {0x40335DE44AB1177Eu, 0x403751B694324EB8u, 0x4029FA594D9DE903u, 0x402E000000000000u,
      0x407764A2B2A2C2FAu}},
    {"SubMillisecondJitter",
     1,
     {{101, 99, 333, 17, 250}, {1, 2, 3}, {65537, 123457, 999999, 7}},
     {{0x3FC47AE147AE147Bu, 0x3FC93138CF591721u, 0x3FBD573CD3DCBE71u, 0x0000000000000000u,
       0x3FD4BFB15B573EADu},
      {0x3F60624DD2F1A9FCu, 0x3F61B25DB91AAC4Cu, 0x3F4AC1450E627B20u, 0x4044000000000000u,
       0x40A2C0015D867C3Fu},
      {0x4072940000000000u, 0x407F8DC2D07D8F5Du, 0x40798137C9BCB441u, 0x4034000000000000u,
       0x409F86C78DC9D788u}},
     {0x4058C9A1CAC08313u, 0x407237B2AB5C0594u, 0x40712196B3503C89u, 0x4034000000000000u,
      0x40A14D44139C3668u}},
};

class FiguresBits : public ::testing::TestWithParam<bits_case> {};

TEST_P(FiguresBits, SameBitsOnEveryBuild) {
    const bits_case& c = GetParam();
    test_run run(c.rtts_us.size(), c.rounds);
    test_captures captures;
    for (size_t t = 0; t < c.rtts_us.size(); ++t) {
        for (uint32_t rtt : c.rtts_us[t]) {
            captures.reply(run.targets[t].address, rtt);
        }
    }
    analyse_honest(&run.result, captures.data(), captures.count());

    for (size_t t = 0; t < c.rtts_us.size(); ++t) {
        const target_result& n = run.node(t);
        expect_bits(figures_of(n.mean_ms, n.rms_ms, n.stddev_ms, n.loss_percent, n.score),
                    c.targets[t], "target " + std::to_string(t));
    }
    const probe_result& r = run.result;
    expect_bits(figures_of(r.mean_ms, r.rms_ms, r.stddev_ms, r.loss_percent, r.score), c.run,
                "run");
}

INSTANTIATE_TEST_SUITE_P(Cases, FiguresBits, ::testing::ValuesIn(cases), case_name());

} // namespace
