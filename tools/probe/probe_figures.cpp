/*
 * Turns probe outcomes into counts, order statistics, jitter and reordering. derive_figures()
 * sorts a copy of one target's records by sequence and copy, then a single pass counts them and
 * gathers the first replies that the later figures are built on. pool_figures() runs that per
 * target, sums the counts and averages jitter and ipdv, but takes the order statistics afresh from
 * the joined round trips, since percentiles of parts cannot be combined.
 */
#include "probe_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace probe {

namespace {

struct first_reply {
    uint32_t sequence;
    uint32_t arrival;
    double rtt_ms;
};

optional_ms present(double ms) {
    optional_ms value;
    value.present = true;
    value.ms = ms;
    return value;
}

// Later probes whose first reply came before this one's.
uint32_t count_reordered(const std::vector<first_reply>& in_sequence) {
    uint32_t reordered = 0;
    uint32_t earliest_later = std::numeric_limits<uint32_t>::max();
    // Walks from the last sequence back, carrying the smallest arrival seen among later probes.
    // Arrivals 0, 2, 1 in sequence order count one: 2 exceeds the later 1, while 0 does not.
    // Starting from the maximum keeps the last reply from counting.
    for (auto reply = in_sequence.rbegin(); reply != in_sequence.rend(); ++reply) {
        if (reply->arrival > earliest_later) {
            ++reordered;
        }
        earliest_later = std::min(earliest_later, reply->arrival);
    }
    return reordered;
}

} // namespace

namespace {

// min, median, p90, p99 and max of ascending round trips; absent when empty.
void set_order_statistics(const std::vector<double>& sorted, derived_figures* figures) {
    if (sorted.empty()) {
        return;
    }
    figures->min = present(sorted.front());
    figures->median = present(quantile_of_sorted(sorted, 0.5));
    figures->p90 = present(quantile_of_sorted(sorted, 0.9));
    figures->p99 = present(quantile_of_sorted(sorted, 0.99));
    figures->max = present(sorted.back());
}

} // namespace

double derived_figures::unique_loss_percent() const {
    return probes == 0 ? 0.0 : 100.0 * lost / probes;
}

double quantile_of_sorted(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    // The clamp keeps the index inside the vector. For 10, 20, 30, 40 and 0.9, h is 2.7, so the
    // result is 30 + 0.7 * 10 = 37.
    double h = (static_cast<double>(sorted.size()) - 1) * std::clamp(fraction, 0.0, 1.0);
    auto below = static_cast<size_t>(std::floor(h));
    // At the last element there is no right neighbour to interpolate towards; a fraction of 1 or a
    // single value ends here.
    if (below + 1 >= sorted.size()) {
        return sorted.back();
    }
    return sorted[below] + (h - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

std::vector<double> first_reply_ms(const std::vector<probe_outcome>& outcomes) {
    std::vector<double> values;
    for (const probe_outcome& outcome : outcomes) {
        if (outcome.copy == 0) {
            values.push_back(outcome.rtt_us / 1000.0);
        }
    }
    std::sort(values.begin(), values.end());
    return values;
}

derived_figures derive_figures(const std::vector<probe_outcome>& outcomes) {
    std::vector<probe_outcome> ordered(outcomes);
    std::sort(ordered.begin(), ordered.end(), [](const probe_outcome& a, const probe_outcome& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.copy < b.copy;
    });

    derived_figures figures;
    std::vector<first_reply> firsts;
    for (size_t i = 0; i < ordered.size(); ++i) {
        const probe_outcome& outcome = ordered[i];
        // Comparing with the record before finds distinct sequences only because the records are
        // sorted.
        bool new_probe = i == 0 || ordered[i - 1].sequence != outcome.sequence;
        figures.probes += new_probe ? 1 : 0;
        if (outcome.copy == 0) {
            firsts.push_back({outcome.sequence, outcome.arrival, outcome.rtt_us / 1000.0});
        } else if (outcome.copy > 0) {
            ++figures.duplicates;
        }
    }
    figures.unique_replies = static_cast<uint32_t>(firsts.size());
    // Relies on at most one record with copy 0 per sequence; more would take the unsigned
    // difference too low or wrap it.
    figures.lost = figures.probes - figures.unique_replies;
    figures.reordered = count_reordered(firsts);

    std::vector<double> sorted = first_reply_ms(ordered);
    set_order_statistics(sorted, &figures);

    if (firsts.size() >= 2) {
        double jitter = 0, ipdv_sum = 0;
        uint32_t ipdv_pairs = 0;
        for (size_t i = 1; i < firsts.size(); ++i) {
            double difference = std::fabs(firsts[i].rtt_ms - firsts[i - 1].rtt_ms);
            // Round trips 10, 26, 10 give differences of 16 and 16, so jitter goes to 1 and then
            // to 1.9375.
            jitter += (difference - jitter) / 16.0;
            // With replies to 1, 2 and 4, the pair 2 and 4 moves jitter but stays out of ipdv.
            if (firsts[i].sequence == firsts[i - 1].sequence + 1) {
                ipdv_sum += difference;
                ++ipdv_pairs;
            }
        }
        figures.jitter = present(jitter);
        if (ipdv_pairs > 0) {
            figures.ipdv = present(ipdv_sum / ipdv_pairs);
        }
    }
    return figures;
}

derived_figures pool_figures(const std::vector<const std::vector<probe_outcome>*>& targets) {
    derived_figures pooled;
    std::vector<double> all;
    double jitter_sum = 0, ipdv_sum = 0;
    int jitters = 0, ipdvs = 0;
    for (const std::vector<probe_outcome>* outcomes : targets) {
        derived_figures one = derive_figures(*outcomes);
        pooled.probes += one.probes;
        pooled.unique_replies += one.unique_replies;
        pooled.duplicates += one.duplicates;
        pooled.lost += one.lost;
        pooled.reordered += one.reordered;
        if (one.jitter.present) {
            jitter_sum += one.jitter.ms;
            ++jitters;
        }
        if (one.ipdv.present) {
            ipdv_sum += one.ipdv.ms;
            ++ipdvs;
        }
        std::vector<double> firsts = first_reply_ms(*outcomes);
        all.insert(all.end(), firsts.begin(), firsts.end());
    }
    // Each target's values are ascending, but joined end to end they are not, and the quantiles
    // need them so.
    std::sort(all.begin(), all.end());
    set_order_statistics(all, &pooled);
    if (jitters > 0) {
        // Each target weighs the same here, however many replies it had.
        pooled.jitter = present(jitter_sum / jitters);
    }
    if (ipdvs > 0) {
        pooled.ipdv = present(ipdv_sum / ipdvs);
    }
    return pooled;
}

} // namespace probe
