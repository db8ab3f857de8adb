// The exporter's HTTP server on a loopback socket (Linux only): what the
// stop waits for.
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
