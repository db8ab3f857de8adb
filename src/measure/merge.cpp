#include "measure/merge.h"

#include "analysis/statistics.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

void clear_derived(sorvane_figures* figures) {
    sorvane_figures cleared = {};
    cleared.replies = figures->replies;
    cleared.expected_replies = figures->expected_replies;
    *figures = cleared;
}

} // namespace

void take_run(const probe_result& result, uint32_t run, sorvane_target_report* reports,
              std::vector<uint32_t>* library_rank) {
    uint32_t rank = 0;
    for (const target_result* node = result.results; node != nullptr; node = node->next) {
        ++rank;
        uint32_t index = node->target->id - 1;
        sorvane_target_report& report = reports[index];
        sorvane_figures& figures = report.figures;
        (*library_rank)[index] = rank;
        report.run = run;
        if (result.status != PROBE_OK) {
            report.status = PROBE_ERR_NOT_MEASURED;
            figures = sorvane_figures();
            continue;
        }
        report.status = node->target->status;
        figures.expected_replies = result.expected_replies;
        figures.replies = node->replies;
        if (report.status == PROBE_OK) {
            figures.mean_ms = node->mean_ms;
            figures.rms_ms = node->rms_ms;
            figures.stddev_ms = node->stddev_ms;
            figures.loss_percent = node->loss_percent;
            figures.score = node->score;
            figures.present |= SORVANE_HAS_SCORE;
        } else if (report.status != PROBE_ERR_NO_REPLY) {
            clear_derived(&figures); // a failed send: probed in part, not measured
        }
    }
}

void rank_reports(sorvane_target_report* reports, uint32_t count,
                  const std::vector<uint32_t>& library_rank) {
    std::vector<uint32_t> answered, rest;
    for (uint32_t i = 0; i < count; ++i) {
        (reports[i].status == PROBE_OK ? answered : rest).push_back(i);
    }
    std::stable_sort(answered.begin(), answered.end(), [&](uint32_t a, uint32_t b) {
        const sorvane_target_report& x = reports[a];
        const sorvane_target_report& y = reports[b];
        if (x.figures.score != y.figures.score) {
            return x.figures.score < y.figures.score;
        }
        if (x.run != y.run) {
            return x.run < y.run;
        }
        return library_rank[a] < library_rank[b];
    });
    uint32_t rank = 0;
    for (uint32_t index : answered) {
        reports[index].rank = ++rank;
    }
    for (uint32_t index : rest) {
        reports[index].rank = ++rank;
    }
    // Each report to the place its rank names, one swap per misplaced report.
    for (uint32_t i = 0; i < count; ++i) {
        while (reports[i].rank != i + 1) {
            std::swap(reports[i], reports[reports[i].rank - 1]);
        }
    }
}

void merge_list_figures(const sorvane_target_report* reports, uint32_t count,
                        int32_t expected_replies, sorvane_figures* figures) {
    int64_t answered = 0, replies = 0;
    double sum = 0, sum_of_squares = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const sorvane_target_report& report = reports[i];
        if (report.status != PROBE_OK) {
            continue;
        }
        const sorvane_figures& one = report.figures;
        ++answered;
        replies += one.replies;
        sum += one.mean_ms * one.replies;
        sum_of_squares += one.rms_ms * one.rms_ms * one.replies;
    }
    if (replies == 0 || expected_replies <= 0) {
        return;
    }
    figures->mean_ms = sum / static_cast<double>(replies);
    figures->rms_ms = std::sqrt(sum_of_squares / static_cast<double>(replies));
    figures->stddev_ms = spread_from_rms(figures->mean_ms, figures->rms_ms);
    figures->loss_percent = loss_percent_of(replies, answered * expected_replies);
    figures->score = quality_score(figures->mean_ms, figures->stddev_ms, figures->loss_percent);
    figures->present |= SORVANE_HAS_SCORE;
}
