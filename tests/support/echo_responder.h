// A UDP echo endpoint for tests, on its own thread, bound to one loopback
// address and a port the system chooses. Each responder can be told to
// misbehave in one or more ways, so a single run can probe a clean target
// and several faulty ones side by side.
#ifndef SORVANE_TESTS_ECHO_RESPONDER_H
#define SORVANE_TESTS_ECHO_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// What the echo carries back.
enum class echo_shape {
    unchanged,     // the datagram as received
    short7,        // its first 7 bytes only
    long12,        // its first 8 bytes and 4 more
    altered_magic, // the first byte flipped
    altered_stamp, // bytes 4 to 7, read little-endian, lowered by stamp_shift_us
};

struct echo_behaviour {
    echo_shape shape = echo_shape::unchanged;
    // Every echo leaves this long after its datagram arrived. Echoes are
    // scheduled, so a delay holds back no other echo.
    uint32_t delay_ms = 0;
    // Drops the k-th, 2k-th, ... datagram received; 0 drops none.
    uint32_t drop_every = 0;
    // Drops each datagram with this probability, drawn from a generator seeded
    // with drop_seed, so the same run of datagrams always loses the same ones.
    double drop_fraction = 0.0;
    uint32_t drop_seed = 1;
    // Each echo is sent twice.
    bool duplicate = false;
    // Echoes leave from a second socket on the same address, so their source
    // port is not the one the datagram was sent to.
    bool other_port = false;
    uint32_t stamp_shift_us = 1000000;
    // Keeps the stamp of every datagram received, for received_stamps(). Off
    // by default: the list grows with every datagram, which a test that
    // watches the heap would take for a leak.
    bool record_stamps = false;
};

class echo_responder {
  public:
    // Binds `address` (dotted IPv4, e.g. "127.0.0.2") port 0 and starts the
    // thread. On failure ok() is false and failure() says why.
    explicit echo_responder(const std::string& address, echo_behaviour behaviour = {});
    ~echo_responder();
    echo_responder(const echo_responder&) = delete;
    echo_responder& operator=(const echo_responder&) = delete;

    bool ok() const {
        return failure_.empty();
    }
    const std::string& failure() const {
        return failure_;
    }
    const std::string& address() const {
        return address_;
    }
    // The port datagrams are received on, host order.
    uint16_t port() const {
        return port_;
    }
    // The port echoes leave from: port() unless other_port is set.
    uint16_t reply_port() const {
        return reply_port_;
    }

    // Datagrams received, dropped and sent (a duplicated echo counts twice).
    // Exact once stop() has returned.
    uint32_t received() const {
        return received_.load();
    }
    uint32_t dropped() const {
        return dropped_.load();
    }
    uint32_t sent() const {
        return sent_.load();
    }
    // With record_stamps: bytes 4 to 7 (the send stamp) of every datagram of
    // 8 bytes or more received, as on the wire. Read it once stop() returned.
    const std::vector<uint32_t>& received_stamps() const {
        return received_stamps_;
    }

    // Ends the thread, discarding echoes still scheduled, and closes the
    // sockets. Called by the destructor; calling it again does nothing.
    void stop();

  private:
    void serve();

    std::string address_;
    echo_behaviour behaviour_;
    std::string failure_;
    uintptr_t socket_;
    uintptr_t reply_socket_;
    uint16_t port_ = 0;
    uint16_t reply_port_ = 0;
    bool net_started_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> received_{0};
    std::atomic<uint32_t> dropped_{0};
    std::atomic<uint32_t> sent_{0};
    std::vector<uint32_t> received_stamps_; // written only by the serving thread
    std::thread thread_;
};

// A socket of echo_sockets() bound to `address` (dotted IPv4) and a port the
// system chose, which *port receives; NO_ECHO_SOCKET with *failure set when
// it cannot be had.
uintptr_t open_bound(const std::string& address, uint16_t* port, std::string* failure);
// Closes *sock if it is open and marks it closed, so that a second call does
// nothing.
void close_bound(uintptr_t* sock);

// A UDP port on `address` (dotted IPv4) that nothing listens on: bound once to
// learn a free port, then closed again. 0 when no port could be had.
uint16_t closed_udp_port(const std::string& address);

// `address` (dotted IPv4) as the 32-bit value a socket address holds, in
// network order.
uint32_t ipv4_network_order(const std::string& address);

#endif
