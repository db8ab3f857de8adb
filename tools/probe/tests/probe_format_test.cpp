#include "probe_format.h"
#include "probe_os.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, separator)) {
        cells.push_back(cell);
    }
    if (!line.empty() && line.back() == separator) {
        cells.push_back("");
    }
    return cells;
}

// Figures that print differently at every precision short of the full one.
class Report : public testing::Test {
  protected:
    void SetUp() override {
        report.rounds = 3;
        report.status = PROBE_OK;
        report.expected_replies = 15;
        report.mean_ms = 0.1 + 0.2;
        report.rms_ms = 1.0 / 3.0;
        report.stddev_ms = 2.0 / 3.0;
        report.loss_percent = 7;
        report.score = 1234.5678901234567;

        probe::target_report best;
        best.rank = 1;
        best.id = 2;
        best.host = "127.0.0.2";
        best.port = 7;
        best.address = address(127, 0, 0, 2);
        best.status = PROBE_OK;
        best.replies = 14;
        best.mean_ms = 0.1 + 0.2;
        best.rms_ms = 1.0 / 3.0;
        best.stddev_ms = 2.0 / 3.0;
        best.loss_percent = -7; // duplicated echoes
        best.score = 1e-7;
        probe::target_report unresolved;
        unresolved.rank = 2;
        unresolved.id = 1;
        unresolved.host = "255.255.255.255";
        unresolved.port = 65535;
        unresolved.address = probe::address_none;
        unresolved.status = PROBE_ERR_NO_REPLY;
        report.targets = {best, unresolved};
    }

    probe::run_report report;
};

TEST_F(Report, JsonReadsBackWithEveryFigureExact) {
    using json = nlohmann::json;
    json run = json::parse(probe::format_json(report));
    std::vector<std::string> keys;
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(probe::format_json(report));
    for (const auto& item : ordered.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "rounds", "status", "status_name", "status_text",
                                        "expected_replies", "answered", "mean_ms", "rms_ms",
                                        "stddev_ms", "loss_percent", "score", "targets"}));
    EXPECT_EQ(run["version"], SORVANE_PROBE_VERSION);
    EXPECT_EQ(run["rounds"], 3);
    EXPECT_EQ(run["status"], 0);
    EXPECT_EQ(run["status_text"], "completed");
    EXPECT_EQ(run["expected_replies"], 15);
    EXPECT_EQ(run["answered"], 1);
    EXPECT_EQ(run["mean_ms"].get<double>(), report.mean_ms);
    EXPECT_EQ(run["rms_ms"].get<double>(), report.rms_ms);
    EXPECT_EQ(run["score"].get<double>(), report.score);

    ASSERT_EQ(run["targets"].size(), 2u);
    const json& best = run["targets"][0];
    EXPECT_EQ(best["rank"], 1);
    EXPECT_EQ(best["id"], 2);
    EXPECT_EQ(best["host"], "127.0.0.2");
    EXPECT_EQ(best["address"], "127.0.0.2");
    EXPECT_EQ(best["status_name"], "PROBE_OK");
    EXPECT_EQ(best["status_text"], "answered");
    EXPECT_EQ(best["replies"], 14);
    EXPECT_EQ(best["stddev_ms"].get<double>(), 2.0 / 3.0);
    EXPECT_EQ(best["loss_percent"].get<double>(), -7.0);
    EXPECT_EQ(best["score"].get<double>(), 1e-7);
    const json& worst = run["targets"][1];
    EXPECT_TRUE(worst["address"].is_null());
    EXPECT_EQ(worst["port"], 65535);
    EXPECT_EQ(worst["status"], 8);
    EXPECT_EQ(worst["status_name"], "PROBE_ERR_NO_REPLY");
}

