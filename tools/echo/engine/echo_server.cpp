#include "engine/echo_server.h"

#include "engine/echo_metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace echo {

namespace {

// IPv4 carries at most 65,507 bytes of UDP payload, IPv6 65,527; one more
// byte of buffer tells a truncated datagram from a full one on systems that
// do not flag it.
constexpr size_t receive_capacity = 65536;
// Datagrams read from one ready socket (one batch) before the others get
// their turn. Each has a buffer of its own (4 MiB in all, touched only as
// far as datagrams fill it).
constexpr size_t reads_per_wake = net::max_batch;
// The longest wait, so a stop request is seen promptly everywhere.
constexpr uint64_t max_wait_us = 100000;
// How long a report may wait for standard output to take it: at the start
// and the exit, well within a service manager's timeouts; between two
// batches, short.
constexpr uint64_t output_wait_us = 2000000;
constexpr uint64_t stats_output_wait_us = 100000;
// Interfaces come and go; their broadcast addresses are read again this often.
constexpr uint64_t interfaces_refresh_us = 10000000;
// How often the counters are published for the metrics endpoint.
constexpr uint64_t publish_us = 100000;

uint64_t clock_seed() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

} // namespace

echo_engine::echo_engine(const config& settings)
    : settings_(settings), decision_(settings),
      impair_(settings.seed_given ? settings.seed : clock_seed()),
      pending_(settings.max_pending, settings.max_pending_bytes),
      buffers_(new uint8_t[receive_capacity * reads_per_wake]), slots_(reads_per_wake) {
    for (size_t i = 0; i < reads_per_wake; ++i) {
        slots_[i].data = buffers_.get() + i * receive_capacity;
        slots_[i].capacity = receive_capacity;
    }
    // A duplicate impairment may double every echo of a batch.
    outgoing_.reserve(2 * reads_per_wake);
}

echo_engine::~echo_engine() {
    for (const listener& l : listeners_) {
        if (l.socket != net::no_socket) {
            net::close_udp(l.socket);
        }
    }
}

bool echo_engine::open(std::string* error) {
    // Refused before anything is bound: the wait would fail on the first turn.
    if (settings_.listeners.size() + listeners_.size() > net::max_sockets()) {
        *error = std::to_string(settings_.listeners.size()) + " listeners: at most " +
                 std::to_string(net::max_sockets()) + " on this system (one socket each)";
        return false;
    }
    endpoint bound;
    for (const listener_config& wanted : settings_.listeners) {
        if (!add_listener(wanted, &bound, error)) {
            return false;
        }
    }
    return true;
}

bool echo_engine::add_listener(const listener_config& wanted, endpoint* bound, std::string* error) {
    if (listeners_.size() >= net::max_sockets()) {
        *error = "at most " + std::to_string(net::max_sockets()) +
                 " listeners on this system (one socket each)";
        return false;
    }
    listener l;
    l.wanted = wanted;
    if (!wanted.scope_name.empty() &&
        !net::interface_index(wanted.scope_name, &l.wanted.local.address.scope, error)) {
        return false;
    }
    l.socket = net::open_udp(l.wanted.local, &l.bound, error);
    if (l.socket == net::no_socket) {
        return false;
    }
    listeners_.push_back(l);
    sockets_.push_back(l.socket);
    decision_.rules().own_ports.push_back(l.bound.port);
    // The address asked for is ours even where the system bound the wildcard.
    if (!is_wildcard(l.wanted.local.address)) {
        decision_.rules().own_addresses.push_back(l.wanted.local.address);
    }
    decision_.rules().interface_broadcasts = net::interface_broadcasts();
    *bound = l.bound;
    return true;
}

std::vector<endpoint> echo_engine::bound() const {
    std::vector<endpoint> result;
    for (const listener& l : listeners_) {
        result.push_back(l.bound);
    }
    return result;
}

