// Ranking of the result list and the order of the host's callbacks.
#include "analysis/ranking.h"
#include "records_fixture.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using order = std::vector<size_t>;

// Targets in host order with the status and score the analysis left.
struct ranked_target {
    int32_t status;
    // Counts for the order when the status is PROBE_OK; failed targets are placed without regard
    // to it.
    double score;
};

void set_figures(test_run& run, const std::vector<ranked_target>& figures) {
    for (size_t i = 0; i < figures.size(); ++i) {
        run.targets[i].status = figures[i].status;
        run.node(i).score = figures[i].score;
    }
}

TEST(Ranking, FiveTargetWorkedExample) {
    test_run run(5);
    set_figures(run, {{PROBE_OK, 30.0},
                      {PROBE_ERR_NO_REPLY, 0.0},
                      {PROBE_OK, 12.5},
                      {PROBE_ERR_NO_REPLY, 0.0},
                      {PROBE_OK, 30.0}});
    rank_targets(&run.result);
    // T3, T5, T1, T2, T4
    EXPECT_EQ(run.order(), (order{2, 4, 0, 1, 3}));
    // The host's list keeps its own order.
    EXPECT_EQ(run.result.targets, &run.targets[0]);
    EXPECT_EQ(run.targets[0].next, &run.targets[1]);
    EXPECT_EQ(run.targets[4].next, nullptr);
}

struct ranking_case {
    const char* name;
    std::vector<ranked_target> targets; // host order
    order expected;                     // host indexes, ranked
};

class RankingOrder : public ::testing::TestWithParam<ranking_case> {};

TEST_P(RankingOrder, RanksAsExpected) {
    const ranking_case& c = GetParam();
    test_run run(c.targets.size());
    set_figures(run, c.targets);
    rank_targets(&run.result);
    EXPECT_EQ(run.order(), c.expected);
}

// Comparisons with NaN are false, so a NaN never counts as greater or smaller than another score.
// Its final place therefore depends on the order in which nodes are taken.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Nodes are taken from the last host target to the first. A usable one goes behind those with an
// equal score, which yields 2, 1, 0 for three scores of 7.0. Failed ones end up in host order
// after the usable ones, whatever their score: neither -5.0 nor 1e9 moves them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RankingOrder,
    ::testing::Values(
        ranking_case{"Empty", {}, {}}, ranking_case{"Single", {{PROBE_OK, 3.0}}, {0}},
        ranking_case{"AscendingScores",
                     {{PROBE_OK, 9.0}, {PROBE_OK, 1.0}, {PROBE_OK, 5.0}, {PROBE_OK, 2.0}},
                     {1, 3, 2, 0}},
        ranking_case{"AllFailedKeepHostOrder",
                     {{PROBE_ERR_UNRESOLVED, 0.0},
                      {PROBE_ERR_DUPLICATE, 0.0},
                      {PROBE_ERR_NO_REPLY, 0.0},
                      {PROBE_ERR_SEND, 0.0}},
                     {0, 1, 2, 3}},
        // A failed run skips the analysis: usable targets all score 0.
        ranking_case{"UnscoredUsableReverseHostOrderFirst",
                     {{PROBE_OK, 0.0},
                      {PROBE_ERR_UNRESOLVED, 0.0},
                      {PROBE_OK, 0.0},
                      {PROBE_ERR_DUPLICATE, 0.0},
                      {PROBE_OK, 0.0}},
                     {4, 2, 0, 1, 3}},
        ranking_case{"EqualScoresLaterHostTargetFirst",
                     {{PROBE_OK, 7.0}, {PROBE_OK, 7.0}, {PROBE_OK, 7.0}},
                     {2, 1, 0}},
        ranking_case{"FailedScoreIgnored",
                     {{PROBE_ERR_NO_REPLY, -5.0}, {PROBE_OK, 100.0}, {PROBE_ERR_NO_REPLY, 1e9}},
                     {1, 0, 2}},
        // Taken as 5, NaN, 1, 10: the NaN goes behind 5, 1 in front of 5, and 10
        // passes the NaN to the end.
        ranking_case{"NaNPlacedAtEndOfUsableWhenTaken",
                     {{PROBE_OK, 10.0}, {PROBE_OK, 1.0}, {PROBE_OK, nan}, {PROBE_OK, 5.0}},
                     {1, 3, 2, 0}},
        ranking_case{"NaNStillBeforeFailed",
                     {{PROBE_OK, nan}, {PROBE_ERR_NO_REPLY, 0.0}, {PROBE_OK, 4.0}},
                     {2, 0, 1}}),
    case_name());

// The ranking as first written: an insertion sort of the list, each node
// taken in turn and put before the first node it goes in front of. Kept
// here to show that the library's n log n ranking orders every list alike.
void rank_by_insertion(probe_result* result) {
    target_result* remaining = result->results;
    result->results = nullptr;
    while (remaining != nullptr) {
        target_result* taken = remaining;
        remaining = remaining->next;
        target_result** link = &result->results;
        for (; *link != nullptr; link = &(*link)->next) {
            bool placed_failed = (*link)->target->status != PROBE_OK;
            bool taken_failed = taken->target->status != PROBE_OK;
            if (placed_failed || (!taken_failed && (*link)->score > taken->score)) {
                break;
            }
        }
        taken->next = *link;
        *link = taken;
    }
}

