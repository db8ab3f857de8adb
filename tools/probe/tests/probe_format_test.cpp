/*
 * Formats measurements written by hand and compares the JSON, CSV, table, plot and sample text
 * with what it must be, mostly to the character. Two fixtures build one probe::measurement each
 * before every test: the outcomes go in by hand, the measurement's own code derives the figures
 * from them, and a test may then alter its copy before formatting it. Which derived figures to
 * expect, and in what order, comes from the figure list rather than from this code. The remaining
 * tests check the small text functions the outputs share: status names, addresses and endpoints.
 */
#include "domain/ipv6_text.h"
#include "measurement/resolve.h"
#include "output/format.h"
#include "output/plot.h"
#include "output/samples.h"
#include "output/sparkline.h"
#include "probe_figure_list.h"
#include "probe_figures_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Copying the four bytes keeps them in memory in the order written, which is network order on a
// machine of either endianness. Building the number with shifts would give another value on a
// little-endian one.
uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// A newline at the end of the text adds no empty line, while an empty line in the middle is kept.
// The tests' line counts rely on this: "a\n\nb\n" gives three lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// There is no handling of quotes, so it suits the CSV only as long as no fixture value holds a
// comma or a quote.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, separator)) {
        cells.push_back(cell);
    }
    // std::getline yields nothing after a final separator, so the last empty cell is added here:
    // "1," gives "1" and "". Without it a row that ends in empty figures would be a cell short. An
    // empty line still gives no cells.
    if (!line.empty() && line.back() == separator) {
        cells.push_back("");
    }
    return cells;
}

// Fills in what every kind of target has. The address text is derived from the number, so
// address_none leaves it empty. Replies, figures, outcomes, duplicate_of and the rank are left for
// the caller to set where the target needs them.
probe::measured_target target(uint32_t id, const char* host, uint16_t port, uint32_t where,
                              int32_t status, probe::target_outcome outcome, int run) {
    probe::measured_target t;
    t.report.id = id;
    t.report.host = host;
    t.report.port = port;
    t.report.address = where;
    t.report.address_text = probe::address_text(where);
    t.report.status = status;
    t.outcome = outcome;
    t.run = run;
    return t;
}

// Figures that print differently at every precision short of the full one;
// one target of every kind the outputs tell apart.
class Report : public testing::Test {
  protected:
    void SetUp() override {
        result.rounds = 3;
        result.runs = 2;
        result.status = PROBE_OK;
        result.expected_replies = 15;
        // In double arithmetic this sum is 0.30000000000000004, not 0.3, so an output that rounds
        // to fewer than 17 significant digits reads back as another number.
        result.mean_ms = 0.1 + 0.2;
        result.rms_ms = 1.0 / 3.0;
        result.stddev_ms = 2.0 / 3.0;
        result.loss_percent = 7;
        result.score = 1234.5678901234567;

        probe::measured_target best = target(2, "127.0.0.2", 7, address(127, 0, 0, 2), PROBE_OK,
                                             probe::target_outcome::answered, 2);
        // The reply count and the times below are set apart from the outcomes and don't follow
        // from them: 14 replies of 15 here, against three probes and one copy there. A test can
        // thus tell which of the two sources a column was filled from.
        best.report.replies = 14;
        best.report.mean_ms = 0.1 + 0.2;
        best.report.rms_ms = 1.0 / 3.0;
        best.report.stddev_ms = 2.0 / 3.0;
        best.report.loss_percent = -7; // duplicated echoes
        best.report.score = 1e-7;
        // Probe 0 answered at 1 ms and copied, probe 1 at 3 ms, probe 2 lost.
        best.outcomes = {{0, 100, 1000, 0, 0},
                         {0, 100, 1500, 1, 1},
                         {1, 10100, 3000, 2, 0},
                         {2, 20100, 0, 0, -1}};
        // The figures the tests expect follow from the first replies, 1 ms and 3 ms. The median is
        // 2; p90 lies nine tenths of the way between them, 1 + 0.9 * 2 = 2.8, and p99 is 2.98. The
        // difference of 2 ms is the ipdv, and a sixteenth of it, 0.125, the jitter. One probe of
        // three is lost, 33.3 %. The copy at 1.5 ms counts as a duplicate and changes none of the
        // times.
        best.figures = probe_test::figures_of(best.outcomes);
        // The library leaves zeros in a silent target's figures.
        probe::measured_target silent =
            target(1, "silent.test", 9, address(127, 0, 0, 2), PROBE_ERR_NO_REPLY,
                   probe::target_outcome::no_reply, 1);
        silent.outcomes = {{0, 0, 0, 0, -1}, {1, 10000, 0, 0, -1}};
        silent.figures = probe_test::figures_of(silent.outcomes);
        // It has no outcomes and no derived figures, as nothing was sent to it. The outputs must
        // keep this apart from the silent target, which was probed and so has counts.
        probe::measured_target unresolved =
            target(3, "a-name-longer-than-fifteen.test", 65535, probe::address_none,
                   PROBE_ERR_UNRESOLVED, probe::target_outcome::unresolved, 0);
        probe::measured_target repeat =
            target(4, "2130706434", 7, address(127, 0, 0, 2), PROBE_ERR_DUPLICATE,
                   probe::target_outcome::duplicate, 0);
        // This is the id of the first target, not its rank, which is 1. The outputs have to look
        // the target up by id to name its endpoint.
        repeat.duplicate_of = 2;
        result.targets = {best, silent, unresolved, repeat};
        // Only the first target answered, so the run's derived figures are pooled from its
        // outcomes alone and equal its own.
        result.figures = probe_test::pooled_figures_of({&best.outcomes});
        // Ranks follow the order of the list, 1 to 4, while the ids run 2, 1, 3, 4. A column that
        // mixes up rank and id is therefore wrong in the first two rows.
        for (size_t i = 0; i < result.targets.size(); ++i) {
            result.targets[i].report.rank = static_cast<int>(i + 1);
        }
    }

