// The socket layer's batches over loopback: what each slot and each item
// says after one call.
#include "net/echo_net.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace echo;

namespace {

// Opens one receiving and one sending socket on loopback for each test. Port 0 lets the system
// pick a free port, and receiver_at_ then holds the one really bound, which the tests use as their
// target.
class EchoNetBatch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(net::start(&error)) << error;
        receiver_ = net::open_udp(endpoint{ip("127.0.0.1"), 0}, &receiver_at_, &error);
        ASSERT_NE(receiver_, net::no_socket) << error;
        endpoint unused;
        sender_ = net::open_udp(endpoint{ip("127.0.0.1"), 0}, &unused, &error);
        ASSERT_NE(sender_, net::no_socket) << error;
    }
    void TearDown() override {
        net::close_udp(sender_);
        net::close_udp(receiver_);
        net::stop();
    }
    // Waits up to a second for `count` datagrams to be readable at once.
    size_t receive(std::vector<net::received_datagram>* slots, size_t count) {
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got < count && std::chrono::steady_clock::now() < deadline) {
            // Each call fills the slots after those already used, so datagrams from separate
            // batches still lie side by side from slot 0. All remaining slots are offered, so an
            // extra datagram already queued lifts the result above `count` and fails the caller's
            // equality check.
            got += net::receive_batch(receiver_, slots->data() + got, slots->size() - got);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    // Google Test runs TearDown even when an ASSERT in SetUp stopped early, so both ids need a
    // defined value from the start.
    net::socket_id receiver_ = net::no_socket;
    net::socket_id sender_ = net::no_socket;
    endpoint receiver_at_;
};

TEST_F(EchoNetBatch, OneFailedSendLeavesTheOthersSentAndMarked) {
    // Shorter initialisers leave the rest of each row zero, so sending and comparing a fixed 8
    // bytes is well defined.
    const uint8_t payload[3][8] = {{'f', 'i', 'r', 's', 't'}, {'l', 'o', 's', 't'}, {'t', 'h'}};
    // Sending to the loopback broadcast without SO_BROADCAST fails at once.
    const endpoint targets[3] = {receiver_at_, endpoint{ip("127.255.255.255"), 9}, receiver_at_};
    net::outgoing_datagram items[3];
    for (int i = 0; i < 3; ++i) {
        items[i].data = payload[i];
        items[i].length = 8;
        items[i].to = targets[i];
    }
    net::send_batch(sender_, items, 3);
    EXPECT_TRUE(items[0].sent);
    EXPECT_FALSE(items[1].sent);
    EXPECT_TRUE(items[2].sent) << "the datagram after a failed one was not sent";
    std::vector<net::received_datagram> slots(4);
    std::vector<uint8_t> buffers(4 * 64);
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].data = &buffers[i * 64];
        slots[i].capacity = 64;
    }
    ASSERT_EQ(receive(&slots, 2), 2u);
    EXPECT_EQ(std::memcmp(slots[0].data, payload[0], 8), 0);
    // The third payload must lie directly behind the first, since the failed item put nothing on
    // the wire.
    EXPECT_EQ(std::memcmp(slots[1].data, payload[2], 8), 0);
}

TEST_F(EchoNetBatch, EachSlotSaysWhatItGotATruncatedDatagramAmongWholeOnes) {
    // A zero-length datagram is valid UDP: it must take up a slot with length 0 and not pass for
    // an empty queue.
    const std::vector<size_t> lengths = {8, 40, 0, 16};
    std::vector<uint8_t> bytes(40, 'x');
    for (size_t length : lengths) {
        ASSERT_TRUE(net::send(sender_, bytes.data(), length, receiver_at_, endpoint{}));
    }
    std::vector<net::received_datagram> slots(8);
    std::vector<uint8_t> buffers(8 * 16);
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].data = &buffers[i * 16];
        slots[i].capacity = 16; // the 40-byte datagram does not fit
    }
    ASSERT_EQ(receive(&slots, lengths.size()), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        bool fits = lengths[i] <= 16;
        EXPECT_EQ(slots[i].status,
                  fits ? net::receive_status::datagram : net::receive_status::truncated)
            << i;
        // For the cut datagram only the status and the sender are checked, not the length.
        if (fits) {
            EXPECT_EQ(slots[i].length, lengths[i]) << i;
        }
        EXPECT_EQ(slots[i].from.address, ip("127.0.0.1")) << i;
    }
}

} // namespace
