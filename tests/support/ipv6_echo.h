// An IPv6 UDP echo endpoint for tests, on its own thread: an IPv6-only
// socket on the wildcard address and a port the system chooses, sending each
// datagram back after a fixed delay (scheduled, so one echo holds back no
// other), optionally twice. Built on the library's real platform calls, so
// the same responder runs on Linux and under Wine.
#ifndef SORVANE_TESTS_IPV6_ECHO_H
#define SORVANE_TESTS_IPV6_ECHO_H

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <thread>

class ipv6_echo {
  public:
    explicit ipv6_echo(uint32_t delay_ms = 0, bool duplicate = false);
    ~ipv6_echo();
    ipv6_echo(const ipv6_echo&) = delete;
    ipv6_echo& operator=(const ipv6_echo&) = delete;

    bool ok() const {
        return port_ != 0;
    }
    uint16_t port() const { // host order
        return port_;
    }
    uint32_t received() const {
        return received_.load();
    }
    void stop();

  private:
    void serve();

    platform_ops ops_;
    uint32_t delay_ms_;
    bool duplicate_;
    plat_socket socket_ = PLAT_INVALID_SOCKET;
    uint16_t port_ = 0;
    bool net_started_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> received_{0};
    std::thread thread_;
};

// The port (host order) a bound socket has; 0 when it cannot be read.
uint16_t bound_port(plat_socket sock);

#endif