    // Each test gets a fixture object of its own, so changes to this in one test don't reach
    // another.
    probe::measurement result;
};

TEST_F(Report, JsonReadsBackWithEveryFigureExactAndNullsWhereNoneExist) {
    using json = nlohmann::json;
    json run = json::parse(probe::format_json(result));
    std::vector<std::string> keys;
    // The text is parsed a second time because nlohmann::json sorts its keys, and only
    // ordered_json keeps them as written. The order of the keys is part of what is checked.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(probe::format_json(result));
    for (const auto& item : ordered.items()) {
        keys.push_back(item.key());
    }
    std::vector<std::string> expected_keys = {
        "version", "rounds",      "runs",        "timestamps",       "send_timestamps",
        "status",  "status_name", "status_text", "expected_replies", "answered",
        "mean_ms", "rms_ms",      "stddev_ms",   "loss_percent",     "score"};
    // The derived figures stand between the library's figures and the targets, in the list's
    // order. If the list can't be opened it comes back empty, and the comparison below fails
    // because the output has keys that were not expected.
    for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
        expected_keys.push_back(figure.key);
    }
    expected_keys.push_back("targets");
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(run["version"], SORVANE_PROBE_VERSION);
    EXPECT_EQ(run["rounds"], 3);
    EXPECT_EQ(run["runs"], 2);
    EXPECT_EQ(run["status"], 0);
    EXPECT_EQ(run["status_text"], "completed");
    EXPECT_EQ(run["expected_replies"], 15);
    EXPECT_EQ(run["answered"], 1);
    // The comparison is exact on purpose: the number has to survive the way to text and back
    // without losing a bit.
    EXPECT_EQ(run["mean_ms"].get<double>(), result.mean_ms);
    EXPECT_EQ(run["rms_ms"].get<double>(), result.rms_ms);
    EXPECT_EQ(run["score"].get<double>(), result.score);
    EXPECT_EQ(run["duplicates"], 1);
    EXPECT_EQ(run["median_ms"].get<double>(), 2.0);

    ASSERT_EQ(run["targets"].size(), 4u);
    const json& best = run["targets"][0];
    EXPECT_EQ(best["rank"], 1);
    EXPECT_EQ(best["id"], 2);
    EXPECT_EQ(best["host"], "127.0.0.2");
    EXPECT_EQ(best["address"], "127.0.0.2");
    EXPECT_EQ(best["status_name"], "PROBE_OK");
    EXPECT_EQ(best["status_text"], "answered");
    EXPECT_EQ(best["run"], 2);
    EXPECT_TRUE(best["duplicate_of"].is_null());
    EXPECT_EQ(best["replies"], 14);
    EXPECT_EQ(best["stddev_ms"].get<double>(), 2.0 / 3.0);
    EXPECT_EQ(best["loss_percent"].get<double>(), -7.0);
    EXPECT_EQ(best["score"].get<double>(), 1e-7);
    // The derived figures beside the library's, from the first replies only.
    EXPECT_EQ(best["probes"], 3);
    EXPECT_EQ(best["unique_replies"], 2);
    EXPECT_EQ(best["duplicates"], 1);
    EXPECT_EQ(best["lost"], 1);
    EXPECT_EQ(best["reordered"], 0);
    // The expected value is worked out in another way than the figure, so the last bits may
    // differ. EXPECT_DOUBLE_EQ allows four units in the last place, here and for p90.
    EXPECT_DOUBLE_EQ(best["unique_loss_percent"].get<double>(), 100.0 / 3.0);
    EXPECT_EQ(best["min_ms"].get<double>(), 1.0);
    EXPECT_EQ(best["max_ms"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(best["p90_ms"].get<double>(), 2.8);
    EXPECT_EQ(best["jitter_ms"].get<double>(), 0.125);
    EXPECT_EQ(best["ipdv_ms"].get<double>(), 2.0);
    // Probed without a reply: counts, but no round trip figures; never
    // probed: nothing at all.
    const json& silent = run["targets"][1];
    EXPECT_EQ(silent["probes"], 2);
    EXPECT_EQ(silent["lost"], 2);
    EXPECT_EQ(silent["unique_loss_percent"].get<double>(), 100.0);
    EXPECT_TRUE(silent["median_ms"].is_null());
    EXPECT_TRUE(silent["jitter_ms"].is_null());
    // These are the unresolved target and the duplicate. Every listed figure has to be null for
    // them, the plain counts too: a zero would say that probes were sent.
    for (size_t i : {2, 3}) {
        for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
            EXPECT_TRUE(run["targets"][i][figure.key].is_null())
                << figure.key << " " << run["targets"][i];
        }
    }

    struct {
        const char* status_text;
        bool replies_null; // figures are null for all three
        bool address_null;
        json run;
        json duplicate_of;
    } rest[] = {
        {"no reply", false, false, 1, nullptr},
        {"unresolved", true, true, nullptr, nullptr},
        {"duplicate of 127.0.0.2:7", true, false, nullptr, 2},
    };
    // Index 0 of this table belongs to target 1, as the answered target was checked above. A
    // nullptr in the table becomes a JSON null, so the same comparison covers both a value and its
    // absence.
    for (size_t i = 0; i < 3; ++i) {
        const json& t = run["targets"][i + 1];
        EXPECT_EQ(t["status_text"], rest[i].status_text);
        EXPECT_EQ(t["replies"].is_null(), rest[i].replies_null) << t;
        EXPECT_EQ(t["address"].is_null(), rest[i].address_null) << t;
        EXPECT_EQ(t["run"], rest[i].run) << t;
        EXPECT_EQ(t["duplicate_of"], rest[i].duplicate_of) << t;
        for (const char* figure : {"mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"}) {
            EXPECT_TRUE(t[figure].is_null()) << figure << " " << t;
        }
    }
    // Nothing came back from a target that was probed, which is a count of 0 and not null.
    EXPECT_EQ(run["targets"][1]["replies"], 0);
    EXPECT_EQ(run["targets"][2]["status"], 101);
    EXPECT_EQ(run["targets"][3]["status"], 102);
}

