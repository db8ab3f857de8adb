/*
 * Runs an echo engine on a thread of its own to answer a benchmark's datagrams. The listen calls
 * add sockets to the engine, start() runs it, and stop() ends it through the shared stopping_
 * flag. The destructor joins the thread before freeing the engine that thread uses, and shuts the
 * socket layer last.
 */
#include "bench_echo.h"

namespace {

echo::config measurement_settings() {
    echo::config settings;
    settings.budget.max_sources = 1;
    settings.max_size = echo::largest_udp_payload;
    // Computed from max_size, which therefore has to be set first.
    settings.budget.largest_datagram_bytes = echo::wire_bytes(settings.max_size);
    settings.min_source_port = 1;
    settings.seed_given = true;
    return settings;
}

} // namespace

bench_echo::bench_echo() {
    std::string error;
    socket_layer_ = echo::net::start(&error);
    engine_.reset(new echo::echo_engine(measurement_settings()));
}

bench_echo::~bench_echo() {
    stop();
    engine_.reset();
    if (socket_layer_) {
        echo::net::stop();
    }
}

uint16_t bench_echo::listen_on(const std::vector<std::string>& addresses, uint16_t port) {
    for (const std::string& text : addresses) {
        echo::listener_config wanted;
        echo::endpoint bound;
        std::string error;
        wanted.local.port = port;
        if (!echo::parse_ipv4(text, &wanted.local.address) ||
            !engine_->add_listener(wanted, &bound, &error)) {
            return 0;
        }
        // With port 0 the first bind yields a number, say 40001, and each later address asks for
        // that one.
        port = bound.port;
    }
    return port;
}

uint16_t bench_echo::listen_any(uint16_t port) {
    echo::listener_config wanted;
    echo::endpoint bound;
    std::string error;
    wanted.local.port = port;
    return engine_->add_listener(wanted, &bound, &error) ? bound.port : 0;
}

void bench_echo::start() {
    stopping_.store(false);
    thread_ = std::thread([this] { engine_->run(stopping_); });
}

void bench_echo::stop() {
    stopping_.store(true);
    // False once joined, so the destructor's stop() after an explicit one is harmless.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string loopback_address(uint32_t index) {
    uint32_t host = 0x7F000002u + index;
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
           std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}
