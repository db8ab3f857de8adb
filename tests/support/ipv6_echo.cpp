#include "ipv6_echo.h"

#include <chrono>
#include <cstring>
#include <deque>

namespace {

using steady = std::chrono::steady_clock;

struct pending_echo {
    steady::time_point due;
    uint8_t data[64];
    int length;
    plat_address to;
};

} // namespace

ipv6_echo::ipv6_echo(uint32_t delay_ms, bool duplicate)
    : ops_(platform_defaults()), delay_ms_(delay_ms), duplicate_(duplicate) {
    net_started_ = ops_.net_start(0x0202) == 0;
    socket_ = ops_.udp_open_family(PLAT_AF_INET6);
    if (socket_ == PLAT_INVALID_SOCKET || ops_.udp_bind_any_family(socket_, PLAT_AF_INET6) != 0) {
        return;
    }
    port_ = bound_port(socket_);
    if (port_ != 0) {
        thread_ = std::thread([this] { serve(); });
    }
}

ipv6_echo::~ipv6_echo() {
    stop();
    if (socket_ != PLAT_INVALID_SOCKET) {
        ops_.udp_close(socket_);
    }
    if (net_started_) {
        ops_.net_stop();
    }
}

void ipv6_echo::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ipv6_echo::serve() {
    std::deque<pending_echo> pending;
    while (!stopping_.load()) {
        int32_t wait_us = 5000;
        if (!pending.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(pending.front().due -
                                                                              steady::now());
            wait_us = static_cast<int32_t>(left.count() < 0 ? 0 : left.count());
            wait_us = wait_us > 5000 ? 5000 : wait_us;
        }
        if (ops_.wait_readable(socket_, wait_us) > 0) {
            pending_echo echo = {};
            if (ops_.udp_receive_from(socket_, echo.data, sizeof echo.data, &echo.length,
                                      &echo.to) != PLAT_RECEIVE_FAILED) {
                ++received_;
                echo.due = steady::now() + std::chrono::milliseconds(delay_ms_);
                pending.push_back(echo);
            }
        }
        while (!pending.empty() && pending.front().due <= steady::now()) {
            const pending_echo& echo = pending.front();
            for (int copy = 0; copy < (duplicate_ ? 2 : 1); ++copy) {
                ops_.udp_send_to(socket_, echo.data, echo.length, &echo.to);
            }
            pending.pop_front();
        }
    }
}
