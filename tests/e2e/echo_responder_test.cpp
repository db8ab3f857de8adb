// The echo responder does what the end-to-end tests rely on: each behaviour
// is checked here with a plain client socket, so a run's outcome can be put
// down to the library and not to the responder.
#include "echo_responder.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The last four bytes, read with the low byte first, are the stamp 0x40302010. They all differ, so
// a wrong byte order would show.
const uint8_t PROBE[8] = {0x46, 0x18, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40};

typedef std::chrono::steady_clock test_clock;

struct received_datagram {
    std::vector<uint8_t> bytes;
    uint16_t source_port = 0; // host order
    // Network order, unlike the port; compared with ipv4_network_order as it is.
    uint32_t source_address = 0;
    test_clock::time_point at;
};

// A wildcard-bound socket of the library's own platform layer.
class probe_client {
  public:
    // A constructor cannot return a failure, so a failed open or bind leaves socket_ invalid for
    // ok() to report. Tests must check ok() before they send.
    probe_client() {
        // The result is kept so that the destructor stops the network only if this start
        // succeeded.
        net_started_ = g_platform.net_start(0x0202) == 0;
        socket_ = g_platform.udp_open();
        if (socket_ != PLAT_INVALID_SOCKET && g_platform.udp_bind_any(socket_) != 0) {
            g_platform.udp_close(socket_);
            socket_ = PLAT_INVALID_SOCKET;
        }
    }
    // The socket is closed before the network stops, as closing it needs the socket layer still
    // running.
    ~probe_client() {
        if (socket_ != PLAT_INVALID_SOCKET) {
            g_platform.udp_close(socket_);
        }
        if (net_started_) {
            g_platform.net_stop();
        }
    }
    // A copy would close the same socket and stop the network a second time.
    probe_client(const probe_client&) = delete;
    probe_client& operator=(const probe_client&) = delete;

    bool ok() const {
        return socket_ != PLAT_INVALID_SOCKET;
    }

    // Takes the port in host order. A timed-out send counts as failed too, since the tests need
    // every probe to have left.
    bool send(const std::string& address, uint16_t port, const uint8_t* data, int size) {
        ipv4_socket_address to = {};
        to.family = PLAT_AF_INET;
        to.port = plat_htons(port);
        to.address = ipv4_network_order(address);
        return g_platform.udp_send(socket_, data, size, &to) == PLAT_SEND_OK;
    }

    // Every datagram that arrives until `quiet_ms` pass without one.
    std::vector<received_datagram> collect(int quiet_ms) {
        std::vector<received_datagram> datagrams;
        // The quiet time starts anew with each datagram: with 300 ms, the call returns about 300
        // ms after the last arrival. A failed wait (-1) ends it as well.
        while (g_platform.wait_readable(socket_, quiet_ms * 1000) == 1) {
            received_datagram datagram;
            // Taken before the receive, so the copying below does not add to the measured delay.
            datagram.at = test_clock::now();
            // Far more than the longest echo expected here (12 bytes), so an echo of the wrong
            // length shows up as such and is not cut to fit.
            uint8_t data[64];
            ipv4_socket_address from = {};
            int size = 0;
            // A pending socket error makes the socket readable and the receive fail. It is
            // skipped, so it neither counts as an echo nor ends the collection.
            if (g_platform.udp_receive(socket_, data, sizeof(data), &size, &from) ==
                PLAT_RECEIVE_FAILED) {
                continue;
            }
            datagram.bytes.assign(data, data + size);
            // plat_htons swaps back to host order, ready to compare with responder.port().
            datagram.source_port = static_cast<uint16_t>(plat_htons(from.port));
            datagram.source_address = from.address;
            datagrams.push_back(datagram);
        }
        return datagrams;
    }

  private:
    bool net_started_ = false;
    plat_socket socket_ = PLAT_INVALID_SOCKET;
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) {
    return std::vector<uint8_t>(list);
}

struct shape_case {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    echo_behaviour behaviour;
    std::vector<uint8_t> expected; // the echo of PROBE
};

// Printed by name: GoogleTest's byte dump would read the padding.
void PrintTo(const shape_case& shape, std::ostream* out) {
    *out << shape.name;
}

// Changes the shape alone; everything else keeps the defaults of echo_behaviour.
echo_behaviour shaped(echo_shape shape) {
    echo_behaviour behaviour;
    behaviour.shape = shape;
    return behaviour;
}

class EchoShape : public ::testing::TestWithParam<shape_case> {};

