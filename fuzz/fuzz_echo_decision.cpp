// The responder's decision for each datagram (screen, loop memory, foreign
// limit, stamp check, exchange limit, budget), driven by a stream of
// datagrams and clock steps: any input keeps the screen's word, the foreign
// limit and the budget's bounds, and a prober's own probes, among forged
// ones from its address and port, are never refused by the stamp check
// after one that passed it.
#include "cli/echo_options.h"
#include "decision/echo_decision.h"
#include "fuzz_input.h"

#include <map>
#include <vector>

using namespace echo;

namespace {

const endpoint listeners[] = {{0x7F000032u, 7007}, {0x7F000033u, 7007}}; // 127.0.0.50, .51
const endpoint prober{0x7F000009u, 40000};
// Sources the input picks from: the prober's, other clients', and the
// kinds the screen refuses.
const endpoint sources[] = {
    prober,
    {0x7F000009u, 40001},
    {0x7F00000Au, 50000},
    {0x7F000032u, 40000}, // a listener's own address
    {0x7F00000Au, 7},     // an echo service
    {0x7F00000Au, 7007},  // a port this process listens on
    {0xE0000001u, 40000}, // multicast
    {0xFFFFFFFFu, 40000}, // broadcast
};

struct source_tally {
    uint64_t first_us = 0;
    uint64_t answered = 0;
    uint64_t foreign_run = 0; // non-probes answered, none `foreign_quiet_s` apart
    uint64_t foreign_last_us = 0;
};

config settings_from(fuzz_input* in, bool* full_table) {
    config c = default_config();
    const uint8_t choice = take_u8(in);
    if (choice & 1) {
        c.budget.source_datagrams_per_s = 50;
        c.budget.source_datagram_burst = 5;
        c.budget.source_bytes_per_s = 4000;
        c.budget.total_datagrams_per_s = 200;
        c.budget.total_bytes_per_s = 20000;
        c.foreign_limit = 2;
        c.exchange_limit_s = 3;
    }
    // Room for every source an input can name, or a table that forgets.
    *full_table = (choice & 2) == 0;
    c.budget.max_sources = *full_table ? 1024 : 8;
    if (choice & 4) {
        c.loop_memory_s = 0;
    }
    if (choice & 8) {
        c.stamp_drift_s = 0.01;
    }
    if (choice & 16) {
        c.max_size = 16;
    }
    return c;
}

uint64_t key_of(const endpoint& e) {
    return static_cast<uint64_t>(ipv4_of(e.address)) << 16 | e.port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in{data, size, 0};
    bool full_table = true;
    const config settings = settings_from(&in, &full_table);
    datagram_decision decision(settings, 12); // 4,096 slots: room for an input's echoes
    decision.rules().own_ports = {7007};
    decision.rules().own_addresses = {listeners[0].address, listeners[1].address};

    const uint32_t prober_offset = take_u32(&in);
    const uint64_t start_us = 1000000000;
    uint64_t now = start_us;
    std::map<uint64_t, source_tally> tallies;
    uint64_t total_answered = 0;
    // The prober's last probe, and whether it reached the stamp check and
    // passed; forged probes in its stream since.
    bool prober_passed = false;
    uint64_t prober_last_us = 0;
    int forged_since = 0;

    while (in.offset < in.size) {
        const uint8_t kind = take_u8(&in);
        now += 1 + (kind >> 5); // the clock always moves: the prober never repeats a stamp
        endpoint from = sources[(kind >> 2) & 7];
        endpoint to = listeners[(kind >> 4) & 1];
        uint8_t bytes[64] = {};
        size_t length = 0;
        bool from_prober = false;
        switch (kind & 3) {
        case 0: { // the prober's probe, stamped with its clock
            from = prober;
            to = listeners[0];
            from_prober = true;
            length = probe_size;
            const uint32_t stamp = prober_offset + static_cast<uint32_t>(now - start_us);
            const uint32_t fields[2] = {probe_magic, stamp};
            for (size_t i = 0; i < 8; ++i) {
                bytes[i] = static_cast<uint8_t>(fields[i / 4] >> (8 * (i % 4)));
            }
            break;
        }
        case 1: { // a forged probe with any stamp
            length = probe_size;
            const uint32_t fields[2] = {probe_magic, take_u32(&in)};
            for (size_t i = 0; i < 8; ++i) {
                bytes[i] = static_cast<uint8_t>(fields[i / 4] >> (8 * (i % 4)));
            }
            break;
        }
        case 2: // any datagram
            length = take_u8(&in) % sizeof bytes;
            take_bytes(&in, bytes, length);
            break;
        case 3: { // the clock moves on: up to 4 s in steps of 1 ms, or up to 17 minutes
            const uint32_t step = take_u8(&in) | static_cast<uint32_t>(take_u8(&in)) << 8;
            now +=
                (step & 0x8000) ? uint64_t{step & 0x7FFF} * 31000 : uint64_t{step & 0xFFF} * 1000;
            continue;
        }
        }
        const bool forged_in_stream =
            !from_prober && is_probe(bytes, length) && from == prober && to == listeners[0];
        const drop_reason screened = screen(decision.rules(), from, to, length);
        const drop_reason v = decision.decide(from, to, bytes, length, now);

        // The screen's word stands, and it comes first.
        FUZZ_CHECK(screened == drop_reason::none || v == screened);
        FUZZ_CHECK(screened != drop_reason::none ||
                   (v != drop_reason::too_large && v != drop_reason::not_unicast_destination &&
                    v != drop_reason::not_unicast_source && v != drop_reason::own_address &&
                    v != drop_reason::low_port && v != drop_reason::own_port &&
                    v != drop_reason::not_allowed));
        FUZZ_CHECK(v != drop_reason::foreign_limit || !is_probe(bytes, length));
        FUZZ_CHECK(v != drop_reason::stamp_drift || is_probe(bytes, length));
        FUZZ_CHECK(static_cast<size_t>(v) <= drop_reason_count);

        if (from_prober) {
            // A prober touches its clock at every probe; only more forged
            // clocks between two of its probes than a stream keeps could
            // push it out (and a table that forgets streams may forget it).
            const bool in_step = now - prober_last_us < static_cast<uint64_t>(stamp_quiet_s * 1e6);
            if (full_table && prober_passed && in_step &&
                forged_since < static_cast<int>(clocks_per_stream) - 1) {
                FUZZ_CHECK(v != drop_reason::stamp_drift);
            }
            // A probe taken for a returning echo never reached the stamp check.
            prober_passed = v != drop_reason::stamp_drift && v != drop_reason::echo_returned;
            prober_last_us = now;
            forged_since = 0;
        } else if (forged_in_stream) {
            ++forged_since;
        }

        if (v != drop_reason::none) {
            continue;
        }
        FUZZ_CHECK(length <= settings.max_size);
        decision.remember_echo(from, to, bytes, length, now);
        ++total_answered;
        source_tally& t = tallies[key_of(from)];
        if (t.answered == 0) {
            t.first_us = now;
        }
        ++t.answered;
        if (!is_probe(bytes, length) && settings.foreign_limit > 0) {
            const bool quiet =
                t.foreign_run > 0 &&
                now - t.foreign_last_us >= static_cast<uint64_t>(foreign_quiet_s * 1e6);
            t.foreign_run = quiet ? 1 : t.foreign_run + 1;
            t.foreign_last_us = now;
            FUZZ_CHECK(t.foreign_run <= settings.foreign_limit);
        }
        // No source, and not all of them together, is sent more than the
        // budget's burst and rate allow (a forgotten source starts afresh,
        // so only with a table that forgets none).
        const budget_limits& b = settings.budget;
        if (full_table) {
            const double elapsed = static_cast<double>(now - t.first_us) * 1e-6;
            FUZZ_CHECK(static_cast<double>(t.answered) <=
                       b.source_datagram_burst + b.source_datagrams_per_s * elapsed + 1);
        }
        const double since_start = static_cast<double>(now - start_us) * 1e-6;
        FUZZ_CHECK(static_cast<double>(total_answered) <=
                   b.total_datagrams_per_s * (1 + since_start) + 1);
    }
    return 0;
}
