// sorvane_outcomes() against sorvane() on the same echoes. A scripted network
// stands in for the sockets: it takes the probes the senders send and, once
// both senders have ended, hands the collector each target's echoes in a
// fixed order with a fixed round trip, so every run of one script gives the
// same figures bit for bit. Also: runs that end early, and what they leave.
#include "fault_platform.h"
#include "platform_fakes.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

// What one address does with the probes sent to it.
struct echo_script {
    const char* host;
    std::function<int(uint32_t sequence)> copies;                // 0: lost
    std::function<uint32_t(uint32_t sequence, int copy)> rtt_us; // of each copy
    bool swap_pairs = false;    // first copies arrive 1, 0, 3, 2 ...
    int32_t send_fails_at = -1; // this probe's send fails (PROBE_ERR_SEND)
};

struct echo {
    uint32_t address;
    uint16_t port;
    uint8_t bytes[8];
    uint32_t received_us;
};

struct sent_probe {
    uint16_t port;
    uint8_t bytes[8];
};

// The one scripted network of the process; the platform entries are plain
// function pointers, so they reach it through this global.
struct scripted_network {
    std::mutex lock;
    std::map<uint32_t, const echo_script*> scripts; // by address, network order
    std::map<uint32_t, std::vector<sent_probe>> sent;
    std::deque<echo> queue;
    bool built = false;
    bool drained = false; // one pass after the last echo has been seen
    bool have_pending = false;
    uint32_t pending_us = 0;
    int64_t skip_us = 0; // once drained the clock leaps past the grace period
    platform_ops real;
};
scripted_network* g_network = nullptr;

uint32_t stamp_of(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
           static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
}

// Each address in ascending order: its first copies (pairs swapped if
// scripted), then its second copies.
void build_queue(scripted_network& net) {
    for (const auto& entry : net.sent) {
        const echo_script& script = *net.scripts.at(entry.first);
        const std::vector<sent_probe>& probes = entry.second;
        for (int copy = 0; copy < 2; ++copy) {
            for (uint32_t i = 0; i < probes.size(); ++i) {
                uint32_t sequence = i;
                if (copy == 0 && script.swap_pairs) {
                    sequence = i % 2 == 0 ? (i + 1 < probes.size() ? i + 1 : i) : i - 1;
                }
                if (script.copies(sequence) <= copy) {
                    continue;
                }
                echo out = {entry.first, probes[sequence].port, {}, 0};
                std::memcpy(out.bytes, probes[sequence].bytes, 8);
                out.received_us = stamp_of(out.bytes) + script.rtt_us(sequence, copy);
                net.queue.push_back(out);
            }
        }
    }
}

int64_t net_frequency() {
    return 1000000;
}

int64_t net_ticks() {
    std::lock_guard<std::mutex> hold(g_network->lock);
    if (g_network->have_pending) {
        g_network->have_pending = false;
        return g_network->pending_us;
    }
    int64_t ticks = g_network->real.counter_ticks();
    int64_t frequency = g_network->real.counter_frequency();
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency +
           g_network->skip_us;
}

plat_send_result net_send(plat_socket, const void* data, int size,
                          const ipv4_socket_address* destination) {
    std::lock_guard<std::mutex> hold(g_network->lock);
    auto script = g_network->scripts.find(destination->address);
    if (script == g_network->scripts.end() || size != 8) {
        ADD_FAILURE() << "a probe to an unscripted address or of " << size << " bytes";
        return PLAT_SEND_FAILED;
    }
    std::vector<sent_probe>& probes = g_network->sent[destination->address];
    if (static_cast<int32_t>(probes.size()) == script->second->send_fails_at) {
        return PLAT_SEND_FAILED;
    }
    sent_probe probe = {destination->port, {}};
    std::memcpy(probe.bytes, data, 8);
    probes.push_back(probe);
    return PLAT_SEND_OK;
}

int net_threads_ended(const plat_thread* threads, int count) {
    int ended = g_network->real.threads_ended(threads, count);
    if (ended != 1) {
        return ended;
    }
    std::lock_guard<std::mutex> hold(g_network->lock);
    if (!g_network->built) {
        build_queue(*g_network);
        g_network->built = true;
    }
    if (!g_network->queue.empty()) {
        return 0;
    }
    if (!g_network->drained) {
        g_network->drained = true;
        return 0;
    }
    return 1;
}