TEST_P(EchoShape, EchoesTheProbeReshapedFromItsOwnAddress) {
    // An address of the loopback range. The tests in this file use different ones, so a late
    // datagram of one does not reach another's responder.
    const std::string address = "127.0.5.2";
    echo_responder responder(address, GetParam().behaviour);
    ASSERT_TRUE(responder.ok()) << responder.failure();
    probe_client client;
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    // Goes on listening after the first echo, so that a surplus one would break the count of
    // exactly one below.
    std::vector<received_datagram> echoes = client.collect(300);
    // The counters are read after the stop, when the responder's work is meant to be over.
    responder.stop();

    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].bytes, GetParam().expected);
    EXPECT_EQ(echoes[0].source_address, ipv4_network_order(address));
    EXPECT_EQ(echoes[0].source_port, responder.port());
    EXPECT_EQ(responder.received(), 1u);
    EXPECT_EQ(responder.sent(), 1u);
}

// The shift is chosen to borrow across a byte: the low bytes 10 20 become CF 1F, so both
// subtraction and byte order are put to the test.
echo_behaviour shifted_stamp() {
    echo_behaviour behaviour = shaped(echo_shape::altered_stamp);
    behaviour.stamp_shift_us = 0x00000041; // 0x40302010 - 0x41 = 0x40301FCF
    return behaviour;
}

// The expected bytes are written out by hand rather than computed, so they do not repeat a mistake
// of the responder. The altered magic is the first byte with all bits flipped: 0x46 becomes 0xB9.
INSTANTIATE_TEST_SUITE_P(
    Shapes, EchoShape,
    ::testing::Values(shape_case{"unchanged", shaped(echo_shape::unchanged),
                                 bytes({0x46, 0x18, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40})},
                      shape_case{"short7", shaped(echo_shape::short7),
                                 bytes({0x46, 0x18, 0x00, 0x00, 0x10, 0x20, 0x30})},
                      shape_case{"long12", shaped(echo_shape::long12),
                                 bytes({0x46, 0x18, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0xA5, 0x5A,
                                        0xC3, 0x3C})},
                      shape_case{"altered_magic", shaped(echo_shape::altered_magic),
                                 bytes({0xB9, 0x18, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40})},
                      shape_case{"altered_stamp", shifted_stamp(),
                                 bytes({0x46, 0x18, 0x00, 0x00, 0xCF, 0x1F, 0x30, 0x40})}),
    [](const ::testing::TestParamInfo<shape_case>& case_info) {
        // Gives tests readable names such as
        // Shapes/EchoShape.EchoesTheProbeReshapedFromItsOwnAddress/short7 in place of a bare
        // index.
        return std::string(case_info.param.name);
    });

TEST(EchoResponder, DuplicatesEveryEcho) {
    const std::string address = "127.0.5.3";
    echo_behaviour behaviour;
    behaviour.duplicate = true;
    echo_responder responder(address, behaviour);
    ASSERT_TRUE(responder.ok()) << responder.failure();
    probe_client client;
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    // The second probe tells doubling every echo (4 in all) from doubling just the first (3).
    ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    std::vector<received_datagram> echoes = client.collect(300);
    responder.stop();

    EXPECT_EQ(echoes.size(), 4u);
    EXPECT_EQ(responder.received(), 2u);
    EXPECT_EQ(responder.sent(), 4u);
}

TEST(EchoResponder, RepliesFromAnotherPortOfTheSameAddress) {
    const std::string address = "127.0.5.4";
    echo_behaviour behaviour;
    behaviour.other_port = true;
    echo_responder responder(address, behaviour);
    ASSERT_TRUE(responder.ok()) << responder.failure();
    // Were the two ports equal, the source port check at the end would prove nothing.
    ASSERT_NE(responder.reply_port(), responder.port());
    probe_client client;
    ASSERT_TRUE(client.ok());

    ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    std::vector<received_datagram> echoes = client.collect(300);

    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].bytes, std::vector<uint8_t>(PROBE, PROBE + 8));
    EXPECT_EQ(echoes[0].source_address, ipv4_network_order(address));
    EXPECT_EQ(echoes[0].source_port, responder.reply_port());
}

TEST(EchoResponder, DropsEveryKthDatagram) {
    const std::string address = "127.0.5.5";
    echo_behaviour behaviour;
    behaviour.drop_every = 3;
    echo_responder responder(address, behaviour);
    ASSERT_TRUE(responder.ok()) << responder.failure();
    probe_client client;
    ASSERT_TRUE(client.ok());

    // Seven probes with every third dropped leave 7 - 2 = 5 echoes. The seventh shows that the
    // responder still answers after the second drop.
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    }
    std::vector<received_datagram> echoes = client.collect(300);
    responder.stop();

    EXPECT_EQ(responder.received(), 7u);
    EXPECT_EQ(responder.dropped(), 2u); // the 3rd and the 6th
    EXPECT_EQ(echoes.size(), 5u);
}

