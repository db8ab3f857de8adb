// A progress bar on stderr while sorvane() blocks: elapsed time against the
// run's expected duration, redrawn from a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace probe {

// One line of at most `width` columns, without line end: the bar, then
// "1.2/1.7 s". The bar stops one step short of full until `done`, since
// the expected duration is a lower bound.
std::string render_progress(double elapsed_s, double expected_s, int width, bool done);

class progress_bar {
  public:
    progress_bar(double expected_s, int width, std::FILE* out);
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // Draws the full bar, ends the line and stops the thread. Idempotent.
    void finish();

  private:
    void draw(bool done);
    void run();

    double expected_s_;
    int width_;
    std::FILE* out_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace probe