int net_wait(plat_socket sock, int32_t timeout_us) {
    {
        std::lock_guard<std::mutex> hold(g_network->lock);
        if (g_network->built && !g_network->queue.empty()) {
            g_network->have_pending = true;
            g_network->pending_us = g_network->queue.front().received_us;
            return 1;
        }
        if (g_network->drained) {
            g_network->skip_us = 2000000;
        }
    }
    return g_network->real.wait_readable(sock, timeout_us);
}

plat_receive_status net_receive(plat_socket, void* data, int size, int* length,
                                ipv4_socket_address* source) {
    std::lock_guard<std::mutex> hold(g_network->lock);
    if (g_network->queue.empty() || size < 8) {
        return PLAT_RECEIVE_FAILED;
    }
    echo out = g_network->queue.front();
    g_network->queue.pop_front();
    std::memcpy(data, out.bytes, 8);
    *length = 8;
    *source = ipv4_socket_address{PLAT_AF_INET, plat_htons(out.port), out.address, {}};
    return PLAT_RECEIVE_DATAGRAM;
}

// Installs the scripted network for one run.
class network_run {
  public:
    explicit network_run(const std::vector<const echo_script*>& scripts) {
        network.real = guard.saved;
        for (const echo_script* script : scripts) {
            network.scripts[g_platform.parse_address(script->host)] = script;
        }
        g_network = &network;
        g_platform.counter_frequency = net_frequency;
        g_platform.counter_ticks = net_ticks;
        g_platform.udp_send = net_send;
        g_platform.threads_ended = net_threads_ended;
        g_platform.wait_readable = net_wait;
        g_platform.udp_receive = net_receive;
        // Offsets of 0 on the wire, so that the network can time each echo
        // from the stamp it carries.
        g_platform.random_fill = [](void* data, size_t size) {
            std::memset(data, 0, size);
            return true;
        };
    }
    ~network_run() {
        g_network = nullptr;
    }
    network_run(const network_run&) = delete;
    network_run& operator=(const network_run&) = delete;

  private:
    platform_guard guard;
    scripted_network network;
};

probe_target* make_list(const std::vector<const char*>& hosts) {
    probe_target* head = nullptr;
    for (size_t i = hosts.size(); i-- > 0;) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        std::memset(target, 0, sizeof(*target));
        target->id = static_cast<uint32_t>(i + 1);
        std::strncpy(target->host, hosts[i], SORVANE_HOST_SIZE - 1);
        target->port = static_cast<uint16_t>(7000 + i);
        target->next = head;
        head = target;
    }
    return head;
}

struct outcome_call {
    uint32_t id;
    std::vector<probe_outcome> outcomes;
};

void SORVANE_CALL keep_outcomes(void* context, const probe_target* target,
                                const probe_outcome* outcomes, uint32_t count) {
    static_cast<std::vector<outcome_call>*>(context)->push_back(
        {target->id, std::vector<probe_outcome>(outcomes, outcomes + count)});
}

bool same_bits(double left, double right) {
    return std::memcmp(&left, &right, sizeof(double)) == 0;
}

// The records two runs returned agree in every field a host reads, the
// doubles bit for bit, the ranked order included.
void expect_same_records(const probe_result& left, const probe_result& right) {
    EXPECT_EQ(left.status, right.status);
    EXPECT_EQ(left.expected_replies, right.expected_replies);
    const double run_left[] = {left.mean_ms, left.rms_ms, left.stddev_ms, left.loss_percent,
                               left.score};
    const double run_right[] = {right.mean_ms, right.rms_ms, right.stddev_ms, right.loss_percent,
                                right.score};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(same_bits(run_left[i], run_right[i]))
            << "run figure " << i << ": " << run_left[i] << " vs " << run_right[i];
    }
    const target_result* a = left.results;
    const target_result* b = right.results;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        SCOPED_TRACE(a->target->id);
        EXPECT_EQ(a->target->id, b->target->id);
        EXPECT_EQ(a->target->status, b->target->status);
        EXPECT_EQ(a->target->address, b->target->address);
        EXPECT_EQ(a->replies, b->replies);
        const double node_left[] = {a->mean_ms, a->rms_ms, a->stddev_ms, a->loss_percent, a->score};
        const double node_right[] = {b->mean_ms, b->rms_ms, b->stddev_ms, b->loss_percent,
                                     b->score};
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(same_bits(node_left[i], node_right[i]))
                << "figure " << i << ": " << node_left[i] << " vs " << node_right[i];
        }
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