TEST_F(Report, CsvHasOneHeaderAndOneRowATargetWithEmptyFigures) {
    // Expects the header and a row for each of the four targets. The first 16 columns are fixed
    // and the listed figures follow, so figure i is in cell 16 + i throughout this test.
    std::vector<std::string> lines = lines_of(probe::format_csv(result));
    ASSERT_EQ(lines.size(), 5u);
    std::vector<probe_test::listed_figure> listed = probe_test::listed_figures();
    std::string header = "rank,id,host,port,address,status,status_name,replies,expected_replies,"
                         "mean_ms,rms_ms,stddev_ms,loss_percent,score,run,duplicate_of";
    for (const probe_test::listed_figure& figure : listed) {
        header += "," + figure.key;
    }
    EXPECT_EQ(lines[0], header);
    std::vector<std::string> best = split(lines[1], ',');
    ASSERT_EQ(best.size(), 16 + listed.size()) << lines[1];
    EXPECT_EQ(best[0], "1");
    EXPECT_EQ(best[1], "2");
    EXPECT_EQ(best[4], "127.0.0.2");
    EXPECT_EQ(best[8], "15");
    EXPECT_EQ(std::strtod(best[9].c_str(), nullptr), 0.1 + 0.2);
    EXPECT_EQ(std::strtod(best[10].c_str(), nullptr), 1.0 / 3.0);
    EXPECT_EQ(std::strtod(best[12].c_str(), nullptr), -7.0);
    EXPECT_EQ(std::strtod(best[13].c_str(), nullptr), 1e-7);
    EXPECT_EQ(best[14], "2");
    // The derived figures' cells by column; empty where a target has none.
    std::map<std::string, std::string> best_figures = {
        {"probes", "3"},    {"unique_replies", "2"}, {"duplicates", "1"},
        {"lost", "1"},      {"reordered", "0"},      {"unique_loss_percent", "33.333333333333336"},
        {"min_ms", "1.0"},  {"median_ms", "2.0"},    {"p90_ms", "2.8"},
        {"p99_ms", "2.98"}, {"max_ms", "3.0"},       {"jitter_ms", "0.125"},
        {"ipdv_ms", "2.0"}};
    // These counts, and the loss worked out from them, exist without a reply. Figures marked
    // optional in the list need one and are checked to be empty instead.
    std::map<std::string, std::string> silent_figures = {
        {"probes", "2"}, {"unique_replies", "0"}, {"duplicates", "0"},
        {"lost", "2"},   {"reordered", "0"},      {"unique_loss_percent", "100.0"}};
    std::vector<std::string> silent = split(lines[2], ',');
    ASSERT_EQ(silent.size(), 16 + listed.size()) << lines[2];
    // Counts the figures that were really compared. A key in best_figures that the list doesn't
    // have would otherwise be passed over without a failure.
    size_t checked = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::string& key = listed[i].key;
        if (best_figures.count(key) != 0) {
            EXPECT_EQ(best[16 + i], best_figures.at(key)) << key;
            ++checked;
        }
        // No reply: the figures that need one are empty.
        if (listed[i].optional) {
            EXPECT_EQ(silent[16 + i], "") << key;
        } else if (silent_figures.count(key) != 0) {
            EXPECT_EQ(silent[16 + i], silent_figures.at(key)) << key;
        }
    }
    EXPECT_EQ(checked, best_figures.size()) << "a figure checked is not in the CSV";
    // One comma for each listed figure: every empty cell needs the comma before it, and the 16
    // fixed columns end without one.
    const std::string no_figures(listed.size(), ',');
    EXPECT_EQ(std::vector<std::string>(silent.begin(), silent.begin() + 16),
              split("2,1,silent.test,9,127.0.0.2,8,PROBE_ERR_NO_REPLY,0,15,,,,,,1,", ','));
    // Nine cells are empty after the status name: replies, expected replies, five figures, the run
    // and duplicate_of. The expected replies are empty too, although the run has a number for
    // them, because this target was not probed.
    EXPECT_EQ(lines[3], "3,3,a-name-longer-than-fifteen.test,65535,,101,PROBE_ERR_UNRESOLVED,,,,,,"
                        ",,," +
                            no_figures);
    // The run stays empty and only duplicate_of is filled, with the id 2, so nine commas stand
    // between the status name and it.
    EXPECT_EQ(lines[4],
              "4,4,2130706434,7,127.0.0.2,102,PROBE_ERR_DUPLICATE,,,,,,,,,2" + no_figures);
}

