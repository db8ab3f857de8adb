#include "probe_progress.h"

#include <algorithm>
#include <cmath>

namespace probe {

std::string render_progress(double elapsed_s, double expected_s, int width, bool done) {
    char figures[48];
    std::snprintf(figures, sizeof figures, " %.1f/%.1f s", std::max(elapsed_s, 0.0),
                  std::max(expected_s, 0.0));
    std::string tail = figures;
    int bar = width - static_cast<int>(tail.size()) - 2; // the brackets
    if (bar < 1) {
        return tail;
    }
    int filled = bar;
    if (!done) {
        double fraction = expected_s > 0 ? elapsed_s / expected_s : 0.0;
        fraction = std::min(std::max(fraction, 0.0), 1.0);
        filled = std::min(static_cast<int>(std::floor(fraction * bar)), bar - 1);
    }
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(bar - filled), '.') + "]" + tail;
}

progress_bar::progress_bar(double expected_s, int width, std::FILE* out)
    : expected_s_(expected_s), width_(std::min(std::max(width - 1, 10), 72)), out_(out),
      start_(std::chrono::steady_clock::now()) {
    draw(false);
    thread_ = std::thread([this] { run(); });
}

progress_bar::~progress_bar() {
    finish();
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
    draw(true);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void progress_bar::draw(bool done) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = render_progress(elapsed, expected_s_, width_, done);
    std::fprintf(out_, "\r%s", line.c_str());
    std::fflush(out_);
}

void progress_bar::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (!stopping_) {
            lock.unlock();
            draw(false);
            lock.lock();
        }
    }
}

} // namespace probe