const int32_t ROUNDS = 2;
const uint32_t PROBES = 10;

// Round trips that differ from probe to probe, so that a reply put at the
// wrong probe, or summed in another order, shows.
uint32_t varied(uint32_t sequence, int copy) {
    return 1000 + 137 * sequence + 3001 * static_cast<uint32_t>(copy);
}
int always(uint32_t) {
    return 1;
}
int every_fourth_from_second_lost(uint32_t sequence) {
    return sequence % 4 == 1 ? 0 : 1;
}
int twice(uint32_t) {
    return 2;
}
int third_twice_seventh_lost(uint32_t sequence) {
    return sequence == 3 ? 2 : sequence == 7 ? 0 : 1;
}

const echo_script CLEAN = {"127.0.18.2", always, varied};
const echo_script LOSSY = {"127.0.18.3", every_fourth_from_second_lost, varied};
const echo_script DOUBLED = {"127.0.18.4", twice, varied};
const echo_script REORDERED = {"127.0.18.5", third_twice_seventh_lost, varied, true};
const echo_script SEND_FAILS = {"127.0.18.6", always, varied, false, 3};
const echo_script SILENT = {"127.0.18.7", [](uint32_t) { return 0; }, varied};

const std::vector<const echo_script*> SCRIPTS = {&CLEAN,     &LOSSY,      &DOUBLED,
                                                 &REORDERED, &SEND_FAILS, &SILENT};
// The scripted addresses, an unresolvable one and a repeat of the first.
const std::vector<const char*> HOSTS = {"127.0.18.2",      "127.0.18.3", "127.0.18.4",
                                        "127.0.18.5",      "127.0.18.6", "127.0.18.7",
                                        "255.255.255.255", "127.0.18.2"};

probe_result* replay(const std::vector<outcome_call>* calls, bool through_outcomes) {
    network_run network(SCRIPTS);
    probe_target* list = make_list(HOSTS);
    if (!through_outcomes) {
        return sorvane(list, ROUNDS, nullptr, nullptr);
    }
    return sorvane_outcomes(list, ROUNDS, nullptr, nullptr,
                            calls != nullptr ? keep_outcomes : nullptr,
                            const_cast<std::vector<outcome_call>*>(calls));
}

// What the script makes of each probe, in the order of the records: for a
// probe, one record per copy in the order sent, or one lost record.
std::vector<probe_outcome> expected_outcomes(const echo_script& script,
                                             const std::vector<probe_outcome>& got) {
    std::vector<probe_outcome> wanted;
    uint32_t sent =
        script.send_fails_at >= 0 ? static_cast<uint32_t>(script.send_fails_at) : PROBES;
    // Arrival: the first copies in delivery order, then the second copies.
    std::vector<uint32_t> first_order;
    for (uint32_t i = 0; i < sent; ++i) {
        uint32_t sequence = i;
        if (script.swap_pairs) {
            sequence = i % 2 == 0 ? (i + 1 < sent ? i + 1 : i) : i - 1;
        }
        first_order.push_back(sequence);
    }
    std::map<std::pair<uint32_t, int>, uint32_t> arrival;
    uint32_t next = 0;
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t i = 0; i < sent; ++i) {
            uint32_t sequence = copy == 0 ? first_order[i] : i;
            if (script.copies(sequence) > copy) {
                arrival[{sequence, copy}] = next++;
            }
        }
    }
    bool credited = script.send_fails_at < 0;
    size_t at = 0;
    for (uint32_t sequence = 0; sequence < sent; ++sequence) {
        uint32_t sent_us = at < got.size() ? got[at].sent_us : 0; // checked apart
        int copies = credited ? script.copies(sequence) : 0;
        if (copies == 0) {
            wanted.push_back({sequence, sent_us, 0, 0, -1});
            ++at;
        }
        for (int copy = 0; copy < copies; ++copy) {
            wanted.push_back({sequence, sent_us, script.rtt_us(sequence, copy),
                              arrival.at({sequence, copy}), copy});
            ++at;
        }
    }
    return wanted;
}