// The same seed loses the same datagrams; the share lost follows the fraction.
TEST(EchoResponder, SeededFractionDropsReproducibly) {
    const int datagrams = 200;
    echo_behaviour behaviour;
    behaviour.drop_fraction = 0.25;
    behaviour.drop_seed = 7;
    std::vector<uint32_t> dropped;
    // Each pass has a fresh responder with the same seed but another address, so equal losses show
    // that the address plays no part.
    for (const char* address : {"127.0.5.6", "127.0.5.7"}) {
        echo_responder responder(address, behaviour);
        ASSERT_TRUE(responder.ok()) << responder.failure();
        probe_client client;
        ASSERT_TRUE(client.ok());
        for (int i = 0; i < datagrams; ++i) {
            ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
            if (i % 20 == 19) {
                client.collect(20); // keep the receive buffer from overflowing
            }
        }
        // Waits longer than the drains in the loop, so that stragglers are handled before the
        // stop.
        client.collect(300);
        responder.stop();
        // All 200 must have arrived. A datagram lost on the way would change how many the
        // responder had to decide on, and the two totals could no longer be compared.
        ASSERT_EQ(responder.received(), static_cast<uint32_t>(datagrams));
        EXPECT_EQ(responder.sent() + responder.dropped(), responder.received());
        dropped.push_back(responder.dropped());
    }
    EXPECT_EQ(dropped[0], dropped[1]);
    // A quarter of 200 is 50; the bounds allow half of that to either side, about four standard
    // deviations of a random draw.
    EXPECT_GT(dropped[0], 25u);
    EXPECT_LT(dropped[0], 75u);
}

// Five datagrams sent back to back all come back about one delay later: the
// echoes are scheduled, not served one delay after another.
TEST(EchoResponder, DelaysEachEchoWithoutHoldingBackOthers) {
    const std::string address = "127.0.5.8";
    // Long enough that the bound below leaves a loaded machine (ThreadSanitizer,
    // Wine) hundreds of milliseconds of slack.
    const int delay_ms = 200;
    echo_behaviour behaviour;
    behaviour.delay_ms = delay_ms;
    echo_responder responder(address, behaviour);
    ASSERT_TRUE(responder.ok()) << responder.failure();
    probe_client client;
    ASSERT_TRUE(client.ok());

    // Taken before the first send, so every probe left at or after it and the lower bound of one
    // delay holds for each echo.
    test_clock::time_point sent = test_clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.send(address, responder.port(), PROBE, sizeof(PROBE)));
    }
    // Taken after the last send, so time spent sending does not count against the upper bound.
    test_clock::time_point all_sent = test_clock::now();
    // The quiet time must exceed the 200 ms delay, or the collection would end before the first
    // echo. It also outlasts the gaps of a responder that serves in turn, so its late echoes would
    // be gathered and fail the bound.
    std::vector<received_datagram> echoes = client.collect(500);

    ASSERT_EQ(echoes.size(), 5u);
    // Accepted are arrivals from 200 ms after the first send to just under 600 ms after the last.
    // A responder serving in turn would send the fifth echo at about 1000 ms.
    for (const received_datagram& echo : echoes) {
        double after_first_ms = std::chrono::duration<double, std::milli>(echo.at - sent).count();
        double after_last_ms =
            std::chrono::duration<double, std::milli>(echo.at - all_sent).count();
        EXPECT_GE(after_first_ms, delay_ms);
        // Served one after another, the last would come 5 delays late.
        EXPECT_LT(after_last_ms, 3 * delay_ms);
    }
}

TEST(EchoResponder, ClosedPortGetsNoEcho) {
    const std::string address = "127.0.5.9";
    uint16_t port = closed_udp_port(address);
    // Port 0 cannot be a real destination, so it is taken to mean that no closed port was found.
    ASSERT_NE(port, 0);
    probe_client client;
    ASSERT_TRUE(client.ok());

    // The send succeeds although nobody listens: UDP does not report delivery to the sender. Only
    // the silence afterwards shows that the port is closed.
    ASSERT_TRUE(client.send(address, port, PROBE, sizeof(PROBE)));
    EXPECT_TRUE(client.collect(100).empty());
}

} // namespace