void echo_engine::run(const std::atomic<bool>& stop) {
    std::unique_ptr<bool[]> ready(new bool[sockets_.size()]);
    uint64_t interval_us = static_cast<uint64_t>(settings_.stats_interval_s * 1e6);
    uint64_t next_stats = interval_us > 0 ? net::now_us() + interval_us : UINT64_MAX;
    uint64_t next_interfaces = net::now_us() + interfaces_refresh_us;
    uint64_t next_publish = 0;
    while (!net::stop_requested() && !stop.load(std::memory_order_relaxed)) {
        uint64_t now = net::now_us();
        uint64_t wake = std::min({pending_.next_due_us(), next_stats, now + max_wait_us});
        // Round up: waking a little late keeps delays lower bounds.
        int timeout_ms = wake <= now ? 0 : static_cast<int>((wake - now + 999) / 1000);
        if (!net::wait_readable(sockets_.data(), sockets_.size(), ready.get(), timeout_ms)) {
            std::fprintf(stderr, "sorvane-echo: waiting on the sockets failed\n");
            break;
        }
        for (size_t i = 0; i < listeners_.size(); ++i) {
            if (ready[i]) {
                drain(i);
            }
        }
        send_due(net::now_us());
        now = net::now_us();
        if (now >= next_stats) {
            report("stats");
            next_stats = now + interval_us;
        } else if (net::take_report_request()) {
            report("stats"); // SIGHUP: the counters now, and serving goes on
        }
        if (now >= next_publish) {
            std::vector<counters> snapshot;
            for (const listener& l : listeners_) {
                snapshot.push_back(l.count);
            }
            std::lock_guard<std::mutex> lock(published_mutex_);
            published_.swap(snapshot);
            next_publish = now + publish_us;
        }
        if (now >= next_interfaces) {
            decision_.rules().interface_broadcasts = net::interface_broadcasts();
            next_interfaces = now + interfaces_refresh_us;
        }
    }
    pending_echo left;
    while (pending_.pop_due(UINT64_MAX, &left)) {
        ++listeners_[left.listener].count.dropped_by(drop_reason::queued_at_exit);
    }
}

void echo_engine::drain(size_t index) {
    listener& l = listeners_[index];
    for (net::received_datagram& slot : slots_) {
        slot.to = l.bound;
    }
    size_t got = net::receive_batch(l.socket, slots_.data(), slots_.size());
    uint64_t now = net::now_us();
    outgoing_.clear();
    for (size_t i = 0; i < got; ++i) {
        const net::received_datagram& slot = slots_[i];
        if (slot.status == net::receive_status::failed) {
            ++l.count.dropped_by(drop_reason::receive_errors);
            continue;
        }
        ++l.count.received;
        if (slot.status == net::receive_status::truncated || slot.length >= receive_capacity) {
            ++l.count.dropped_by(drop_reason::truncated);
            continue;
        }
        l.count.received_bytes += slot.length;
        if (slot.to_group) {
            ++l.count.dropped_by(drop_reason::not_unicast_destination);
            continue;
        }
        handle(index, slot.from, slot.to, slot.data, slot.length, now);
    }
    if (outgoing_.empty()) {
        return;
    }
    net::send_batch(l.socket, outgoing_.data(), outgoing_.size());
    uint64_t sent = 0;
    for (const net::outgoing_datagram& item : outgoing_) {
        if (item.sent) {
            ++sent;
            l.count.echoed_bytes += item.length;
        } else {
            ++l.count.dropped_by(drop_reason::send_errors);
        }
    }
    l.count.echoed += sent;
    echoed_.fetch_add(sent, std::memory_order_relaxed);
}

