// The exporter's HTTP server on a loopback socket (Linux only): what the
// stop waits for; and the rule that shares its limits between client
// addresses.
#include "exporter/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(FairShare, AClientBorrowsIdleCapacityButNeverTheReserve) {
    // A limit of 1,536: a share of 192, a reserve of 384, so one client
    // alone may hold 1,152.
    struct share_case {
        int open;
        int from_source;
        bool admitted;
    };
    const share_case cases[] = {
        {0, 0, true},        // idle
        {191, 191, true},    // the last of its share
        {192, 192, true},    // beyond it, borrowing while the exporter is idle
        {1151, 1151, true},  // the last it may borrow
        {1152, 1152, false}, // the reserve stays free
        {1152, 0, true},     // for another client
        {1535, 191, true},   // within its share, the last of the limit
        {1536, 0, false},    // the limit itself
        {1151, 192, true},   // beyond its share while the reserve is free
        {1152, 192, false},  // beyond its share, the reserve in use by others
        {1200, 100, true},   // within its share, into the reserve
    };
    for (const share_case& c : cases) {
        EXPECT_EQ(probe::admissible(c.open, c.from_source, 1536), c.admitted)
            << c.open << " open, " << c.from_source << " from the client";
    }
    EXPECT_EQ(probe::fair_share(1536), 192);
    EXPECT_EQ(probe::share_reserve(1536), 384);
    // A tiny limit still admits one connection from each client.
    EXPECT_TRUE(probe::admissible(0, 0, 1));
    EXPECT_FALSE(probe::admissible(1, 0, 1));
}

TEST(BoundedServer, AConnectionThatEndsWakesTheStopsWait) {
    probe::bounded_server server{probe::http_limits()};
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });
    int idle = connect_to(port);
    auto limit = clock_type::now() + std::chrono::seconds(10);
    while (server.open_connections() != 1 && clock_type::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.open_connections(), 1);

    // The idle connection ends within a tenth of a second of the stop; the
    // wait returns then, not at its limit.
    auto stopped = clock_type::now();
    server.stop_connections();
    EXPECT_TRUE(server.wait_for_connections(30));
    double waited = std::chrono::duration<double>(clock_type::now() - stopped).count();
    EXPECT_LT(waited, 10.0);
    server.stop();
    listener.join();
    close(idle);
}

} // namespace
