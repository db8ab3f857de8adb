/*
 * Keeps the samples and plot files up to date. open has to come before write, which serves only
 * the files that open has set up in samples_ and plot_path_. The samples file stays open until the
 * destructor closes it, while the plot is opened, replaced and closed on each write.
 */
#include "output/side_files.h"

#include "output/plot.h"
#include "output/samples.h"

#include <cerrno>
#include <cstring>

namespace probe {

namespace {

// Reads errno, so it has to be called straight after the failure.
std::string cannot(const char* what, const std::string& path) {
    return std::string("cannot write ") + what + " " + in_quotes(path) + ": " +
           std::strerror(errno);
}

// Binary mode: the same line ends on every platform.
bool write_whole(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail only then.
    return std::fclose(file) == 0 && written;
}

} // namespace

output_files::~output_files() {
    if (samples_ != nullptr) {
        std::fclose(samples_);
    }
}

bool output_files::open(const options& opts, std::string* error) {
    if (!opts.samples_path.empty()) {
        samples_ = std::fopen(opts.samples_path.c_str(), "wb");
        if (samples_ == nullptr) {
            *error = cannot("--samples", opts.samples_path);
            return false;
        }
        samples_path_ = opts.samples_path;
    }
    if (!opts.plot_path.empty()) {
        if (!write_whole(opts.plot_path, "")) {
            *error = cannot("--plot", opts.plot_path);
            return false;
        }
        plot_path_ = opts.plot_path;
    }
    return true;
}

bool output_files::write(const measurement& result, int measurement_number, std::string* error) {
    if (samples_ != nullptr) {
        std::string lines = format_samples(result, measurement_number);
        // The flush hands over whole lines after each measurement and brings a write error to
        // light now, not at close.
        if (std::fwrite(lines.data(), 1, lines.size(), samples_) != lines.size() ||
            std::fflush(samples_) != 0) {
            *error = cannot("--samples", samples_path_);
            return false;
        }
    }
    if (!plot_path_.empty() && !write_whole(plot_path_, render_svg(result))) {
        *error = cannot("--plot", plot_path_);
        return false;
    }
    return true;
}

} // namespace probe
