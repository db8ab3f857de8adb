// An endpoint that answers probes the way a liar, a broken responder or a
// flooder would, on its own thread and loopback address.
#ifndef SORVANE_TESTS_E2E_HOSTILE_PEER_H
#define SORVANE_TESTS_E2E_HOSTILE_PEER_H

#include "echo_socket.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

enum class hostile_act {
    shift_stamp,     // echoes each probe with its stamp moved by stamp_shift_us
    random_stamp,    // echoes each probe with a random stamp
    resize,          // echoes the first `echo_length` bytes of each probe, zero-padded
    junk_burst,      // echoes honestly; after the first probe, `burst` one-byte datagrams
    duplicate_burst, // echoes honestly; the first echo `burst` times more
    other_address,   // echoes honestly, but from `reply_from` (another target's address)
    stranger_flood,  // echoes honestly; after the first probe, `burst` datagrams from
                     // `reply_from`: copies of the probe, or junk without the magic
};

struct hostile_behaviour {
    hostile_act act = hostile_act::shift_stamp;
    int64_t stamp_shift_us = 0; // added to the echoed stamp, modulo 2^32
    uint32_t delay_ms = 0;      // every echo leaves this long after its probe
    int echo_length = 8;
    int burst = 0;
    std::string reply_from;
    bool flood_with_magic = true;
};

class hostile_peer {
  public:
    hostile_peer(const std::string& address, hostile_behaviour behaviour);
    ~hostile_peer();
    hostile_peer(const hostile_peer&) = delete;
    hostile_peer& operator=(const hostile_peer&) = delete;

    bool ok() const {
        return failure_.empty();
    }
    const std::string& failure() const {
        return failure_;
    }
    uint16_t port() const {
        return port_;
    }
    // Probes received; exact once stop() has returned.
    uint32_t received() const {
        return received_.load();
    }
    // The send stamps (bytes 4 to 7, as on the wire) of the probes received;
    // read it once stop() has returned.
    const std::vector<uint32_t>& received_stamps() const {
        return received_stamps_;
    }
    // Ends the thread and closes the sockets; the destructor calls it too.
    void stop();

  private:
    void serve();

    hostile_behaviour behaviour_;
    std::string failure_;
    bool net_started_ = false;
    uintptr_t socket_ = NO_ECHO_SOCKET;
    uintptr_t other_socket_ = NO_ECHO_SOCKET; // bound to reply_from
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> received_{0};
    std::vector<uint32_t> received_stamps_; // written only by the serving thread
    std::thread thread_;
};

#endif