void echo_engine::handle(size_t index, const endpoint& from, const endpoint& to,
                         const uint8_t* data, size_t length, uint64_t now) {
    counters& c = listeners_[index].count;
    const drop_reason refused = decision_.decide(from, to, data, length, now);
    if (refused != drop_reason::none) {
        ++c.dropped_by(refused);
        return;
    }
    const impairment& imp = listeners_[index].wanted.imp;
    if (impair_.lose(imp)) {
        ++c.dropped_by(drop_reason::impairment_loss);
        return;
    }
    // Each copy ends under exactly one of echoed, send-errors, queue-full
    // and queued-at-exit; duplicated counts the extra copies made, so that
    // received = echoed - duplicated + every drop + queued-at-exit.
    // A socket bound to one address sends from it anyway; only a wildcard
    // one needs to be told (and telling costs every datagram a little).
    const endpoint reply_from = is_wildcard(listeners_[index].bound.address) ? to : endpoint{};
    int copies = impair_.duplicate(imp) ? 2 : 1;
    c.duplicated += static_cast<uint64_t>(copies - 1);
    for (int copy = 0; copy < copies; ++copy) {
        uint64_t delay = impair_.delay_us(imp);
        if (delay == 0) {
            // Sent with the rest of the batch, and remembered now, so that a
            // copy of it later in the same batch is recognised too.
            net::outgoing_datagram echo;
            echo.data = data;
            echo.length = length;
            echo.to = from;
            echo.from = reply_from;
            outgoing_.push_back(echo);
            decision_.remember_echo(from, to, data, length, now);
            continue;
        }
        pending_echo later;
        later.due_us = now + delay;
        later.listener = index;
        later.to = from;
        later.from = reply_from;
        later.payload.assign(data, data + length);
        if (!pending_.push(std::move(later))) {
            ++c.dropped_by(drop_reason::queue_full);
        }
    }
}

bool echo_engine::send(size_t index, const endpoint& to, const endpoint& from, const uint8_t* data,
                       size_t length, uint64_t now) {
    listener& l = listeners_[index];
    if (!net::send(l.socket, data, length, to, from)) {
        ++l.count.dropped_by(drop_reason::send_errors);
        return false;
    }
    ++l.count.echoed;
    l.count.echoed_bytes += length;
    echoed_.fetch_add(1, std::memory_order_relaxed);
    // `from` is empty where the socket's own address is the one sent from.
    decision_.remember_echo(to, !is_wildcard(from.address) ? from : l.bound, data, length, now);
    return true;
}

void echo_engine::send_due(uint64_t now) {
    pending_echo due;
    while (pending_.pop_due(now, &due)) {
        send(due.listener, due.to, due.from, due.payload.data(), due.payload.size(), now);
    }
}

counters echo_engine::listener_counters(size_t index) const {
    return listeners_[index].count;
}

std::vector<counters> echo_engine::published() const {
    std::lock_guard<std::mutex> lock(published_mutex_);
    return published_;
}

counters echo_engine::totals() const {
    counters sum;
    for (const listener& l : listeners_) {
        add(&sum, l.count);
    }
    return sum;
}

void echo_engine::report(const char* when) const {
    std::string text;
    for (const listener& l : listeners_) {
        text += std::string("sorvane-echo: ") + when + ": " + format_endpoint(l.bound) + ": " +
                format_counters(l.count, settings_.all_counters) + "\n";
    }
    text += std::string("sorvane-echo: ") + when +
            ": total: " + format_counters(totals(), settings_.all_counters) + "\n";
    // Half a kilobyte a listener: with a thousand listeners more than a pipe
    // holds, so one nobody reads must not hold up serving, nor the exit.
    const bool exiting = std::string(when) == "exit";
    net::write_stdout(text, exiting ? output_wait_us : stats_output_wait_us);
}

std::string answering_line(const config& settings) {
    if (settings.foreign_limit == 0) {
        return "sorvane-echo: answering sorvane probes and every other datagram "
               "(--foreign-limit 0)\n";
    }
    return "sorvane-echo: answering sorvane probes; other datagrams " +
           std::to_string(settings.foreign_limit) +
           " per source (address and port), then none until " +
           std::to_string(static_cast<int>(foreign_quiet_s)) +
           " s after the last answered (--foreign-limit N to change, 0: no limit)\n";
}

