/*
 * Turns the query of a request into a checked list of targets and settings in two steps.
 * parse_query() splits and decodes the text into pairs, knowing nothing of their meaning;
 * parse_probe_request() then gives each name its meaning and refuses unknown names and repeated
 * values. Both stop at the first fault with one line in *error. Targets and labels grow together,
 * so that a target's id leads back to its text.
 */
#include "exporter/request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace probe {

namespace {

bool parse_seconds(const std::string& text, double* seconds) {
    // The allowed characters shut out what strtod would also take: signs, exponents, hexadecimal,
    // "inf", "nan" and leading blanks.
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The end test catches what the characters alone let through: "1.2.3" stops at its second dot,
    // and "." converts nothing.
    if (*end != '\0' || !std::isfinite(value) || value <= 0) {
        return false;
    }
    *seconds = value;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. On failure *out holds
// the part decoded so far.
bool percent_decoded(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out->push_back(' ');
        } else if (text[i] != '%') {
            out->push_back(text[i]);
        } else {
            // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1
            // = 65, the letter A.
            if (i + 2 >= text.size()) {
                return false;
            }
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return true;
}

bool read_family(const std::string& value, bool* seen, family_choice* family, std::string* error) {
    if (*seen) {
        *error = "family is given twice";
        return false;
    }
    *seen = true;
    // Tested before parse_family(), so that this value gets its own explanation.
    if (value == "both") {
        *error = "family=both would give a name two series of one target label; scrape "
                 "family=4 and family=6 apart";
        return false;
    }
    if (!parse_family(value, family)) {
        *error = "family must be 4 or 6, not " + in_quotes(value);
        return false;
    }
    return true;
}

} // namespace

bool parse_query(const std::string& query, std::vector<std::pair<std::string, std::string>>* params,
                 std::string* error) {
    params->clear();
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. An empty query is one empty
    // piece and yields no pairs; "a=1&&b=2" yields two.
    while (start <= query.size()) {
        size_t end = std::min(query.find('&', start), query.size());
        std::string piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Without '=' the whole piece is the name and the value is empty; in "a=b=c" the value is
        // "b=c".
        size_t equals = std::min(piece.find('='), piece.size());
        std::string name, value;
        if (!percent_decoded(piece.substr(0, equals), &name) ||
            !percent_decoded(equals < piece.size() ? piece.substr(equals + 1) : "", &value)) {
            *error = "the query has a malformed percent escape in " + in_quotes(piece);
            return false;
        }
        params->emplace_back(name, value);
    }
    return true;
}

bool parse_probe_request(const std::vector<std::pair<std::string, std::string>>& params,
                         const std::string& timeout_header, int rounds_by_default,
                         probe_request* out, std::string* error) {
    // Filled apart and copied to *out only at the end, so a refused request leaves the caller's
    // object untouched.
    probe_request request;
    request.rounds = rounds_by_default;
    bool rounds_seen = false;
    bool family_seen = false;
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
            // The text becomes the target label, and two equal ones would give two series with the
            // same labels. Only the text is compared, so two spellings of one host both pass. The
            // limit on targets bounds this to about two million comparisons.
            for (const std::string& label : request.labels) {
                if (label == value) {
                    *error = "target " + in_quotes(value) + " is given twice";
                    return false;
                }
            }
            // Taken before the push, so the first target gets 1 and its label stands at id - 1,
            // where the metrics look for it.
            target.id = static_cast<uint32_t>(request.targets.size() + 1);
            request.targets.push_back(target);
            request.labels.push_back(value);
        } else if (name == "rounds") {
            if (rounds_seen) {
                *error = "rounds is given twice";
                return false;
            }
            rounds_seen = true;
            if (!parse_rounds(value, &request.rounds)) {
                *error = "rounds must be a whole number from " + std::to_string(min_rounds) +
                         " to " + std::to_string(max_rounds) + ", not " + in_quotes(value);
                return false;
            }
        } else if (name == "family") {
            if (!read_family(value, &family_seen, &request.family, error)) {
                return false;
            }
        } else {
            *error =
                "unknown parameter " + in_quotes(name) + "; /probe takes target, rounds and family";
            return false;
        }
    }
    if (request.targets.empty()) {
        *error = "no target: give target=HOST:PORT, once per target";
        return false;
    }
    // An absent header leaves the timeout at 0, which cannot be mistaken for a sent value because
    // parse_seconds() refuses 0.
    if (!timeout_header.empty() && !parse_seconds(timeout_header, &request.scrape_timeout_s)) {
        *error = std::string(scrape_timeout_header) +
                 " must be a positive number of seconds, not " + in_quotes(timeout_header);
        return false;
    }
    *out = request;
    return true;
}

} // namespace probe
