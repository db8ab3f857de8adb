// Every output of a fixed measurement, byte for byte, against the texts kept
// in tests/data/probe_outputs/: the table (default, every figure with the
// strips, and the narrow form), JSON, CSV and the exporter's exposition;
// and tests/data/probe_figures.json, the field list the other tests read,
// against the table of figures. A change that moves one byte of them shows
// here as a diff. After a deliberate change (a new figure), write the files
// again with SORVANE_UPDATE_GOLDEN=1 and read the diff before committing it.
#include "exporter/metrics.h"
#include "measurement/resolve.h"
#include "output/figure_table.h"
#include "output/format.h"
#include "probe_figure_list.h"
#include "probe_figures_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// The second field follows from the sequence, 10000 apart from a start of 1000, so sequence 3 gets
// 31000. The arrival is given separately, which lets a case put replies out of order, and a copy
// above 0 marks a further reply to the same sequence.
probe_outcome reply(uint32_t sequence, uint32_t rtt_us, uint32_t arrival, int32_t copy = 0) {
    return probe_outcome{sequence, 1000 + sequence * 10000, rtt_us, arrival, copy};
}
// A lost probe keeps its place in the spacing that reply() uses. The copy of -1 tells it from a
// first reply, which has 0.
probe_outcome lost(uint32_t sequence) {
    return probe_outcome{sequence, 1000 + sequence * 10000, 0, 0, -1};
}

// Builds one row. The derived figures come from the row's own outcomes, while the library's mean,
// loss and score and the rank keep their defaults until the caller sets them. Unresolved and
// duplicate targets are given run 0 and no outcomes.
probe::measured_target target(uint32_t id, const char* host, uint16_t port, uint32_t where,
                              int32_t status, probe::target_outcome outcome, int run,
                              std::vector<probe_outcome> outcomes) {
    probe::measured_target t;
    t.report.id = id;
    t.report.host = host;
    t.report.port = port;
    t.report.address = where;
    t.report.address_text = where == probe::address_none ? "" : probe::address_text(where);
    t.report.status = status;
    t.outcome = outcome;
    t.run = run;
    t.outcomes = std::move(outcomes);
    // The parameter has been moved from by now, so the figures must be taken from the member.
    t.figures = probe_test::figures_of(t.outcomes);
    return t;
}

// These values are written by hand and not computed from the outcomes, so whoever changes the
// replies of a row has to change its numbers here too.
void library_figures(probe::measured_target* t, int32_t replies, double mean, double rms,
                     double stddev, double loss, double score) {
    t->report.replies = replies;
    t->report.mean_ms = mean;
    t->report.rms_ms = rms;
    t->report.stddev_ms = stddev;
    t->report.loss_percent = loss;
    t->report.score = score;
}

