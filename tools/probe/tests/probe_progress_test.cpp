#include "cli/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

size_t count(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

TEST(RenderProgress, FillsWithElapsedTimeWithinTheWidth) {
    struct {
        double elapsed, total;
        bool done;
        size_t filled; // of a 40-column line: 22 bar cells in brackets, then the figures
        const char* tail;
    } cases[] = {
        {0.0, 1.6, false, 0, "   0 % 0.0/1.6 s"},
        {0.8, 1.6, false, 11, "  50 % 0.8/1.6 s"},
        {1.6, 1.6, false, 21, "  99 % 1.6/1.6 s"}, // never full while a run still blocks
        {9.0, 1.6, false, 21, "  99 % 9.0/9.0 s"}, // never more elapsed than the total
        {-1.0, 1.6, false, 0, "   0 % 0.0/1.6 s"},
        {0.5, 1.6, true, 22, " 100 % 0.5/0.5 s"}, // done: the total is what it took
        {2.5, 1.6, true, 22, " 100 % 2.5/2.5 s"},
        {0.0, 0.0, false, 0, "   0 % 0.0/0.0 s"}, // nothing expected: no division by zero
    };
    for (const auto& c : cases) {
        std::string line = probe::render_progress(c.elapsed, c.total, 40, c.done);
        EXPECT_EQ(line.size(), 40u) << line;
        EXPECT_EQ(line.front(), '[') << line;
        EXPECT_EQ(count(line, '#'), c.filled) << line;
        EXPECT_EQ(line.substr(24), c.tail) << line;
    }
}

TEST(RenderProgress, NarrowTerminalGetsTheFiguresOnly) {
    EXPECT_EQ(probe::render_progress(0.8, 1.6, 8, false), "  50 % 0.8/1.6 s");
}

TEST(EstimatedTotal, SpentTimeThenWhatIsLeftOfEachRun) {
    const std::vector<double> runs = {1.6, 1.6};
    struct {
        int run;
        double run_started, elapsed, total;
    } cases[] = {
        {0, 0.0, 0.0, 3.2}, {0, 0.0, 0.5, 3.2},
        {0, 0.0, 2.0, 3.6}, // the first run overran: the second still lies ahead
        {1, 2.0, 2.5, 3.6}, {1, 2.0, 5.0, 5.0}, // the last run overran: the total is now
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(probe::estimated_total(runs, c.run, c.run_started, c.elapsed), c.total)
            << c.run << " " << c.elapsed;
    }
}

std::string drawn(std::FILE* out) {
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(out);
    return text;
}

// Runs that take longer than expected: every line drawn shows no more time
// elapsed than the total, and the last is a full bar at 100 % on a line of
// its own.
TEST(ProgressBar, AcrossRunsNeverPastTheTotalAndEndsFullOnce) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        probe::progress_bar bar(std::vector<double>{0.1, 0.1}, 41, out);
        bar.start_run(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bar.start_run(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bar.finish();
        bar.finish();
    } // the destructor finishes nothing more
    std::string text = drawn(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(count(text, '\n'), 1u);
    EXPECT_EQ(text.back(), '\n');
    size_t lines = 0;
    for (size_t start = 1; start < text.size(); ++lines) {
        size_t end = std::min(text.find('\r', start), text.size());
        std::string line = text.substr(start, end - start);
        double elapsed = 0, total = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find('%') + 1, " %lf/%lf", &elapsed, &total), 2)
            << line;
        EXPECT_LE(elapsed, total) << line;
        start = end + 1;
    }
    EXPECT_GE(lines, 3u);
    std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("[" + std::string(22, '#') + "] 100 % ", 0), 0u) << last;
}

} // namespace