TEST_F(Report, CsvHasOneHeaderAndOneRowATarget) {
    std::vector<std::string> lines = lines_of(probe::format_csv(report));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "rank,id,host,port,address,status,status_name,replies,expected_replies,"
                        "mean_ms,rms_ms,stddev_ms,loss_percent,score");
    std::vector<std::string> best = split(lines[1], ',');
    ASSERT_EQ(best.size(), 14u) << lines[1];
    EXPECT_EQ(best[0], "1");
    EXPECT_EQ(best[1], "2");
    EXPECT_EQ(best[4], "127.0.0.2");
    EXPECT_EQ(best[8], "15");
    EXPECT_EQ(std::strtod(best[9].c_str(), nullptr), 0.1 + 0.2);
    EXPECT_EQ(std::strtod(best[10].c_str(), nullptr), 1.0 / 3.0);
    EXPECT_EQ(std::strtod(best[12].c_str(), nullptr), -7.0);
    EXPECT_EQ(std::strtod(best[13].c_str(), nullptr), 1e-7);
    std::vector<std::string> worst = split(lines[2], ',');
    ASSERT_EQ(worst.size(), 14u) << lines[2];
    EXPECT_EQ(worst[2], "255.255.255.255");
    EXPECT_EQ(worst[4], ""); // unresolved
    EXPECT_EQ(worst[5], "8");
}

TEST_F(Report, TableAlignsColumnsAndEndsWithTheRun) {
    std::vector<std::string> lines = lines_of(probe::format_table(report));
    ASSERT_EQ(lines.size(), 4u);
    for (const char* header : {"rank", "host", "port", "address", "status", "replies/expected",
                               "mean (ms)", "rms (ms)", "stddev (ms)", "loss (%)", "score"}) {
        EXPECT_NE(lines[0].find(header), std::string::npos) << header;
    }
    // Numbers are right-aligned under their header: every line of the
    // table ends in the same column.
    EXPECT_EQ(lines[1].size(), lines[0].size());
    EXPECT_EQ(lines[2].size(), lines[0].size());
    size_t host = lines[0].find("host");
    EXPECT_EQ(lines[1].find("127.0.0.2"), host);
    EXPECT_EQ(lines[2].find("255.255.255.255"), host);
    EXPECT_NE(lines[1].find("PROBE_OK (answered)"), std::string::npos);
    EXPECT_NE(lines[1].find("14/15"), std::string::npos);
    EXPECT_NE(lines[1].find("0.300"), std::string::npos);
    EXPECT_NE(lines[2].find("PROBE_ERR_NO_REPLY (no reply)"), std::string::npos);
    EXPECT_NE(lines[2].find("  -  "), std::string::npos); // no address
    EXPECT_EQ(lines[3], "run: PROBE_OK (completed), 2 targets, 1 answered, 15 replies expected "
                        "per target; mean 0.300 ms, rms 0.333 ms, stddev 0.667 ms, loss 7 %, "
                        "score 1234.568");
}

TEST_F(Report, TargetsOfAFailedRunAreNotCalledAnswered) {
    report.status = PROBE_ERR_SOCKET;
    report.targets[1].status = PROBE_ERR_UNRESOLVED;
    nlohmann::json run = nlohmann::json::parse(probe::format_json(report));
    EXPECT_EQ(run["answered"], 0);
    EXPECT_EQ(run["status_name"], "PROBE_ERR_SOCKET");
    EXPECT_EQ(run["targets"][0]["status_text"], "not measured");
    EXPECT_EQ(run["targets"][1]["status_text"], "unresolved");
    EXPECT_NE(probe::format_table(report).find("PROBE_OK (not measured)"), std::string::npos);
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
                 {-1, "unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(probe::status_name(c.code), c.name) << c.code;
    }
}

TEST(AddressText, DottedInNetworkOrder) {
    EXPECT_EQ(probe::address_text(address(127, 0, 0, 2)), "127.0.0.2");
    EXPECT_EQ(probe::address_text(address(10, 200, 3, 255)), "10.200.3.255");
    EXPECT_EQ(probe::address_text(address(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(probe::address_text(probe::address_none), "");
}

} // namespace
