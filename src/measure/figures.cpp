#include "measure/figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct first_reply {
    uint32_t sequence;
    uint32_t arrival;
    double rtt_ms;
};

// Later probes whose first reply came before this one's.
uint32_t count_reordered(const std::vector<first_reply>& in_sequence) {
    uint32_t reordered = 0;
    uint32_t earliest_later = std::numeric_limits<uint32_t>::max();
    for (auto reply = in_sequence.rbegin(); reply != in_sequence.rend(); ++reply) {
        if (reply->arrival > earliest_later) {
            ++reordered;
        }
        earliest_later = std::min(earliest_later, reply->arrival);
    }
    return reordered;
}

// min, median, p90, p99 and max of ascending round trips; absent when empty.
void set_order_statistics(const std::vector<double>& sorted, sorvane_figures* figures) {
    if (sorted.empty()) {
        return;
    }
    figures->min_ms = sorted.front();
    figures->median_ms = quantile_of_sorted(sorted, 0.5);
    figures->p90_ms = quantile_of_sorted(sorted, 0.9);
    figures->p99_ms = quantile_of_sorted(sorted, 0.99);
    figures->max_ms = sorted.back();
    figures->present |= SORVANE_HAS_QUANTILES;
}

void set_unique_loss(sorvane_figures* figures) {
    figures->unique_loss_percent =
        figures->probes == 0 ? 0.0 : 100.0 * figures->lost / figures->probes;
}

} // namespace

double quantile_of_sorted(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    double h = (static_cast<double>(sorted.size()) - 1) * std::clamp(fraction, 0.0, 1.0);
    auto below = static_cast<size_t>(std::floor(h));
    if (below + 1 >= sorted.size()) {
        return sorted.back();
    }
    return sorted[below] + (h - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

void append_first_replies(const probe_outcome* outcomes, uint32_t count,
                          std::vector<uint32_t>* round_trips_us) {
    for (uint32_t i = 0; i < count; ++i) {
        if (outcomes[i].copy == 0) {
            round_trips_us->push_back(outcomes[i].rtt_us);
        }
    }
}

void derive_figures(const probe_outcome* outcomes, uint32_t count, sorvane_figures* figures) {
    std::vector<probe_outcome> ordered(outcomes, outcomes + count);
    std::sort(ordered.begin(), ordered.end(), [](const probe_outcome& a, const probe_outcome& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.copy < b.copy;
    });

    figures->probes = figures->unique_replies = figures->duplicates = 0;
    std::vector<first_reply> firsts;
    std::vector<double> sorted;
    for (size_t i = 0; i < ordered.size(); ++i) {
        const probe_outcome& outcome = ordered[i];
        bool new_probe = i == 0 || ordered[i - 1].sequence != outcome.sequence;
        figures->probes += new_probe ? 1 : 0;
        if (outcome.copy == 0) {
            firsts.push_back({outcome.sequence, outcome.arrival, outcome.rtt_us / 1000.0});
            sorted.push_back(outcome.rtt_us / 1000.0);
        } else if (outcome.copy > 0) {
            ++figures->duplicates;
        }
    }
    figures->unique_replies = static_cast<uint32_t>(firsts.size());
    figures->lost = figures->probes - figures->unique_replies;
    figures->reordered = count_reordered(firsts);
    set_unique_loss(figures);

    std::sort(sorted.begin(), sorted.end());
    set_order_statistics(sorted, figures);

    if (firsts.size() >= 2) {
        double jitter = 0, ipdv_sum = 0;
        uint32_t ipdv_pairs = 0;
        for (size_t i = 1; i < firsts.size(); ++i) {
            double difference = std::fabs(firsts[i].rtt_ms - firsts[i - 1].rtt_ms);
            jitter += (difference - jitter) / 16.0;
            if (firsts[i].sequence == firsts[i - 1].sequence + 1) {
                ipdv_sum += difference;
                ++ipdv_pairs;
            }
        }
        figures->jitter_ms = jitter;
        figures->present |= SORVANE_HAS_JITTER;
        if (ipdv_pairs > 0) {
            figures->ipdv_ms = ipdv_sum / ipdv_pairs;
            figures->present |= SORVANE_HAS_IPDV;
        }
    }
}

void pool_figures(const std::vector<const sorvane_figures*>& targets,
                  std::vector<uint32_t>* round_trips_us, sorvane_figures* pooled) {
    double jitter_sum = 0, ipdv_sum = 0;
    int jitters = 0, ipdvs = 0;
    for (const sorvane_figures* one : targets) {
        pooled->probes += one->probes;
        pooled->unique_replies += one->unique_replies;
        pooled->duplicates += one->duplicates;
        pooled->lost += one->lost;
        pooled->reordered += one->reordered;
        if ((one->present & SORVANE_HAS_JITTER) != 0) {
            jitter_sum += one->jitter_ms;
            ++jitters;
        }
        if ((one->present & SORVANE_HAS_IPDV) != 0) {
            ipdv_sum += one->ipdv_ms;
            ++ipdvs;
        }
    }
    set_unique_loss(pooled);
    // Microseconds sort as their milliseconds do; converted one by one after.
    std::sort(round_trips_us->begin(), round_trips_us->end());
    std::vector<double> sorted;
    sorted.reserve(round_trips_us->size());
    for (uint32_t rtt_us : *round_trips_us) {
        sorted.push_back(rtt_us / 1000.0);
    }
    set_order_statistics(sorted, pooled);
    if (jitters > 0) {
        pooled->jitter_ms = jitter_sum / jitters;
        pooled->present |= SORVANE_HAS_JITTER;
    }
    if (ipdvs > 0) {
        pooled->ipdv_ms = ipdv_sum / ipdvs;
        pooled->present |= SORVANE_HAS_IPDV;
    }
}