TEST_F(Report, TableAlignsColumnsAndEndsWithTheRun) {
    std::vector<std::string> lines = lines_of(probe::format_table(result));
    // The header, four rows, the note on duplicate replies and the run line. The indexes below
    // depend on this layout.
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> headers = {
        "rank",      "host",     "port",        "address",  "status", "replies/expected",
        "mean (ms)", "rms (ms)", "stddev (ms)", "loss (%)", "score"};
    for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
        if (figure.table == "by_default") {
            headers.push_back(figure.heading);
        } else if (!figure.heading.empty()) {
            // The spaces around the heading make it match as a whole word, so a short heading that
            // is part of a longer one doesn't count as shown.
            EXPECT_EQ(lines[0].find(" " + figure.heading + " "), std::string::npos)
                << figure.heading << " is shown with --all-figures only";
        }
    }
    for (const std::string& header : headers) {
        EXPECT_NE(lines[0].find(header), std::string::npos) << header;
    }
    // Numbers are right-aligned under their header: every line of the
    // table ends in the same column.
    for (size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(lines[i].size(), lines[0].size()) << lines[i];
    }
    size_t host = lines[0].find("host");
    // The first target's host is itself an address, so its text is in the line twice; find returns
    // the first, which is the one in the host column.
    EXPECT_EQ(lines[1].find("127.0.0.2"), host);
    EXPECT_EQ(lines[3].find("a-name-longer-than-fifteen.test"), host);
    EXPECT_NE(lines[1].find("PROBE_OK (answered)"), std::string::npos);
    // A target that sent copies is flagged, and a line under the table
    // tells how many probes it left unanswered.
    EXPECT_NE(lines[1].find("14/15 (DUP!)"), std::string::npos);
    EXPECT_NE(lines[1].find("2.800"), std::string::npos);
    EXPECT_NE(lines[1].find("0.125"), std::string::npos);
    EXPECT_EQ(lines[2].find("DUP!"), std::string::npos);
    EXPECT_EQ(lines[5], "(DUP!) 127.0.0.2:7: 1 duplicate reply; 2 of 3 probes answered, 33 % lost");
    EXPECT_NE(lines[1].find("0.300"), std::string::npos);
    EXPECT_NE(lines[2].find("PROBE_ERR_NO_REPLY (no reply)"), std::string::npos);
    EXPECT_NE(lines[2].find("0/15"), std::string::npos);
    EXPECT_NE(lines[3].find("PROBE_ERR_UNRESOLVED (unresolved)"), std::string::npos);
    EXPECT_NE(lines[4].find("PROBE_ERR_DUPLICATE (duplicate of 127.0.0.2:7)"), std::string::npos);
    // Every figure of the three is "-", and no reply count where nothing was sent.
    auto dashes = [](const std::string& line) {
        // Splits on white space and counts the cells that are exactly "-", so the hyphens in a
        // host name and the sign of a negative loss are not counted.
        std::istringstream cells(line);
        int count = 0;
        for (std::string cell; cells >> cell;) {
            count += cell == "-" ? 1 : 0;
        }
        return count;
    };
    // Five figures from the library and two derived ones shown by default, p90 and jitter. The
    // reply count is 0/15 and not a dash, as this target was probed.
    EXPECT_EQ(dashes(lines[2]), 7);
    EXPECT_EQ(dashes(lines[3]), 9); // the address and the reply count too
    // One more than for the silent target: the reply count. The address is known here, unlike for
    // the unresolved one.
    EXPECT_EQ(dashes(lines[4]), 8);
    EXPECT_EQ(lines[6], "run: PROBE_OK (completed), 4 targets in 2 runs, 1 answered, 15 replies "
                        "expected per target probed; mean 0.300 ms, rms 0.333 ms, stddev 0.667 "
                        "ms, loss 7 %, score 1234.568; p90 2.800 ms, jitter 0.125 ms");
}

// Counts bytes, which are columns only while the text is ASCII. It doesn't suit a table with
// strips, whose block characters take three bytes each; display_width is for those. No lines give
// 0.
size_t widest(const std::vector<std::string>& lines) {
    size_t widest = 0;
    for (const std::string& line : lines) {
        widest = std::max(widest, line.size());
    }
    return widest;
}

// The width of the terminal picks the form: the full table where it fits,
// else the widest compact form that does; every line under the table is
// broken to fit as well.
TEST_F(Report, TableFitsTheTerminalWidth) {
    result.targets[2].report.host = "relay.test"; // names as short as most
    result.targets.pop_back();                    // no duplicate
    probe::table_view unlimited;
    std::string full = probe::format_table(result, unlimited);
    // The longest of all the lines, the note and the run line included, not the width of the table
    // alone.
    size_t full_width = widest(lines_of(full));
    // Stops the test if the fixture gets so narrow that the smaller widths below would no longer
    // ask for a compact form.
    ASSERT_GT(full_width, 120u) << "the fixture must be wider than a small terminal";
    struct width_case {
        int columns;
        std::vector<const char*> headers; // in the table's header, in order
        std::vector<const char*> absent;  // not in it
    };
    const width_case cases[] = {
        {static_cast<int>(full_width), {"rank", "host", "port", "address", "replies/expected"}, {}},
        {100,
         {"rank", "target", "status", "replies", "mean ms", "p90 ms", "jitter ms", "loss %",
          "score"},
         {"host", "address", "rms"}},
        {80,
         {"rank", "target", "status", "mean ms", "p90 ms", "jitter ms", "loss %", "score"},
         {"replies"}},
        {60, {"rank", "target", "status", "mean ms", "loss %", "score"}, {"p90", "jitter"}},
        {50, {"rank", "target", "mean ms", "score"}, {"status", "loss"}},
    };
    for (const width_case& c : cases) {
        probe::table_view view;
        view.columns = c.columns;
        std::string text = probe::format_table(result, view);
        std::vector<std::string> lines = lines_of(text);
        SCOPED_TRACE(std::to_string(c.columns) + " columns:\n" + text);
        EXPECT_LE(widest(lines), static_cast<size_t>(c.columns));
        size_t at = 0;
        for (const char* header : c.headers) {
            // Each search starts where the last header was found, so headers in the wrong order
            // fail as well as missing ones. After a miss the position stays, and the later headers
            // are still checked.
            size_t found = lines[0].find(header, at);
            EXPECT_NE(found, std::string::npos) << header;
            at = found == std::string::npos ? at : found;
        }
        for (const char* header : c.absent) {
            EXPECT_EQ(lines[0].find(header), std::string::npos) << header;
        }
        // A row for each target, then the note and the run line, whose words
        // are all there, in order.
        ASSERT_GT(lines.size(), 5u);
        EXPECT_EQ(lines[4].rfind("(DUP!) 127.0.0.2:7:", 0), 0u);
        std::string rest;
        for (size_t i = 4; i < lines.size(); ++i) {
            // Undoes the breaking: the indent of a continued line is dropped and one space put in
            // its place, so the result can be compared with the unbroken note and run line. A
            // blank line would make find_first_not_of return npos and substr throw.
            rest += (i == 4 ? "" : " ") + lines[i].substr(lines[i].find_first_not_of(' '));
        }
        std::vector<std::string> full_lines = lines_of(full);
        EXPECT_EQ(rest, full_lines[4] + " " + full_lines[5]);
    }
    // Wide enough for all of it: the very text a pipe gets.
    probe::table_view wide;
    wide.columns = 400;
    EXPECT_EQ(probe::format_table(result, wide), full);
}

