// The records as a separately compiled host sees them: fields written at raw
// byte offsets must read back through the structs. The 32-bit offsets are the
// Windows binary interface; 64-bit builds keep the order, naturally aligned.
#include "sorvane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Pointer width picks which of two figure sets the tests expect. Pointers take 4 or 8 bytes, so
// members behind a leading pointer shift, while the doubles keep 8-byte alignment in both builds.
const bool ilp32 = sizeof(void*) == 4;

// The type is named at each call, so it and not the literal decides how many bytes are written:
// put<uint16_t>(raw, 28, 7007) fills bytes 28 and 29. Copying bytes avoids a cast to T*, which
// would break aliasing rules.
template <typename T> void put(unsigned char* base, size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

TEST(Layout, RecordSizes) {
    // The last pointer starts at 32, giving 32 + 4 or 32 + 8.
    EXPECT_EQ(sizeof(probe_target), ilp32 ? 36u : 40u);
    EXPECT_EQ(sizeof(probe_result), 64u);
    // The last pointer ends at 52 or 64, and 8-byte alignment rounds 52 up to 56.
    EXPECT_EQ(sizeof(target_result), ilp32 ? 56u : 64u);
}

TEST(Layout, ProbeTargetFieldsAtTheirOffsets) {
    alignas(probe_target) unsigned char raw[sizeof(probe_target)] = {};
    probe_target other{};
    put<uint32_t>(raw, 0, 0xA1B2C3D4u);
    put<int32_t>(raw, 4, PROBE_ERR_DUPLICATE);
    put<uint32_t>(raw, 8, 0x0100007Fu);
    // Fifteen characters and the literal's NUL fill bytes 12 to 27, right up to the port at 28.
    std::memcpy(raw + 12, "0123456789abcde", 16);
    put<uint16_t>(raw, 28, 7007);
    put<probe_target*>(raw, 32, &other);

    probe_target target;
    std::memcpy(&target, raw, sizeof target);
    EXPECT_EQ(target.id, 0xA1B2C3D4u);
    EXPECT_EQ(target.status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(target.address, 0x0100007Fu);
    EXPECT_STREQ(target.host, "0123456789abcde");
    EXPECT_EQ(target.port, 7007);
    EXPECT_EQ(target.next, &other);
}

TEST(Layout, ProbeResultFieldsAtTheirOffsets) {
    alignas(probe_result) unsigned char raw[sizeof(probe_result)] = {};
    probe_target target{};
    target_result first{};
    // Two 32-bit fields follow the leading pointer. They end at 12 or 16, so the first double
    // lands at 16 either way.
    const size_t status = ilp32 ? 4 : 8;
    const size_t expected = ilp32 ? 8 : 12;
    put<probe_target*>(raw, 0, &target);
    put<int32_t>(raw, status, PROBE_ERR_SELECT);
    put<int32_t>(raw, expected, 15);
    put<double>(raw, 16, 1.25);
    put<double>(raw, 24, 2.5);
    put<double>(raw, 32, 3.75);
    put<double>(raw, 40, -40.0);
    put<double>(raw, 48, 2431.5);
    put<target_result*>(raw, 56, &first);

    probe_result result;
    std::memcpy(&result, raw, sizeof result);
    EXPECT_EQ(result.targets, &target);
    EXPECT_EQ(result.status, PROBE_ERR_SELECT);
    EXPECT_EQ(result.expected_replies, 15);
    EXPECT_EQ(result.mean_ms, 1.25);
    EXPECT_EQ(result.rms_ms, 2.5);
    EXPECT_EQ(result.stddev_ms, 3.75);
    EXPECT_EQ(result.loss_percent, -40.0);
    EXPECT_EQ(result.score, 2431.5);
    EXPECT_EQ(result.results, &first);
}

TEST(Layout, TargetResultFieldsAtTheirOffsets) {
    alignas(target_result) unsigned char raw[sizeof(target_result)] = {};
    probe_target target{};
    target_result other{};
    const size_t replies = ilp32 ? 4 : 8;
    // The reply count ends at 8 or 12, and 12 is padded to 16 for the first double. Five doubles
    // take 40 bytes, which puts the closing pointer at 48 or 56.
    const size_t doubles = ilp32 ? 8 : 16;
    put<probe_target*>(raw, 0, &target);
    put<int32_t>(raw, replies, 7);
    put<double>(raw, doubles, 10.5);
    put<double>(raw, doubles + 8, 11.5);
    put<double>(raw, doubles + 16, 0.5);
    put<double>(raw, doubles + 24, 60.0);
    put<double>(raw, doubles + 32, 5410.5);
    put<target_result*>(raw, doubles + 40, &other);

    target_result result;
    std::memcpy(&result, raw, sizeof result);
    EXPECT_EQ(result.target, &target);
    EXPECT_EQ(result.replies, 7);
    EXPECT_EQ(result.mean_ms, 10.5);
    EXPECT_EQ(result.rms_ms, 11.5);
    EXPECT_EQ(result.stddev_ms, 0.5);
    EXPECT_EQ(result.loss_percent, 60.0);
    EXPECT_EQ(result.score, 5410.5);
    EXPECT_EQ(result.next, &other);
}

} // namespace
