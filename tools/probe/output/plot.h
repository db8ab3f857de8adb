// sorvane-probe --plot FILE.svg: the ranking as a picture. One row per target
// in rank order; its round trips as points on one millisecond axis shared by
// every row (first replies filled, copies hollow), the median and p90 marked;
// loss and duplicates written beside it; targets without replies named with
// their outcome instead. A self-contained SVG: no scripts, no external
// references, generic fonts.
//
// The elements carry classes for tools that read the picture: each row is a
// <g class="row"> with data-rank, data-target and data-outcome; inside it
// circles of class "reply" and "copy", lines "median" and "p90", and texts
// "label", "figures" and "outcome".
#pragma once

#include "measurement/measure.h"

#include <string>

namespace probe {

constexpr int plot_width = 960;
constexpr int plot_row_height = 28;
constexpr int plot_top = 64;    // above the first row: title and legend
constexpr int plot_bottom = 44; // below the last row: the axis
// The millisecond axis runs from x = plot_axis_left (0 ms) to plot_axis_right;
// labels are left of it, the figures right.
constexpr double plot_axis_left = 230;
constexpr double plot_axis_right = 640;
// The height of a picture of `rows` targets.
int plot_height(size_t rows);

// A round step for an axis from 0 to at least `high`: 1, 2 or 5 times a
// power of ten, about five steps.
double axis_step(double high);

std::string render_svg(const measurement& result);

} // namespace probe