TEST_F(Report, CompactTableSaysWhatTheFullOneDoes) {
    result.targets[2].report.host = "relay.test";
    probe::table_view view;
    view.columns = 100;
    std::vector<std::string> lines = lines_of(probe::format_table(result, view));
    ASSERT_GE(lines.size(), 5u);
    auto cells = [](const std::string& line) {
        // Cells of several words come apart, as the split is on white space: "mean ms" gives two
        // entries and "no reply" two. The expected rows are written that way.
        std::istringstream in(line);
        std::vector<std::string> out;
        for (std::string cell; in >> cell;) {
            out.push_back(cell);
        }
        return out;
    };
    using row = std::vector<std::string>;
    EXPECT_EQ(cells(lines[0]), (row{"rank", "target", "status", "mean", "ms", "p90", "ms", "jitter",
                                    "ms", "loss", "%", "score"}));
    // The score of 1e-7 is rounded to three decimals and reads 0.000, which differs from the "-"
    // of a target without a score.
    EXPECT_EQ(cells(lines[1]),
              (row{"1", "127.0.0.2:7", "answered", "0.300", "2.800", "0.125", "-7", "0.000"}));
    EXPECT_EQ(cells(lines[2]), (row{"2", "silent.test:9", "no", "reply", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(cells(lines[3]),
              (row{"3", "relay.test:65535", "unresolved", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(cells(lines[4]), (row{"4", "2130706434:7", "duplicate", "of", "127.0.0.2:7", "-", "-",
                                    "-", "-", "-"}));
}

// Asked for every figure or the strips, the table stays whole on any
// terminal; only the lines under it are broken.
TEST_F(Report, AllFiguresAndStripsAreNotCompacted) {
    for (bool strips : {false, true}) {
        probe::table_view whole;
        whole.all_figures = !strips;
        whole.distribution = strips;
        // Copied before the width is set, so the two views differ in their columns alone and any
        // difference in the table comes from the width.
        probe::table_view narrow = whole;
        narrow.columns = 80;
        std::vector<std::string> expected = lines_of(probe::format_table(result, whole));
        std::vector<std::string> got = lines_of(probe::format_table(result, narrow));
        ASSERT_GT(got.size(), 5u);
        // The header and the four rows have to be identical. The lines after them are left out,
        // since those may be broken at 80 columns.
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(got[i], expected[i]);
        }
    }
}

TEST_F(Report, AllFiguresAndStripsStayAligned) {
    std::map<uint32_t, std::vector<probe::optional_ms>> recent;
    probe::optional_ms one, three, none;
    one.present = three.present = true;
    one.ms = 1;
    three.ms = 3;
    // Only the first target has recent means, stored under its row key, with a gap between the two
    // values. The strip for them is the lowest block, a dot for the gap and the full block; the
    // other rows show "-".
    recent[probe::row_key(result.targets[0].report)] = {one, none, three};
    probe::table_view view;
    view.all_figures = true;
    view.distribution = true;
    // The view holds a pointer to the local map, so the map must outlive the call to format_table.
    view.recent_means = &recent;
    std::vector<std::string> lines = lines_of(probe::format_table(result, view));
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> headers = {"distribution 1.0-3.0 ms", "recent means"};
    for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
        if (!figure.heading.empty()) {
            headers.push_back(figure.heading);
        }
    }
    for (const std::string& header : headers) {
        EXPECT_NE(lines[0].find(header), std::string::npos) << header;
    }
    // Block characters are three bytes but one column wide: the cells after
    // them line up.
    size_t strip = lines[0].find("distribution");
    // The strip is 20 columns wide and spans 1.0 to 3.0 ms, so the two first replies fall in its
    // first and last column. The copy at 1.5 ms would be a quarter of the way along, where the
    // strip stays blank: copies are not drawn.
    std::string best_strip = "\u2588" + std::string(18, ' ') + "\u2588";
    EXPECT_EQ(probe::display_width(lines[1].substr(0, lines[1].find("\u2588"))), strip);
    // The heading takes 23 columns and the strip 20, so 3 spaces of padding and the 2 between
    // columns come before the recent means.
    size_t strip_width = std::strlen("distribution 1.0-3.0 ms"); // wider than the strip
    EXPECT_NE(lines[1].find(best_strip + std::string(strip_width - 20 + 2, ' ') +
                            "\u2581\u00b7\u2588 1.0-3.0"),
              std::string::npos)
        << lines[1];
    // These rows are plain ASCII, so a byte offset is a column. The dash is left-aligned, 22
    // spaces fill the column and 2 separate it from the next; the last column has no padding after
    // its dash.
    for (size_t i = 2; i <= 4; ++i) {
        EXPECT_EQ(lines[i].substr(strip), "-" + std::string(strip_width - 1 + 2, ' ') + "-")
            << lines[i];
    }
    // The derived figures follow the score, whose column ends with its
    // header, in the table's order; the run line gives the run's in the same
    // order, one unit for the order statistics that follow each other.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"min_ms", {"1.000", "min 1.000"}},      {"median_ms", {"2.000", "median 2.000"}},
        {"p90_ms", {"2.800", "p90 2.800"}},      {"p99_ms", {"2.980", "p99 2.980"}},
        {"max_ms", {"3.000", "max 3.000 ms"}},   {"jitter_ms", {"0.125", "jitter 0.125 ms"}},
        {"ipdv_ms", {"2.000", "ipdv 2.000 ms"}}, {"unique_replies", {"2", "2 unique"}},
        {"duplicates", {"1", "1 dup"}},          {"reordered", {"0", "0 reordered"}}};
    std::vector<std::string> order = probe_test::table_order("all_figures_table");
    // Starts just behind the score column, 5 being the length of "score". Reading stops after as
    // many cells as the list has figures, before the strips, which would otherwise be taken for
    // figures.
    std::istringstream cells(lines[1].substr(lines[0].find("score") + 5));
    std::vector<std::string> derived;
    for (std::string cell; derived.size() < order.size() && cells >> cell;) {
        derived.push_back(cell);
    }
    // The derived figures are the last part of the run line, so the last semicolon marks where
    // they begin.
    size_t figures = lines[6].rfind("; ");
    ASSERT_NE(figures, std::string::npos) << lines[6];
    std::vector<std::string> run;
    std::string rest = lines[6].substr(figures + 2);
    for (size_t at = 0; at != std::string::npos;) {
        size_t comma = rest.find(", ", at);
        // With no comma left the count is npos, which makes substr take the rest of the line; at
        // then becomes npos too and ends the loop.
        run.push_back(rest.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 2;
    }
    ASSERT_EQ(derived.size(), order.size()) << lines[1];
    ASSERT_EQ(run.size(), order.size()) << lines[6];
    size_t checked = 0;
    // Figures in the list without an expected text here are skipped, so a new figure doesn't break
    // this test. The counter makes sure that none of the expected ones is skipped as well.
    for (size_t i = 0; i < order.size(); ++i) {
        auto found = expected.find(order[i]);
        if (found != expected.end()) {
            EXPECT_EQ(derived[i], found->second.first) << order[i];
            EXPECT_EQ(run[i], found->second.second) << order[i];
            ++checked;
        }
    }
    EXPECT_EQ(checked, expected.size()) << "a figure checked is not in the table";
}

TEST_F(Report, RunsWithoutAnswersHaveNoFigures) {
    // Takes away the only target that answered but leaves the run's mean, score and other figures
    // filled in. The outputs must leave them out because no target answered, not because the
    // values are zero.
    result.targets.erase(result.targets.begin());
    nlohmann::json run = nlohmann::json::parse(probe::format_json(result));
    EXPECT_EQ(run["answered"], 0);
    for (const char* figure : {"mean_ms", "rms_ms", "stddev_ms", "loss_percent", "score"}) {
        EXPECT_TRUE(run[figure].is_null()) << figure;
    }
    std::vector<std::string> lines = lines_of(probe::format_table(result));
    EXPECT_EQ(lines.back(), "run: PROBE_OK (completed), 3 targets in 2 runs, 0 answered, 15 "
                            "replies expected per target probed; no target answered, so the run "
                            "has no figures");

    // Nothing usable, nothing sent: no replies expected either.
    result.targets.erase(result.targets.begin());
    // The unresolved target and the duplicate remain, and neither was sent anything. The run line
    // then ends after the count of answers, since the status already says why there are no
    // figures.
    result.status = PROBE_ERR_NO_TARGETS;
    result.runs = 0;
    result.expected_replies = 0;
    run = nlohmann::json::parse(probe::format_json(result));
    EXPECT_TRUE(run["expected_replies"].is_null());
    EXPECT_EQ(run["runs"], 0);
    EXPECT_EQ(lines_of(probe::format_table(result)).back(),
              "run: PROBE_ERR_NO_TARGETS (no usable target, nothing sent), 2 targets in 0 runs, "
              "0 answered");
}

TEST_F(Report, TargetsOfAFailedRunAreNotCalledAnswered) {
    result.status = PROBE_ERR_SOCKET;
    // The target keeps its PROBE_OK status and its figures from SetUp. The outcome has to win over
    // both: it isn't counted as answered, its figures are null, and the table names the status
    // with "not measured" beside it.
    result.targets[0].outcome = probe::target_outcome::not_measured;
    nlohmann::json run = nlohmann::json::parse(probe::format_json(result));
    EXPECT_EQ(run["answered"], 0);
    EXPECT_EQ(run["status_name"], "PROBE_ERR_SOCKET");
    EXPECT_EQ(run["targets"][0]["status_text"], "not measured");
    EXPECT_TRUE(run["targets"][0]["mean_ms"].is_null());
    EXPECT_NE(probe::format_table(result).find("PROBE_OK (not measured)"), std::string::npos);
}

TEST(TargetStatusText, NamesTheReason) {
    probe::measured_target t;
    t.outcome = probe::target_outcome::unresolved;
    t.ipv6_only = true;
    EXPECT_EQ(probe::target_status_text(t, ""), "unresolved (IPv6 only)");
    // The IPv6 flag is still set here, and the text must not mention it: it belongs to unresolved
    // targets.
    t.outcome = probe::target_outcome::send_failed;
    EXPECT_EQ(probe::target_status_text(t, ""), "send failed");
}

TEST(StatusNames, EveryCodeHasItsName) {
    struct {
        int32_t code;
        const char* name;
    } cases[] = {{0, "PROBE_OK"},
                 {1, "PROBE_ERR_WINSOCK"},
                 {2, "PROBE_ERR_SOCKET"},
                 {3, "PROBE_ERR_BIND"},
                 {4, "PROBE_ERR_NO_TARGETS"},
                 {5, "PROBE_ERR_SELECT"},
                 {6, "PROBE_ERR_SEND"},
                 {7, "unknown"},
                 {8, "PROBE_ERR_NO_REPLY"},
                 {101, "PROBE_ERR_UNRESOLVED"},
                 {102, "PROBE_ERR_DUPLICATE"},
                 {9, "PROBE_ERR_CANCELLED"},
                 {10, "PROBE_ERR_ARGUMENT"},
                 {-1, "unknown"}};
    // Codes without a name, 7 in the gap as well as -1, must give "unknown" and not a null
    // pointer. EXPECT_STREQ compares the characters, not the pointers.
    for (const auto& c : cases) {
        EXPECT_STREQ(probe::status_name(c.code), c.name) << c.code;
    }
}

TEST(AddressText, DottedInNetworkOrder) {
    EXPECT_EQ(probe::address_text(address(127, 0, 0, 2)), "127.0.0.2");
    EXPECT_EQ(probe::address_text(address(10, 200, 3, 255)), "10.200.3.255");
    // An address of zeros is still an address and has a text; address_none stands for having none
    // and gives an empty one.
    EXPECT_EQ(probe::address_text(address(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(probe::address_text(probe::address_none), "");
}

TEST(Ipv6Text, WrittenInTheRecommendedForm) {
    struct {
        const char* given;
        const char* written;
    } cases[] = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"fe80:0:0:0:0:0:0:1%eth0", "fe80::1"},
        {"::ffff:c000:201", "::ffff:192.0.2.1"},
        {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"0:0:0:0:0:0:0:0", "::"},
    };
    // Each text is parsed to its 16 bytes and written again, so case, leading zeros and the zone
    // are lost on the way. The dotted ending is kept for ::ffff: addresses only: under 64:ff9b::
    // the bytes 192, 0, 2, 1 become c000:201.
    for (const auto& c : cases) {
        probe::ipv6_bytes bytes;
        ASSERT_TRUE(probe::parse_ipv6_text(c.given, &bytes)) << c.given;
        EXPECT_EQ(probe::ipv6_text(bytes), c.written) << c.given;
    }
}

// The address bytes and the text are given separately, so a case can have a text in a form that
// differs from the bytes. A family that is neither IPv4 nor IPv6 leaves the bytes zero.
sorvane_target_report report_with(uint16_t family, const char* address, const char* text,
                                  uint32_t scope_id, uint32_t flags = 0) {
    sorvane_target_report report = {};
    report.family = family;
    report.scope_id = scope_id;
    report.flags = flags;
    if (family == SORVANE_FAMILY_IPV6) {
        probe::ipv6_bytes bytes;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(probe::parse_ipv6_text(address, &bytes)) << address;
        std::memcpy(report.address, bytes.data(), 16);
    } else if (family == SORVANE_FAMILY_IPV4) {
        uint32_t value = probe::parse_ipv4_text(address);
        std::memcpy(report.address, &value, 4);
    }
    std::snprintf(report.address_text, sizeof report.address_text, "%s", text);
    return report;
}

// Whatever form the library's text takes, the outputs show the address in
// one form, with the zone of a link-local address.
TEST(ReportAddress, OneFormForEveryOutput) {
    // The address is written from the bytes, so 2001:DB8:0::1 comes out as 2001:db8::1. The zone
    // is the name in the text where there is one, eth0 even though the scope id is 2; without a
    // name the number is used, giving %3. The limited broadcast flag and a missing family both
    // give an empty text.
    struct {
        sorvane_target_report report;
        const char* shown;
    } cases[] = {
        {report_with(SORVANE_FAMILY_IPV4, "127.0.0.2", "127.0.0.2", 0), "127.0.0.2"},
        {report_with(SORVANE_FAMILY_IPV6, "2001:db8::1", "2001:DB8:0::1", 0), "2001:db8::1"},
        {report_with(SORVANE_FAMILY_IPV6, "fe80::1", "fe80::1%eth0", 2), "fe80::1%eth0"},
        {report_with(SORVANE_FAMILY_IPV6, "fe80::1", "fe80::1", 3), "fe80::1%3"},
        {report_with(SORVANE_FAMILY_IPV6, "::ffff:127.0.0.2", "::ffff:127.0.0.2", 0),
         "::ffff:127.0.0.2"},
        {report_with(SORVANE_FAMILY_IPV4, "255.255.255.255", "255.255.255.255", 0,
                     SORVANE_REPORT_LIMITED_BROADCAST),
         ""},
        {report_with(SORVANE_FAMILY_NONE, "", "", 0), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::report_address_text(c.report), c.shown) << c.report.address_text;
    }
}

// IPv6 targets in every output: the address in its usual form, host and
// port joined with brackets wherever they are joined, the columns as wide
// as the longest address.
class Ipv6Report : public testing::Test {
  protected:
    void SetUp() override {
        result.rounds = 1;
        result.runs = 1;
        result.status = PROBE_OK;
        result.expected_replies = 5;
        probe::measured_target v6 = target(1, "2001:DB8::1", 7007, probe::address_none, PROBE_OK,
                                           probe::target_outcome::answered, 1);
        // The address number passed to target holds IPv4 only, so it is address_none here and
        // leaves the text empty; the text has to be set by hand. The host keeps its capitals,
        // which shows whether an output used the host or the address.
        v6.report.address_text = "2001:db8::1";
        v6.report.replies = 5;
        v6.report.mean_ms = 1.5;
        v6.report.score = 1.5;
        // Two probes answered in 1.5 ms each, the second of them twice, so the target gets the
        // duplicate note.
        v6.outcomes = {{0, 0, 1500, 0, 0}, {1, 100, 1500, 1, 0}, {1, 100, 1500, 2, 1}};
        v6.figures = probe_test::figures_of(v6.outcomes);
        // The same address in another spelling, which makes it a duplicate of the target with id
        // 1.
        probe::measured_target repeat =
            target(2, "2001:db8:0::1", 7007, probe::address_none, PROBE_ERR_DUPLICATE,
                   probe::target_outcome::duplicate, 0);
        repeat.report.address_text = "2001:db8::1";
        repeat.duplicate_of = 1;
        probe::measured_target v4 = target(3, "127.0.0.2", 7, address(127, 0, 0, 2), PROBE_OK,
                                           probe::target_outcome::no_reply, 1);
        v4.report.status = PROBE_ERR_NO_REPLY;
        result.targets = {v6, repeat, v4};
        for (size_t i = 0; i < result.targets.size(); ++i) {
            result.targets[i].report.rank = static_cast<int>(i + 1);
        }
    }
    probe::measurement result;
};

TEST_F(Ipv6Report, TableJsonAndCsvShowTheAddressAndBracketedEndpoints) {
    std::vector<std::string> lines = lines_of(probe::format_table(result));
    ASSERT_GE(lines.size(), 5u);
    size_t address = lines[0].find("address");
    EXPECT_EQ(lines[1].find("2001:db8::1"), address);
    // Host and address are the same text in this row, so the search goes on past the first match
    // to reach the address column.
    EXPECT_EQ(lines[3].find("127.0.0.2", lines[3].find("127.0.0.2") + 1), address);
    EXPECT_EQ(lines[1].size(), lines[0].size()) << "the columns grew with the address";
    // The duplicate is described by the first target's host as it was given, capitals included,
    // not by the address in its usual form.
    EXPECT_NE(lines[2].find("(duplicate of [2001:DB8::1]:7007)"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[4].rfind("(DUP!) [2001:DB8::1]:7007: 1 duplicate reply", 0), 0u) << lines[4];

    probe::table_view narrow;
    narrow.columns = 60;
    std::string compact = probe::format_table(result, narrow);
    // The two spaces on either side show that the endpoint fills a cell of its own and isn't the
    // one inside a "duplicate of" text.
    EXPECT_NE(compact.find("  [2001:DB8::1]:7007  "), std::string::npos) << compact;

    nlohmann::json run = nlohmann::json::parse(probe::format_json(result));
    EXPECT_EQ(run["targets"][0]["address"], "2001:db8::1");
    EXPECT_EQ(run["targets"][0]["host"], "2001:DB8::1");
    EXPECT_EQ(run["targets"][1]["status_text"], "duplicate of [2001:DB8::1]:7007");

    std::vector<std::string> csv = lines_of(probe::format_csv(result));
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(split(csv[1], ',')[4], "2001:db8::1");
    EXPECT_EQ(split(csv[3], ',')[4], "127.0.0.2");
}

TEST_F(Ipv6Report, PlotAndSamplesNameTheEndpointAndAddress) {
    std::string svg = probe::render_svg(result);
    EXPECT_NE(svg.find("data-target=\"[2001:DB8::1]:7007\""), std::string::npos);
    EXPECT_NE(svg.find("duplicate of [2001:DB8::1]:7007"), std::string::npos);
    std::vector<std::string> samples = lines_of(probe::format_samples(result, 1));
    // One line for each of the first target's three outcomes, the copy included. The other two
    // targets have no outcomes and add none.
    ASSERT_EQ(samples.size(), 3u);
    nlohmann::json first = nlohmann::json::parse(samples[0]);
    EXPECT_EQ(first["host"], "2001:DB8::1");
    EXPECT_EQ(first["address"], "2001:db8::1");
}

// Without brackets the port could not be told from the address: "::1:7" is itself an IPv6 address.
// A zone goes inside the brackets, and names and IPv4 addresses stay without them.
TEST(EndpointText, BracketsAnIpv6Address) {
    EXPECT_EQ(probe::endpoint_text("127.0.0.2", 7), "127.0.0.2:7");
    EXPECT_EQ(probe::endpoint_text("relay.test", 7007), "relay.test:7007");
    EXPECT_EQ(probe::endpoint_text("::1", 7), "[::1]:7");
    EXPECT_EQ(probe::endpoint_text("fe80::1%eth0", 9), "[fe80::1%eth0]:9");
}

} // namespace
