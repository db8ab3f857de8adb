/*
 * Turns a measurement into JSON Lines, one object for each outcome with the targets sorted by id,
 * as text that can be appended to a file as it stands.
 */
#include "output/samples.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace probe {

std::string format_samples(const measurement& result, int measurement_number) {
    using json = nlohmann::ordered_json;
    // Pointers are sorted instead of the targets, so the ranked order in result stays as it is.
    std::vector<const measured_target*> listed;
    for (const measured_target& target : result.targets) {
        listed.push_back(&target);
    }
    std::sort(listed.begin(), listed.end(), [](const measured_target* a, const measured_target* b) {
        return a->report.id < b->report.id;
    });
    std::string out;
    for (const measured_target* target : listed) {
        for (const probe_outcome& outcome : target->outcomes) {
            bool lost = outcome.copy < 0;
            // ordered_json keeps the keys in the order written here; plain json would sort them by
            // name.
            json line = {
                {"measurement", measurement_number},
                {"id", target->report.id},
                {"host", target->report.host},
                {"port", target->report.port},
                {"address", target->report.address_text},
                {"sequence", outcome.sequence},
                {"sent_us", outcome.sent_us},
                {"rtt_us", lost ? json(nullptr) : json(outcome.rtt_us)},
                {"lost", lost},
                {"copy", outcome.copy},
                {"arrival", lost ? json(nullptr) : json(outcome.arrival)},
            };
            // An indent of -1 keeps the object on one line. With replace, invalid UTF-8 in a host
            // becomes U+FFFD instead of making dump throw.
            out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        }
    }
    return out;
}

} // namespace probe
