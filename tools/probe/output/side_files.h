// The files a measurement is written to beside stdout: --samples (JSON
// Lines, one file for the whole session) and --plot (SVG, rewritten after
// every measurement). Both are opened before anything is sent, so that a
// path that cannot be written is refused at once.
#pragma once

#include "domain/options.h"
#include "measurement/measure.h"

#include <cstdio>
#include <string>

namespace probe {

class output_files {
  public:
    output_files() = default;
    output_files(const output_files&) = delete;
    output_files& operator=(const output_files&) = delete;
    ~output_files();

    // Creates (or empties) the files the options name. On failure returns
    // false and sets *error to one line naming the file.
    bool open(const options& opts, std::string* error);
    // Appends the measurement's samples and redraws the plot.
    bool write(const measurement& result, int measurement_number, std::string* error);

  private:
    std::FILE* samples_ = nullptr;
    std::string samples_path_;
    std::string plot_path_;
};

} // namespace probe
