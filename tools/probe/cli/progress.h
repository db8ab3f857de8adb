// A progress bar on stderr while the library's runs block: elapsed time
// against the expected duration of all runs, redrawn from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace probe {

// One line of at most `width` columns, without line end: the bar, the share
// done and "1.2/1.7 s". The total shown is never below the elapsed time, and
// is the elapsed time once `done`; the bar and the share stop one step short
// of full (99 %) until then.
std::string render_progress(double elapsed_s, double total_s, int width, bool done);

// The expected total at `elapsed_s` into run `run` (0-based) that started at
// `run_started_s`: the time spent so far, what is left of this run's
// expectation (nothing once it overran) and the runs after it.
double estimated_total(const std::vector<double>& run_seconds, int run, double run_started_s,
                       double elapsed_s);

class progress_bar {
  public:
    // One expected duration per run, in order.
    progress_bar(std::vector<double> run_seconds, int width, std::FILE* out);
    progress_bar(double expected_s, int width, std::FILE* out); // a single run
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // Run `run` (1-based) starts now.
    void start_run(int run);
    // Draws the full bar at 100 %, ends the line and stops the thread.
    // Idempotent.
    void finish();

  private:
    void draw(bool done);
    void run();
    double elapsed() const;

    std::vector<double> run_seconds_;
    int width_;
    std::FILE* out_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_; // guards everything below, and the drawing
    int run_ = 0;
    double run_started_s_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace probe
