#include "engine/probe_exchange.h"

#include "engine/collector.h"
#include "engine/schedule.h"
#include "engine/sender.h"

#include <atomic>

probe_target* g_pending_target = nullptr;
plat_event g_queue_event = nullptr;
const volatile int32_t* g_exchange_cancel = nullptr;

static const uint16_t PROBE_NET_VERSION = 0x0202;

// Set while an exchange runs: the queue and its lock above are the process's
// only ones, so a second exchange at the same time is refused, never mixed in.
static std::atomic<bool> g_exchange_running{false};

plat_socket open_probe_socket(uint16_t family) {
    if (g_platform.net_start(PROBE_NET_VERSION) != 0) {
        throw static_cast<int>(PROBE_ERR_WINSOCK);
    }
    bool ipv4 = family != PLAT_AF_INET6;
    plat_socket sock = ipv4 ? g_platform.udp_open() : g_platform.udp_open_family(family);
    if (sock == PLAT_INVALID_SOCKET) {
        g_platform.net_stop();
        throw static_cast<int>(PROBE_ERR_SOCKET);
    }
    int bound = ipv4 ? g_platform.udp_bind_any(sock) : g_platform.udp_bind_any_family(sock, family);
    if (bound < 0) {
        g_platform.udp_close(sock);
        g_platform.net_stop();
        throw static_cast<int>(PROBE_ERR_BIND);
    }
    return sock;
}

void close_probe_socket(plat_socket sock) {
    if (sock != PLAT_INVALID_SOCKET) {
        g_platform.udp_close(sock);
    }
    g_platform.net_stop();
}

// Empties the queue so that running senders end after their current target.
static void stop_senders() {
    g_platform.event_wait(g_queue_event);
    g_pending_target = nullptr;
    g_platform.event_set(g_queue_event);
}

// Everything an exchange holds; each part is null (or not open) until it
// has been set up, so one clean-up serves every way out.
struct exchange_state {
    sender_params* params;
    bool socket_open;
    capture_slot* slots;
    plat_event event;
    plat_thread senders[SENDER_COUNT];
    collect_stamps stamps; // what the socket stamps, as the options asked
};

// Asks the socket for arrival and departure stamps when the options want
// the system's; says which it gives.
static collect_stamps system_stamps(plat_socket sock, exchange_options* options) {
    collect_stamps stamps;
    if (options != nullptr && options->timestamps == SORVANE_TIMESTAMPS_KERNEL) {
        stamps.arrivals = g_platform.udp_stamp_arrivals(sock) == 1;
        stamps.departures = g_platform.udp_stamp_departures(sock) == 1;
    }
    if (options != nullptr) {
        options->timestamps_used =
            stamps.arrivals ? SORVANE_TIMESTAMPS_KERNEL : SORVANE_TIMESTAMPS_USER;
    }
    return stamps;
}

// Sets up the socket, the capture array, the queue and its lock, and starts
// the senders. Throws the run status when a part cannot be had; what was set
// up so far stays in `state` for end_exchange.
static void start_exchange(exchange_state* state, probe_target* targets, int32_t rounds,
                           address_table* table, exchange_options* options) {
    state->params = static_cast<sender_params*>(g_platform.alloc(sizeof(sender_params)));
    if (state->params == nullptr) {
        throw static_cast<int>(PROBE_ERR_SELECT);
    }
    g_pending_target = targets;
    state->params->sock = open_probe_socket(table->family);
    state->socket_open = true;
    state->params->rounds = rounds;
    state->params->interval_ms = SENDER_INTERVAL_MS;
    state->params->table = table;
    g_exchange_cancel = options != nullptr ? options->cancel : nullptr;
    // A refusal is no failure of the run: the socket keeps the system's size.
    g_platform.udp_grow_receive_buffer(state->params->sock, PROBE_RECEIVE_BUFFER_BYTES);
    state->stamps = system_stamps(state->params->sock, options);

    // Two slots per probe sent, as the table's shares add up.
    state->slots = new_capture_array(table->capacity);
    if (state->slots == nullptr) {
        throw static_cast<int>(PROBE_ERR_SELECT);
    }
    state->event = g_platform.event_create();
    g_queue_event = state->event;
    if (state->event == nullptr) {
        throw static_cast<int>(PROBE_ERR_SELECT);
    }
    for (plat_thread& sender : state->senders) {
        sender = g_platform.thread_start(sender_thread, state->params);
        if (sender == nullptr) {
            throw static_cast<int>(PROBE_ERR_SELECT);
        }
    }
}

// The one way out of an exchange. After a failure the senders that started
// are stopped and the capture array is freed; on every path the senders are
// waited for before the threads, the socket, the lock and the parameters are
// released, in that order.
static void end_exchange(exchange_state* state, bool failed) {
    if (failed) {
        if (state->event != nullptr) {
            stop_senders();
        }
        free_capture_array(state->slots);
        state->slots = nullptr;
    }
    for (plat_thread sender : state->senders) {
        if (sender != nullptr) {
            g_platform.thread_wait(sender);
        }
    }
    for (plat_thread sender : state->senders) {
        if (sender != nullptr) {
            g_platform.thread_close(sender);
        }
    }
    if (state->socket_open) {
        close_probe_socket(state->params->sock);
    }
    if (state->event != nullptr) {
        g_platform.event_close(state->event);
    }
    g_queue_event = nullptr;
    g_pending_target = nullptr;
    g_exchange_cancel = nullptr;
    g_platform.release(state->params);
}

capture_slot* run_probe_exchange(probe_target* targets, int32_t rounds, address_table* table,
                                 exchange_options* options, int32_t* captured_count) {
    bool idle = false;
    if (!g_exchange_running.compare_exchange_strong(idle, true)) {
        throw static_cast<int>(PROBE_ERR_SELECT);
    }
    exchange_state state = {};
    int status = PROBE_OK;
    try {
        start_exchange(&state, targets, rounds, table, options);
        *captured_count =
            collect_replies(state.senders, state.params->sock, state.slots, table, &state.stamps,
                            options != nullptr ? options->cancel : nullptr);
        if (options != nullptr) {
            options->send_timestamps_used = state.stamps.departures_used > 0
                                                ? SORVANE_TIMESTAMPS_KERNEL
                                                : SORVANE_TIMESTAMPS_USER;
        }
    } catch (int raised) {
        status = raised;
    }
    end_exchange(&state, status != PROBE_OK);
    g_exchange_running.store(false);
    if (status != PROBE_OK) {
        throw status;
    }
    return state.slots;
}
