// One probe exchange: the socket, the two senders and the collector.
#ifndef SORVANE_ENGINE_PROBE_EXCHANGE_H
#define SORVANE_ENGINE_PROBE_EXCHANGE_H

#include "engine/address_table.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "sorvane.h"

// What both sender threads read; complete before either starts.
struct sender_params {
    plat_socket sock;
    int32_t rounds;
    uint32_t interval_ms;
    address_table* table = nullptr; // where each sent stamp is recorded; none: not recorded
};

// The pending-target queue and its lock, process-wide: one exchange at a time.
extern probe_target* g_pending_target;
extern plat_event g_queue_event;
// The host's cancel flag for the running exchange, set before the senders
// start; null: not cancellable.
extern const volatile int32_t* g_exchange_cancel;

// How an exchange stamps the replies, SORVANE_TIMESTAMPS_USER or _KERNEL
// (anything else counts as _USER): the library's clock when the collector's
// wait returns, as sorvane() always has, or the system's arrival stamp where
// the socket gives one. The exchange writes what its round trips were
// measured with into `timestamps_used`: _KERNEL only when the socket stamps
// arrivals. With _KERNEL the socket is also asked to stamp departures: a
// reply's round trip then starts at its probe's departure stamp where the
// system gave a sound one (see collect_replies), at the library's send stamp
// otherwise, and `send_timestamps_used` says _KERNEL when at least one
// captured reply's did.
// `cancel` is the host's cancel flag (see run_probe_exchange); null: not
// cancellable.
// `destinations` (by place in the list, all of one family) gives each
// target its address and port instead of its host text: the run driver then
// looks nothing up and takes every target as usable; null: the host texts
// are resolved as sorvane() resolves them.
struct exchange_options {
    uint32_t timestamps = SORVANE_TIMESTAMPS_USER;
    uint32_t timestamps_used = SORVANE_TIMESTAMPS_USER;
    uint32_t send_timestamps_used = SORVANE_TIMESTAMPS_USER;
    const volatile int32_t* cancel = nullptr;
    const plat_address* destinations = nullptr;
};

// Sends `rounds` x 5 probes to every usable target of `table` and collects
// the echoes. Returns the capture array, whose first `captured_count` slots
// are filled; the caller frees it. The senders record in `table` the stamp of
// every probe they send. On failure throws the run status as an int (1, 2, 3
// or 5), after both senders have ended and everything of the exchange is
// released. A call while another exchange runs in the process throws 5 at
// once, before anything is sent or touched. Null `options`: user stamps, not
// cancellable. With the options' `cancel` set nonzero the senders stop after
// their current round and the collector at its next wait (some 10 ms), and
// the exchange throws PROBE_ERR_CANCELLED once everything is released.
capture_slot* run_probe_exchange(probe_target* targets, int32_t rounds, address_table* table,
                                 exchange_options* options, int32_t* captured_count);

// The receive buffer the probe socket asks for, whatever the run. A small
// datagram costs the system about 0.8 KiB of buffer whatever its few bytes,
// and Linux books twice the size asked, so 4 MiB holds some 10,000 of them:
// a burst of junk waits there while the collector reads and drops it, where
// a smaller buffer would overflow and lose the honest echoes behind it. A
// run's own echoes are spread over its sending, so a large run needs no
// more; the system may grant less, which only means less room.
const int32_t PROBE_RECEIVE_BUFFER_BYTES = 4 << 20;

// The bound probe socket of `family` (PLAT_AF_INET: the platform's IPv4
// calls, as sorvane() makes them; PLAT_AF_INET6: an IPv6-only socket);
// throws PROBE_ERR_WINSOCK, _SOCKET or _BIND.
plat_socket open_probe_socket(uint16_t family = PLAT_AF_INET);
// Closes a valid socket, then releases one socket-layer start in every case.
void close_probe_socket(plat_socket sock);

#endif
