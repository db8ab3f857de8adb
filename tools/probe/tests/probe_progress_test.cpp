#include "probe_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

size_t count(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

TEST(RenderProgress, FillsWithElapsedTimeWithinTheWidth) {
    struct {
        double elapsed, expected;
        bool done;
        size_t filled; // of a 40-column line: 28 bar cells in brackets, then " 0.0/1.6 s"
    } cases[] = {
        {0.0, 1.6, false, 0},  {0.8, 1.6, false, 14},
        {1.6, 1.6, false, 27}, // never full while the call still blocks
        {9.0, 1.6, false, 27}, {-1.0, 1.6, false, 0},
        {0.5, 1.6, true, 28},  {0.0, 0.0, false, 0}, // nothing expected: no division by zero
    };
    for (const auto& c : cases) {
        std::string line = probe::render_progress(c.elapsed, c.expected, 40, c.done);
        EXPECT_EQ(line.size(), 40u) << line;
        EXPECT_EQ(line.front(), '[') << line;
        EXPECT_EQ(count(line, '#'), c.filled) << line;
        EXPECT_EQ(count(line, '#') + count(line, '.'), 28u + 2u) << line; // two dots in figures
    }
    EXPECT_EQ(probe::render_progress(0.8, 1.6, 40, false).substr(30), " 0.8/1.6 s");
}

TEST(RenderProgress, NarrowTerminalGetsTheFiguresOnly) {
    EXPECT_EQ(probe::render_progress(0.8, 1.6, 8, false), " 0.8/1.6 s");
}

TEST(ProgressBar, FinishDrawsAFullBarAndEndsTheLineOnce) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        probe::progress_bar bar(5.0, 41, out);
        bar.finish();
        bar.finish();
    } // the destructor finishes nothing more
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(count(text, '\n'), 1u);
    EXPECT_EQ(text.back(), '\n');
    std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("[" + std::string(28, '#') + "] ", 0), 0u) << last;
    EXPECT_NE(last.find("/5.0 s\n"), std::string::npos) << last;
}

} // namespace