std::string describe(const std::vector<probe_outcome>& outcomes) {
    std::string text;
    for (const probe_outcome& o : outcomes) {
        text += "(" + std::to_string(o.sequence) + " rtt " + std::to_string(o.rtt_us) + " #" +
                std::to_string(o.arrival) + " copy " + std::to_string(o.copy) + ") ";
    }
    return text;
}

TEST(OutcomesReplay, SameRecordsAsSorvaneAndEveryOutcomeAsScripted) {
    std::vector<outcome_call> calls;
    probe_result* plain = replay(nullptr, false);
    probe_result* without_callback = replay(nullptr, true);
    probe_result* with_callback = replay(&calls, true);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(without_callback, nullptr);
    ASSERT_NE(with_callback, nullptr);
    ASSERT_EQ(plain->status, PROBE_OK);
    {
        SCOPED_TRACE("a NULL on_outcomes");
        expect_same_records(*plain, *without_callback);
    }
    {
        SCOPED_TRACE("with on_outcomes");
        expect_same_records(*plain, *with_callback);
    }

    // The six scripted targets in host order; not the unresolved one or the
    // repeated address.
    ASSERT_EQ(calls.size(), SCRIPTS.size());
    for (size_t i = 0; i < SCRIPTS.size(); ++i) {
        const echo_script& script = *SCRIPTS[i];
        SCOPED_TRACE(script.host);
        const outcome_call& call = calls[i];
        EXPECT_EQ(call.id, i + 1);
        std::vector<probe_outcome> wanted = expected_outcomes(script, call.outcomes);
        EXPECT_EQ(describe(call.outcomes), describe(wanted));
        ASSERT_EQ(call.outcomes.size(), wanted.size());
        for (size_t k = 1; k < call.outcomes.size(); ++k) {
            uint32_t step = call.outcomes[k].sent_us - call.outcomes[k - 1].sent_us;
            if (call.outcomes[k].sequence == call.outcomes[k - 1].sequence) {
                EXPECT_EQ(step, 0u);
            } else {
                EXPECT_GE(step, 1000u); // the senders pause 1 ms after each probe
            }
        }
    }
    sorvanefree(plain);
    sorvanefree(without_callback);
    sorvanefree(with_callback);
}

// Two ports of one address (one id, so both are probed): every echo at the
// address is credited to the later of them, whose outcomes are the probes of
// both merged in the order they were sent, each answered; the earlier one is
// called with none.
struct port_call {
    uint16_t port;
    std::vector<probe_outcome> outcomes;
};

void SORVANE_CALL keep_port_outcomes(void* context, const probe_target* target,
                                     const probe_outcome* outcomes, uint32_t count) {
    static_cast<std::vector<port_call>*>(context)->push_back(
        {target->port, std::vector<probe_outcome>(outcomes, outcomes + count)});
}

TEST(OutcomesSharedAddress, MergedInSendOrderForTheCreditedTargetOnly) {
    const echo_script shared = {"127.0.18.8", always, varied};
    std::vector<port_call> calls;
    network_run network({&shared});
    probe_target* list = make_list({"127.0.18.8", "127.0.18.8"});
    list->next->id = list->id;
    probe_result* result =
        sorvane_outcomes(list, ROUNDS, nullptr, nullptr, keep_port_outcomes, &calls);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->status, PROBE_OK);
    const probe_target* credited = list->next;
    EXPECT_EQ(credited->status, PROBE_OK);
    EXPECT_EQ(list->status, PROBE_ERR_NO_REPLY);
    EXPECT_EQ(result->results->target, credited);
    EXPECT_EQ(result->results->replies, static_cast<int32_t>(2 * PROBES));

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].port, list->port);
    EXPECT_EQ(calls[1].port, list->next->port);
    EXPECT_TRUE(calls[0].outcomes.empty()) << describe(calls[0].outcomes);
    const std::vector<probe_outcome>& merged = calls[1].outcomes;
    // Every probe of both, once each, in send order. The two senders may
    // stamp one microsecond alike, and two probes stamped alike cannot be
    // told apart: the echo of either may then be credited to one of them as
    // its copy, the other counted lost. Anything else is answered.
    std::set<uint32_t> sequences;
    for (uint32_t i = 0; i < merged.size(); ++i) {
        const probe_outcome& one = merged[i];
        sequences.insert(one.sequence);
        if (one.copy != 0) {
            bool stamped_alike =
                std::any_of(merged.begin(), merged.end(), [&](const probe_outcome& other) {
                    return other.sequence != one.sequence && other.sent_us == one.sent_us;
                });
            EXPECT_TRUE(stamped_alike) << "probe " << one.sequence << ": " << describe(merged);
        } else {
            EXPECT_GE(one.rtt_us, 1000u);
        }
        if (i > 0) {
            EXPECT_GE(one.sequence, merged[i - 1].sequence);
            // Send order, however far the clock is from its wrap.
            EXPECT_GE(static_cast<int32_t>(one.sent_us - merged[i - 1].sent_us), 0)
                << "probe " << i;
        }
    }
    EXPECT_EQ(sequences.size(), 2 * PROBES) << describe(merged);
    EXPECT_EQ(*sequences.rbegin(), 2 * PROBES - 1);
    sorvanefree(result);
}

