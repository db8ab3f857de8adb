#include "probe_request.h"

#include <cmath>
#include <cstdlib>

namespace probe {

namespace {

// Request text is shown in the reason as it came, but only printable ASCII,
// and not too much of it, so that a reason stays one short line.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7F) ? '?' : c;
    }
    return "'" + out + (text.size() > 64 ? "...'" : "'");
}

bool parse_request_rounds(const std::string& text, int* rounds) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::atoi(text.c_str());
    if (value < min_rounds || value > max_rounds) {
        return false;
    }
    *rounds = value;
    return true;
}

bool parse_seconds(const std::string& text, double* seconds) {
    // strtod alone would also take signs, exponents, hex, "inf" and leading blanks; the character
    // check rules them out.
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Catches what the character check lets through: in "1.2.3" strtod stops at the second dot,
    // and "." converts nothing. Zero is refused, as 0 stands for an absent header.
    if (*end != '\0' || !std::isfinite(value) || value <= 0) {
        return false;
    }
    *seconds = value;
    return true;
}

} // namespace

bool parse_probe_request(const std::vector<std::pair<std::string, std::string>>& params,
                         const std::string& timeout_header, int rounds_by_default,
                         probe_request* out, std::string* error) {
    probe_request request;
    request.rounds = rounds_by_default;
    bool rounds_seen = false;
    for (const auto& param : params) {
        const std::string& name = param.first;
        const std::string& value = param.second;
        if (name == "target") {
            if (request.targets.size() == max_request_targets) {
                *error =
                    "more than " + std::to_string(max_request_targets) + " targets in one request";
                return false;
            }
            listed_target target;
            std::string reason;
            if (!parse_target(value, &target, &reason)) {
                *error = reason;
                return false;
            }
            for (const std::string& label : request.labels) {
                if (label == value) {
                    *error = "target " + shown(value) + " is given twice";
                    return false;
                }
            }
            target.id = static_cast<uint32_t>(request.targets.size() + 1);
            request.targets.push_back(target);
            request.labels.push_back(value);
        } else if (name == "rounds") {
            if (rounds_seen) {
                *error = "rounds is given twice";
                return false;
            }
            rounds_seen = true;
            if (!parse_request_rounds(value, &request.rounds)) {
                *error = "rounds must be a whole number from " + std::to_string(min_rounds) +
                         " to " + std::to_string(max_rounds) + ", not " + shown(value);
                return false;
            }
        } else {
            *error = "unknown parameter " + shown(name) + "; /probe takes target and rounds";
            return false;
        }
    }
    if (request.targets.empty()) {
        *error = "no target: give target=HOST:PORT, once per target";
        return false;
    }
    if (!timeout_header.empty() && !parse_seconds(timeout_header, &request.scrape_timeout_s)) {
        *error = std::string(scrape_timeout_header) +
                 " must be a positive number of seconds, not " + shown(timeout_header);
        return false;
    }
    *out = request;
    return true;
}

} // namespace probe
