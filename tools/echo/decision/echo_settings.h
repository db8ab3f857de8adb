// The responder's settings, as the command line leaves them and the
// decision and the engine read them: the defaults, each listener, the
// budget's limits and the defences' times. The command line that fills
// them is cli/echo_options.h.
#pragma once

#include "decision/echo_budget.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace echo {

constexpr uint16_t default_port = 7;
// The budget's defaults; the README tells how they were chosen.
constexpr double default_source_rate = 2000;     // datagrams per second per source
constexpr double default_source_bytes = 262144;  // bytes per second per source
constexpr double default_total_rate = 50000;     // datagrams per second, whole process
constexpr double default_total_bytes = 12500000; // bytes per second, whole process
// Echoes a source may get at once unless --rate-burst says: a tenth of a
// second at its rate, at least one.
double default_burst(double rate);
constexpr size_t default_max_sources = 16384;
constexpr size_t default_max_size = 1472;
constexpr size_t largest_udp_payload = 65507;
constexpr uint16_t default_min_source_port = 1024;
// How long an echo is remembered, to recognise it coming back (seconds).
constexpr double default_loop_memory_s = 2.5;
// How long an exchange with one source may go on without a pause (seconds);
// the pause that ends one, and that a source over the limit must sit out.
constexpr double default_exchange_limit_s = 300;
constexpr double exchange_pause_s = 5;
// Echoes a source gets of datagrams that are not sorvane probes, and how
// long after the last of them it is answered afresh (seconds): far longer
// than the round trip of any loop it must end.
constexpr uint32_t default_foreign_limit = 16;
constexpr double foreign_quiet_s = 60;
// How far a probe's stamp may drift from the time its stream's probes took
// to arrive (seconds), and how long a stream without an echo is kept
// before its next probe starts it afresh: shorter than the 1.5 s a prober
// waits after its last probe, so a port reused by a later run (with
// another offset) starts anew.
constexpr double default_stamp_drift_s = 2;
constexpr double stamp_quiet_s = 1;

// The impairments a listener can add, for demos and tests (the engine's
// impairer draws them).
struct impairment {
    double delay_ms = 0;
    double jitter_ms = 0;
    double loss_percent = 0;
    double duplicate_percent = 0;
};

// One --listen: where, and the impairments given after the address.
// Impairments not named there come from the global options.
struct listener_config {
    endpoint local;
    // An IPv6 scope given as an interface name ("eth0" of [fe80::1%eth0]),
    // looked up when the listener is opened; a numeric one is in local.
    std::string scope_name;
    bool has_delay = false, has_jitter = false, has_loss = false, has_duplicate = false;
    impairment imp;
};

struct config {
    std::vector<listener_config> listeners; // impairments resolved
    std::vector<cidr> allow;
    budget_limits budget;
    size_t max_size = default_max_size;
    uint16_t min_source_port = default_min_source_port;
    double stats_interval_s = 0;
    bool all_counters = false; // every counter on the counter lines, zeros included
    // --metrics: where the Prometheus endpoint listens; port 0: no endpoint.
    endpoint metrics;
    double loop_memory_s = 0;    // 0: no memory of echoes sent
    double exchange_limit_s = 0; // 0: exchanges of any length
    uint32_t foreign_limit = 0;  // 0: other datagrams than probes answered without a count
    double stamp_drift_s = 0;    // 0: probes' stamps not checked
    uint64_t seed = 0;
    bool seed_given = false;
    std::string user; // empty: keep the user it was started as
    // Bounds of the queue of delayed echoes (not options: tests shrink them).
    size_t max_pending = 65536;
    size_t max_pending_bytes = size_t{64} << 20;
    // Defences the command line turned off on purpose; said at start.
    std::vector<std::string> warnings;
};

// The defaults, as a responder started without options has them.
config default_config();

} // namespace echo