// A run that ends before its exchange completes credits no reply: no outcome
// call, and the records and callbacks are those of sorvane(). Nothing is left
// allocated or open.
struct early_end {
    const char* name;
    std::function<void(fault_platform&)> arm;
    int32_t run_status;
};

class OutcomesEarlyEnd : public ::testing::TestWithParam<early_end> {};

int g_summaries = 0;
void SORVANE_CALL count_summary(probe_result*) {
    ++g_summaries;
}

TEST_P(OutcomesEarlyEnd, MakesNoOutcomeCall) {
    std::vector<outcome_call> calls;
    {
        fault_platform platform;
        GetParam().arm(platform);
        g_summaries = 0;
        probe_result* result = sorvane_outcomes(
            make_host_list(platform, {{"127.0.18.20", 9, 1}, {"255.255.255.255", 9, 2}}), 1,
            nullptr, count_summary, keep_outcomes, &calls);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->status, GetParam().run_status);
        EXPECT_EQ(g_summaries, 1);
        sorvanefree(result);
        EXPECT_TRUE(platform.nothing_left());
    }
    EXPECT_TRUE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutcomesEarlyEnd,
    ::testing::Values(
        early_end{"NetStart", [](fault_platform& p) { p.fail(FAULT_NET_START, 2); },
                  PROBE_ERR_WINSOCK},
        early_end{"Socket", [](fault_platform& p) { p.fail(FAULT_UDP_OPEN, 1); }, PROBE_ERR_SOCKET},
        early_end{"Bind", [](fault_platform& p) { p.fail(FAULT_UDP_BIND, 1); }, PROBE_ERR_BIND},
        early_end{"Wait", [](fault_platform& p) { p.fail(FAULT_WAIT_READABLE, 1); },
                  PROBE_ERR_SELECT}),
    [](const ::testing::TestParamInfo<early_end>& row) { return std::string(row.param.name); });

// Without memory for the send order (one target, one round: 5 stamps of 4
// bytes) the run still completes with its records, and makes no outcome call;
// with it, the silent target lists its 5 probes, lost.
TEST(OutcomesMemory, NoCallWhenTheOutcomesCannotBeHeld) {
    for (bool starved : {false, true}) {
        SCOPED_TRACE(starved ? "no memory for the outcomes" : "memory enough");
        std::vector<outcome_call> calls;
        {
            fault_platform platform;
            platform.speed_up_clock(20); // the 1.5 s after sending pass in moments
            if (starved) {
                platform.fail_alloc_of_size(5 * sizeof(uint32_t), 1, FAULT_ALWAYS);
            }
            probe_result* result =
                sorvane_outcomes(make_host_list(platform, {{"127.0.18.21", 9, 1}}), 1, nullptr,
                                 nullptr, keep_outcomes, &calls);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->status, PROBE_OK);
            EXPECT_EQ(result->results->target->status, PROBE_ERR_NO_REPLY);
            sorvanefree(result);
            EXPECT_TRUE(platform.nothing_left());
        }
        if (starved) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].outcomes.size(), 5u);
        }
    }
}

} // namespace