namespace {

// The metrics endpoint of --metrics, serving what the engine publishes.
bool start_metrics(metrics_server* metrics, const echo_engine& engine, const config& settings,
                   std::string* error) {
    const echo_engine* serving = &engine;
    std::vector<endpoint> bound = engine.bound();
    return metrics->start(
        settings.metrics, [serving, bound] { return metrics_text(bound, serving->published()); },
        error);
}

// What a responder asked for one address says when the system bound the
// wildcard instead.
void warn_wildcard(const ip_address& asked, const endpoint& bound) {
    const std::string address = format_ip(asked);
    std::fprintf(stderr,
                 "sorvane-echo: warning: asked for %s:%u, this system bound the "
                 "wildcard address instead (it cannot bind %s here); echoes leave "
                 "from the address its routing picks, not %s, so a prober of %s "
                 "discards them\n",
                 address.c_str(), static_cast<unsigned>(bound.port), address.c_str(),
                 address.c_str(), address.c_str());
    std::fflush(stderr);
}

// Waits for standard output at most until `due`.
void write_stdout_by(const std::string& text, uint64_t due) {
    const uint64_t now = net::now_us();
    net::write_stdout(text, due > now ? due - now : 0);
}

// The warnings, one line per listener, what it answers and where the
// metrics are: all of them within one time bound, so that serving starts
// even when nobody reads them.
void print_start(const config& settings, const echo_engine& engine, const metrics_server& metrics) {
    if (settings.user.empty() && net::privileged()) {
        std::fprintf(stderr, "sorvane-echo: warning: serving as the superuser; "
                             "--user NAME or the systemd unit drop that\n");
    }
    for (const std::string& warning : settings.warnings) {
        std::fprintf(stderr, "sorvane-echo: warning: %s\n", warning.c_str());
    }
    const std::vector<endpoint> bound = engine.bound();
    const uint64_t lines_due = net::now_us() + output_wait_us;
    for (size_t i = 0; i < bound.size(); ++i) {
        const endpoint& asked = settings.listeners[i].local;
        if (!is_wildcard(asked.address) && is_wildcard(bound[i].address)) {
            warn_wildcard(asked.address, bound[i]);
        }
        // Line by line, so that each follows its warning.
        write_stdout_by("sorvane-echo: listening on " + format_endpoint(bound[i]) + " (" +
                            describe(settings.listeners[i].imp) + ")\n",
                        lines_due);
    }
    write_stdout_by(answering_line(settings), lines_due);
    if (settings.metrics.port != 0) {
        write_stdout_by("sorvane-echo: metrics on http://" + format_endpoint(metrics.bound()) +
                            "/metrics\n",
                        lines_due);
    }
}

// Opens the listeners and the metrics endpoint, then switches user; false
// with the message to print when any of them fails.
bool prepare(const config& settings, echo_engine* engine, metrics_server* metrics,
             std::string* message) {
    std::string error;
    if (!engine->open(&error) ||
        (settings.metrics.port != 0 && !start_metrics(metrics, *engine, settings, &error))) {
        *message = error;
        return false;
    }
    if (!settings.user.empty() && !net::switch_user(settings.user, &error)) {
        // Fail closed: nothing is served under the identity it started with.
        *message = error + "; not serving";
        return false;
    }
    return true;
}

} // namespace

int serve(const config& settings) {
    std::string error;
    if (!net::start(&error)) {
        std::fprintf(stderr, "sorvane-echo: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    {
        net::install_stop_handler();
        echo_engine engine(settings);
        // Bound before the user is switched, as the listeners are, so that
        // it may take a port below 1024.
        metrics_server metrics;
        if (!prepare(settings, &engine, &metrics, &error)) {
            std::fprintf(stderr, "sorvane-echo: %s\n", error.c_str());
            status = 1;
        } else {
            print_start(settings, engine, metrics);
            std::atomic<bool> never{false};
            engine.run(never);
            metrics.stop();
            engine.report("exit");
        }
    }
    net::stop();
    return status;
}

} // namespace echo