// Three answered targets (one reordered, one with a copy and a loss, one
// with a single reply and so no jitter), a silent one, an unresolved one
// and a duplicate, in two runs.
probe::measurement answered_measurement() {
    probe::measurement result;
    result.rounds = 1;
    result.runs = 2;
    result.status = PROBE_OK;
    result.expected_replies = 5;
    result.duration_s = 2.5;
    // Sequence 2 arrives before sequence 1, which is the reordering. The round trips add up to
    // 6350 us, so the mean over five replies is 1.27 ms.
    probe::measured_target steady = target(2, "steady.test", 7007, address(127, 0, 0, 2), PROBE_OK,
                                           probe::target_outcome::answered, 1,
                                           {reply(0, 1200, 0), reply(1, 1500, 2), reply(2, 1100, 1),
                                            reply(3, 1300, 3), reply(4, 1250, 4)});
    library_figures(&steady, 5, 1.27, 1.2774, 0.1364, 0, 1.5238);
    // Sequence 0 is answered twice and sequence 2 not at all. That makes five replies for five
    // expected, so the library's loss is 0 although one probe was lost. The copy counts in the
    // mean as well: 20.5 ms over five is 4.1 ms.
    probe::measured_target copied = target(
        1, "127.0.0.3", 7, address(127, 0, 0, 3), PROBE_OK, probe::target_outcome::answered, 1,
        {reply(0, 2000, 0), reply(0, 2500, 1, 1), reply(1, 4000, 2), lost(2), reply(3, 3000, 3),
         reply(4, 9000, 4)});
    library_figures(&copied, 5, 4.1, 4.9, 2.6, 0, 4.9);
    // One reply out of five gives 80 % loss, and a single value has no spread, so the deviation is
    // 0.
    probe::measured_target single =
        target(5, "127.0.0.5", 7, address(127, 0, 0, 5), PROBE_OK, probe::target_outcome::answered,
               2, {lost(0), lost(1), reply(2, 700, 0), lost(3), lost(4)});
    library_figures(&single, 1, 0.7, 0.7, 0, 80, 4000.7);
    probe::measured_target silent =
        target(3, "silent.test", 9, address(127, 0, 0, 4), PROBE_ERR_NO_REPLY,
               probe::target_outcome::no_reply, 2, {lost(0), lost(1), lost(2), lost(3), lost(4)});
    probe::measured_target unresolved =
        target(4, "nowhere.test", 7, probe::address_none, PROBE_ERR_UNRESOLVED,
               probe::target_outcome::unresolved, 0, {});
    // It has the address and port of steady under another host text. duplicate_of holds the id of
    // steady, not its rank.
    probe::measured_target repeat =
        target(6, "127.0.0.2", 7007, address(127, 0, 0, 2), PROBE_ERR_DUPLICATE,
               probe::target_outcome::duplicate, 0, {});
    repeat.duplicate_of = 2;
    // The list takes copies, so the locals still hold their outcomes for the pooled figures below,
    // and the ranks must be set on the copies. Rank follows the position here and not the id: id 2
    // gets rank 1.
    result.targets = {steady, copied, single, silent, unresolved, repeat};
    for (size_t i = 0; i < result.targets.size(); ++i) {
        result.targets[i].report.rank = static_cast<int>(i + 1);
    }
    result.mean_ms = 2.19;
    result.rms_ms = 2.5;
    result.stddev_ms = 1.75;
    // The loss is the average over the three answered targets, (0 + 0 + 80) / 3, and so is the
    // score, (1.5238 + 4.9 + 4000.7) / 3. The targets without a reply do not enter.
    result.loss_percent = 26.666666666666668;
    result.score = 1335.708;
    result.figures =
        probe_test::pooled_figures_of({&steady.outcomes, &copied.outcomes, &single.outcomes});
    return result;
}

// No target answered: the run has no figures at all.
probe::measurement silent_measurement() {
    // The means, the score and the pooled figures keep their defaults, so the outputs are made
    // from a run that is PROBE_OK and yet has nothing to average.
    probe::measurement result;
    result.rounds = 1;
    result.runs = 1;
    result.status = PROBE_OK;
    result.expected_replies = 5;
    result.duration_s = 1.5;
    result.targets = {
        target(1, "127.0.0.9", 9, address(127, 0, 0, 9), PROBE_ERR_NO_REPLY,
               probe::target_outcome::no_reply, 1, {lost(0), lost(1), lost(2), lost(3), lost(4)}),
        target(2, "nowhere.test", 7, probe::address_none, PROBE_ERR_UNRESOLVED,
               probe::target_outcome::unresolved, 0, {}),
    };
    result.targets[0].report.rank = 1;
    result.targets[1].report.rank = 2;
    return result;
}

// The version moves with every release; the rest must not move.
std::string without_version(std::string text) {
    const std::string version = SORVANE_PROBE_VERSION;
    // The search goes on from the start of the placeholder just written. It ends because the
    // version is not empty and does not occur inside the placeholder itself.
    for (size_t at = text.find(version); at != std::string::npos; at = text.find(version, at)) {
        text.replace(at, version.size(), "@VERSION@");
    }
    return text;
}

// Joins the outputs into one text with a heading before each, so a diff shows which form changed.
// The labels are used by the metrics alone, and only the JSON has its version replaced.
std::string all_outputs(const probe::measurement& result, const std::vector<std::string>& labels) {
    probe::table_view all;
    all.all_figures = true;
    all.distribution = true;
    probe::table_view compact;
    compact.columns = 110;
    probe::table_view narrow;
    narrow.columns = 60;
    return "== table\n" + probe::format_table(result) + "== table --all-figures --strips\n" +
           probe::format_table(result, all) + "== table on 110 columns\n" +
           probe::format_table(result, compact) + "== table on 60 columns\n" +
           probe::format_table(result, narrow) + "== json\n" +
           without_version(probe::format_json(result)) + "== csv\n" + probe::format_csv(result) +
           "== metrics\n" + probe::probe_metrics_text(result, labels, {0.001, 0.002, 0.005});
}

