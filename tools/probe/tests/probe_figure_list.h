// The derived figures as tests/data/probe_figures.json lists them, for the
// tests that check field lists: the file is written from the table of
// figures (SORVANE_UPDATE_GOLDEN=1 probe_unit_tests) and FigureList checks
// that it still matches it.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace probe_test {

struct listed_figure {
    std::string key;  // JSON key and CSV column
    std::string unit; // "count", "ms" or "percent"
    bool optional;    // absent unless measured (a present bit)
    bool order_statistic;
    std::string table;                           // "none", "all_figures" or "by_default"
    std::string heading, compact_heading, gauge; // empty: none
};

inline std::string figure_list_path() {
    return std::string(SORVANE_TEST_DATA) + "/probe_figures.json";
}

inline nlohmann::json figure_list() {
    std::ifstream in(figure_list_path(), std::ios::binary);
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

inline std::vector<listed_figure> listed_figures() {
    nlohmann::json list = figure_list();
    auto text = [](const nlohmann::json& value) {
        return value.is_null() ? std::string() : value.get<std::string>();
    };
    std::vector<listed_figure> figures;
    for (const nlohmann::json& row : list.value("figures", nlohmann::json::array())) {
        figures.push_back({row.at("key").get<std::string>(), row.at("unit").get<std::string>(),
                           row.at("optional").get<bool>(), row.at("order_statistic").get<bool>(),
                           row.at("table").get<std::string>(), text(row.at("heading")),
                           text(row.at("compact_heading")), text(row.at("gauge"))});
    }
    return figures;
}

// The keys of the figures the table shows, in its order: with --all-figures
// ("all_figures_table") or by default ("default_table").
inline std::vector<std::string> table_order(const char* table) {
    return figure_list().value(table, std::vector<std::string>());
}

} // namespace probe_test
