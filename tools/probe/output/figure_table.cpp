/*
 * Reads the rows of figure_table for the outputs: whether a figure is present and its value, which
 * rows the table shows, and how headings, units and gauge values are written.
 */
#include "output/figure_table.h"

namespace probe {

figure_value figure_of(const figure_row& row, const derived_figures& figures, bool probed) {
    figure_value figure;
    const sorvane_figures& record = figures.record;
    // A present_bit of 0 needs no bit in the record. The row's function is called only for a
    // present figure; an absent one holds 0.0, so callers must check present first.
    figure.present = probed && (row.present_bit == 0 || (record.present & row.present_bit) != 0);
    figure.value = figure.present ? row.value(record) : 0.0;
    return figure;
}

std::vector<const figure_row*> table_figures(bool all) {
    std::vector<const figure_row*> rows;
    // Times first, then the rest, each pass in figure_table's order. The pointers stay valid
    // because that table is static.
    for (bool times : {true, false}) {
        for (const figure_row& row : figure_table) {
            bool shown = row.place == table_place::by_default ||
                         (all && row.place == table_place::all_figures);
            if (shown && (row.unit == figure_unit::ms) == times) {
                rows.push_back(&row);
            }
        }
    }
    return rows;
}

const char* unit_suffix(const figure_row& row) {
    switch (row.unit) {
    case figure_unit::ms:
        return " ms";
    case figure_unit::percent:
        return " %";
    case figure_unit::count:
        break;
    }
    return "";
}

std::string table_heading(const figure_row& row) {
    std::string unit = unit_suffix(row);
    // substr(1) drops the blank that starts the suffix: " ms" becomes "(ms)".
    return unit.empty() ? row.heading : row.heading + (" (" + unit.substr(1) + ")");
}

std::string compact_heading(const figure_row& row) {
    return row.heading + std::string(unit_suffix(row));
}

double gauge_value(const figure_row& row, double value) {
    switch (row.unit) {
    case figure_unit::ms:
        return value / 1000;
    case figure_unit::percent:
        return value / 100;
    case figure_unit::count:
        break;
    }
    return value;
}

} // namespace probe