// A file that cannot be opened gives an empty string, which expect_golden relies on to report it.
// Binary mode keeps line endings as they are, so the comparison really is byte for byte.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the variable set, even to an empty value, the text is written and nothing is compared, so
// such a run says nothing about whether the outputs were right.
void expect_golden(const std::string& path, const std::string& actual) {
    if (std::getenv("SORVANE_UPDATE_GOLDEN") != nullptr) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a caller reads it back.
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::string expected = read_all(path);
    // An empty file counts as unreadable. The assertion leaves only this function; the calling
    // test goes on.
    ASSERT_FALSE(expected.empty()) << "cannot read " << path;
    EXPECT_EQ(actual, expected) << "the outputs differ from " << path;
}

std::string output_path(const char* name) {
    return std::string(SORVANE_TEST_DATA) + "/probe_outputs/" + name;
}

// The labels stand in the order of the ids, 1 to 6, and not in the order of the ranks. Those for
// port 7 leave the port out.
TEST(GoldenOutputs, AnsweredMeasurement) {
    expect_golden(
        output_path("answered.txt"),
        all_outputs(answered_measurement(), {"127.0.0.3", "steady.test:7007", "silent.test:9",
                                             "nowhere.test", "127.0.0.5", "127.0.0.2:7007"}));
}

TEST(GoldenOutputs, NoTargetAnswered) {
    expect_golden(output_path("silent.txt"),
                  all_outputs(silent_measurement(), {"127.0.0.9:9", "nowhere.test"}));
}

// The table of figures as the tests' field list spells it.
std::string figure_list_text() {
    using json = nlohmann::ordered_json;
    // Keeps the order of the rows it is given, since the column order of a table is part of what
    // the file records.
    auto order = [](const std::vector<const probe::figure_row*>& shown) {
        json keys = json::array();
        for (const probe::figure_row* row : shown) {
            keys.push_back(row->key);
        }
        return keys;
    };
    // Both lists are indexed by the number behind the enumerator, so their order must match the
    // enums: a value inserted there shifts the names here.
    const char* units[] = {"count", "ms", "percent"};
    const char* places[] = {"none", "all_figures", "by_default"};
    json rows = json::array();
    for (const probe::figure_row& row : probe::figure_table) {
        // A figure that no table shows has no heading, so both headings are written as null and
        // the heading functions are not called for it.
        bool shown = row.place != probe::table_place::none;
        // The ordered JSON type keeps the keys as inserted, so reordering these lines changes the
        // file. A present_bit of 0 stands for a figure that is not optional.
        rows.push_back({
            {"key", row.key},
            {"unit", units[static_cast<int>(row.unit)]},
            {"optional", row.present_bit != 0},
            {"order_statistic", row.order_statistic},
            {"table", places[static_cast<int>(row.place)]},
            {"heading", shown ? json(probe::table_heading(row)) : json(nullptr)},
            {"compact_heading", shown ? json(probe::compact_heading(row)) : json(nullptr)},
            {"gauge", row.gauge != nullptr ? json(row.gauge) : json(nullptr)},
        });
    }
    json list = {
        {"about", "The prober's derived figures in the order of its table of figures "
                  "(tools/probe/output/figure_table.h), written from it by "
                  "SORVANE_UPDATE_GOLDEN=1 probe_unit_tests. The tests read their field lists "
                  "here."},
        {"figures", rows},
        {"all_figures_table", order(probe::table_figures(true))},
        {"default_table", order(probe::table_figures(false))},
    };
    return list.dump(2) + "\n";
}

// The comparison comes first because in update mode it writes the very file that listed_figures()
// then reads.
TEST(FigureList, TestsDataMatchesTheTableOfFigures) {
    expect_golden(probe_test::figure_list_path(), figure_list_text());
    // And it reads back as the tests read it.
    std::vector<probe_test::listed_figure> listed = probe_test::listed_figures();
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(listed.size(), std::size(probe::figure_table));
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].key, probe::figure_table[i].key);
    }
}

} // namespace
