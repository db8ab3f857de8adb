#include "cli/progress.h"

#include <algorithm>
#include <cmath>

namespace probe {

std::string render_progress(double elapsed_s, double total_s, int width, bool done) {
    elapsed_s = std::max(elapsed_s, 0.0);
    total_s = done ? elapsed_s : std::max(total_s, elapsed_s);
    double fraction = done ? 1.0 : total_s > 0 ? elapsed_s / total_s : 0.0;
    int percent = done ? 100 : std::min(static_cast<int>(std::floor(fraction * 100)), 99);
    char figures[64];
    std::snprintf(figures, sizeof figures, " %3d %% %.1f/%.1f s", percent, elapsed_s, total_s);
    std::string tail = figures;
    int bar = width - static_cast<int>(tail.size()) - 2; // the brackets
    if (bar < 1) {
        return tail;
    }
    int filled = done ? bar : std::min(static_cast<int>(std::floor(fraction * bar)), bar - 1);
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(bar - filled), '.') + "]" + tail;
}

double estimated_total(const std::vector<double>& run_seconds, int run, double run_started_s,
                       double elapsed_s) {
    double left = 0;
    for (size_t i = static_cast<size_t>(std::max(run, 0)); i < run_seconds.size(); ++i) {
        left += i == static_cast<size_t>(run)
                    ? std::max(run_seconds[i] - (elapsed_s - run_started_s), 0.0)
                    : run_seconds[i];
    }
    return elapsed_s + left;
}

progress_bar::progress_bar(std::vector<double> run_seconds, int width, std::FILE* out)
    : run_seconds_(std::move(run_seconds)), width_(std::min(std::max(width - 1, 10), 72)),
      out_(out), start_(std::chrono::steady_clock::now()) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draw(false);
    }
    thread_ = std::thread([this] { run(); });
}

progress_bar::progress_bar(double expected_s, int width, std::FILE* out)
    : progress_bar(std::vector<double>{expected_s}, width, out) {}

progress_bar::~progress_bar() {
    finish();
}

double progress_bar::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_bar::start_run(int run) {
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = std::max(run - 1, 0);
    run_started_s_ = elapsed();
}

void progress_bar::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    draw(true);
    std::fputc('\n', out_);
    std::fflush(out_);
}

// Called with the mutex held.
void progress_bar::draw(bool done) {
    double now = elapsed();
    double total = done ? now : estimated_total(run_seconds_, run_, run_started_s_, now);
    std::string line = render_progress(now, total, width_, done);
    std::fprintf(out_, "\r%s", line.c_str());
    std::fflush(out_);
}

void progress_bar::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (!stopping_) {
            draw(false);
        }
    }
}

} // namespace probe