// Random lists of up to 60 targets whose scores repeat often and include
// NaN, both infinities and both zeros, failed targets among them.
TEST(Ranking, OrdersEveryListAsTheInsertionSortDid) {
    const double inf = std::numeric_limits<double>::infinity();
    const double scores[] = {0.0, -0.0, 1.0, 1.0, 2.5, 7.0, 1e9, inf, -inf, nan, nan, -1.0};
    std::mt19937 random(20270104);
    for (int list = 0; list < 5000; ++list) {
        size_t count = random() % 61;
        std::vector<ranked_target> figures;
        for (size_t i = 0; i < count; ++i) {
            int32_t status = random() % 4 == 0 ? PROBE_ERR_NO_REPLY : PROBE_OK;
            double score = scores[random() % (sizeof(scores) / sizeof(scores[0]))];
            // Every other list half NaN, so that NaN nodes meet each other.
            if (list % 2 == 1 && random() % 2 == 0) {
                score = nan;
            }
            figures.push_back({status, score});
        }
        test_run ours(count);
        test_run theirs(count);
        set_figures(ours, figures);
        set_figures(theirs, figures);
        rank_targets(&ours.result);
        rank_by_insertion(&theirs.result);
        ASSERT_EQ(ours.order(), theirs.order()) << "list " << list << " of " << count;
    }
}

TEST(Ranking, RelinksTheSameNodes) {
    test_run run(4);
    set_figures(run,
                {{PROBE_OK, 3.0}, {PROBE_ERR_NO_REPLY, 0.0}, {PROBE_OK, 1.0}, {PROBE_OK, 2.0}});
    rank_targets(&run.result);
    size_t count = 0;
    for (const target_result* n = run.result.results; n != nullptr; n = n->next) {
        ASSERT_LT(count, run.nodes.size()) << "list does not end";
        EXPECT_GE(n, run.nodes.data());
        EXPECT_LT(n, run.nodes.data() + run.nodes.size());
        EXPECT_EQ(n->target, &run.targets[static_cast<size_t>(n - run.nodes.data())]);
        ++count;
    }
    EXPECT_EQ(count, run.nodes.size());
}

// What the callbacks saw, in call order.
struct callback_log {
    std::vector<const target_result*> targets;
    std::vector<const probe_result*> summaries;
    // The number of target callbacks seen when the summary arrived. Equal to the full target
    // count, it shows that the summary came last.
    size_t targets_before_summary = 0;
    target_result* skip_after = nullptr; // on_target relinks this node past its successor
};

// The callbacks receive just a result pointer, so their notes have to go into a global.
callback_log g_log;

void SORVANE_CALL record_target(target_result* result) {
    g_log.targets.push_back(result);
    // Changes the list from inside the callback, as a host could. The null check covers a marked
    // node at the end, which has no successor to skip.
    if (result == g_log.skip_after && result->next != nullptr) {
        result->next = result->next->next;
    }
}

void SORVANE_CALL record_summary(probe_result* result) {
    g_log.summaries.push_back(result);
    g_log.targets_before_summary = g_log.targets.size();
}

// Clears the log before and after each test. Its pointers refer to a test_run local to the test
// body, so they dangle once that body returns.
class Reporting : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log = callback_log{};
    }
    void TearDown() override {
        g_log = callback_log{};
    }
};

TEST_F(Reporting, TargetsInListOrderThenSummaryOnce) {
    test_run run(3);
    set_figures(run, {{PROBE_OK, 2.0}, {PROBE_ERR_NO_REPLY, 0.0}, {PROBE_OK, 1.0}});
    rank_targets(&run.result);
    report_results(&run.result, record_target, record_summary);

    ASSERT_EQ(g_log.targets.size(), 3u);
    EXPECT_EQ(g_log.targets[0], &run.node(2));
    EXPECT_EQ(g_log.targets[1], &run.node(0));
    EXPECT_EQ(g_log.targets[2], &run.node(1));
    ASSERT_EQ(g_log.summaries.size(), 1u);
    EXPECT_EQ(g_log.summaries[0], &run.result);
    EXPECT_EQ(g_log.targets_before_summary, 3u);
}

// An empty list stays null through the ranking, and the host still gets its one summary.
TEST_F(Reporting, EmptyListCallsSummaryOnly) {
    test_run run(0);
    rank_targets(&run.result);
    EXPECT_EQ(run.result.results, nullptr);
    report_results(&run.result, record_target, record_summary);
    EXPECT_TRUE(g_log.targets.empty());
    EXPECT_EQ(g_log.summaries.size(), 1u);
}

struct null_case {
    const char* name;
    bool with_target;
    bool with_summary;
};

class ReportingNullCallbacks : public Reporting, public ::testing::WithParamInterface<null_case> {};

// Each callback is optional on its own: leaving one out must not suppress the other.
TEST_P(ReportingNullCallbacks, NullCallbackIsSkipped) {
    const null_case& c = GetParam();
    test_run run(2);
    report_results(&run.result, c.with_target ? record_target : nullptr,
                   c.with_summary ? record_summary : nullptr);
    EXPECT_EQ(g_log.targets.size(), c.with_target ? 2u : 0u);
    EXPECT_EQ(g_log.summaries.size(), c.with_summary ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportingNullCallbacks,
                         ::testing::Values(null_case{"Both", true, true},
                                           null_case{"TargetOnly", true, false},
                                           null_case{"SummaryOnly", false, true},
                                           null_case{"Neither", false, false}),
                         case_name());

TEST_F(Reporting, NextLinkIsReadAfterTheCallback) {
    // List 2, 1, 0; the callback for node 2 links it straight to node 0.
    test_run run(3);
    // Set here and not earlier, because SetUp replaces the whole log. Without a ranking the list
    // starts at node 2.
    g_log.skip_after = &run.node(2);
    report_results(&run.result, record_target, nullptr);
    // Two calls and not three: node 1 was unlinked while node 2 was being reported. A successor
    // saved before the callback would still lead to node 1.
    ASSERT_EQ(g_log.targets.size(), 2u);
    EXPECT_EQ(g_log.targets[0], &run.node(2));
    EXPECT_EQ(g_log.targets[1], &run.node(0));
}

} // namespace
