// The exporter's /probe query and scrape-timeout header: any text gives
// targets the exporter can measure, within its limits, or one short clear
// reason. The input's first line is the header's value, the rest the query.
#include "exporter/request.h"
#include "fuzz_input.h"

#include <string>
#include <utility>
#include <vector>

// Splits the input at its first newline, parses the query into pairs, then builds a request from
// the pairs and the header. A refusal at either step ends the run once its message is checked;
// only an accepted request reaches the later checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t line_end = text.find('\n');
    std::string header = text.substr(0, line_end);
    // Without a newline the whole input is the header; a newline as the last byte also gives an
    // empty query.
    std::string query = line_end == std::string::npos ? "" : text.substr(line_end + 1);

    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
    if (!probe::parse_query(query, &params, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    probe::probe_request request;
    // Cleared so that leftover text cannot satisfy the non-empty check below.
    error.clear();
    if (!probe::parse_probe_request(params, header, 10, &request, &error)) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        FUZZ_CHECK(error.size() <= probe::max_message_length);
        return 0;
    }
    FUZZ_CHECK(!request.targets.empty() && request.targets.size() <= probe::max_request_targets);
    FUZZ_CHECK(request.labels.size() == request.targets.size());
    FUZZ_CHECK(request.rounds >= probe::min_rounds && request.rounds <= probe::max_rounds);
    // A timeout of 0 is accepted only with an empty header.
    FUZZ_CHECK(header.empty() ? request.scrape_timeout_s == 0 : request.scrape_timeout_s > 0);
    for (size_t i = 0; i < request.targets.size(); ++i) {
        const probe::listed_target& target = request.targets[i];
        FUZZ_CHECK(target.id == i + 1);
        FUZZ_CHECK(!target.host.empty() && target.host.size() <= probe::max_host_name_length);
        // The explicit length 3 keeps the NUL in the set; a plain literal would stop before it.
        FUZZ_CHECK(target.host.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        FUZZ_CHECK(target.port >= 1);
        // Compares each pair of labels once; the size check above keeps both indexes in range.
        for (size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(request.labels[j] != request.labels[i]);
        }
    }
    return 0;
}
