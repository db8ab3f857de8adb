#include "probe_format.h"

#include "probe_os.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

namespace probe {

const char* status_name(int32_t status) {
    switch (status) {
    case PROBE_OK:
        return "PROBE_OK";
    case PROBE_ERR_WINSOCK:
        return "PROBE_ERR_WINSOCK";
    case PROBE_ERR_SOCKET:
        return "PROBE_ERR_SOCKET";
    case PROBE_ERR_BIND:
        return "PROBE_ERR_BIND";
    case PROBE_ERR_NO_TARGETS:
        return "PROBE_ERR_NO_TARGETS";
    case PROBE_ERR_SELECT:
        return "PROBE_ERR_SELECT";
    case PROBE_ERR_SEND:
        return "PROBE_ERR_SEND";
    case PROBE_ERR_NO_REPLY:
        return "PROBE_ERR_NO_REPLY";
    case PROBE_ERR_UNRESOLVED:
        return "PROBE_ERR_UNRESOLVED";
    case PROBE_ERR_DUPLICATE:
        return "PROBE_ERR_DUPLICATE";
    default:
        return "unknown";
    }
}

const char* run_status_text(int32_t status) {
    switch (status) {
    case PROBE_OK:
        return "completed";
    case PROBE_ERR_WINSOCK:
        return "the socket layer could not be started";
    case PROBE_ERR_SOCKET:
        return "the UDP socket could not be created";
    case PROBE_ERR_BIND:
        return "the UDP socket could not be bound";
    case PROBE_ERR_NO_TARGETS:
        return "no usable target, nothing sent";
    case PROBE_ERR_SELECT:
        return "waiting for replies failed";
    default:
        return "unknown status";
    }
}

const char* target_status_text(int32_t status, int32_t run_status) {
    switch (status) {
    case PROBE_OK:
        return run_status == PROBE_OK ? "answered" : "not measured";
    case PROBE_ERR_SEND:
        return "sending failed";
    case PROBE_ERR_NO_REPLY:
        return "no reply";
    case PROBE_ERR_UNRESOLVED:
        return "unresolved";
    case PROBE_ERR_DUPLICATE:
        return "duplicate address";
    default:
        return "unknown status";
    }
}

std::string address_text(uint32_t address) {
    if (address == address_none) {
        return std::string();
    }
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The shortest text that reads back as the same double.
std::string exact(double value) {
    return nlohmann::json(value).dump();
}

struct column {
    const char* header;
    bool right; // numbers are right-aligned
};

std::string padded(const std::string& text, size_t width, bool right) {
    std::string fill(width > text.size() ? width - text.size() : 0, ' ');
    return right ? fill + text : text + fill;
}

} // namespace

std::string format_table(const run_report& report) {
    static const column columns[] = {
        {"rank", true},      {"host", false},    {"port", true},
        {"address", false},  {"status", false},  {"replies/expected", true},
        {"mean (ms)", true}, {"rms (ms)", true}, {"stddev (ms)", true},
        {"loss (%)", true},  {"score", true},
    };
    const size_t count = sizeof columns / sizeof columns[0];

    std::vector<std::vector<std::string>> rows;
    for (const target_report& t : report.targets) {
        std::string address = address_text(t.address);
        rows.push_back({std::to_string(t.rank), t.host, std::to_string(t.port),
                        address.empty() ? "-" : address,
                        std::string(status_name(t.status)) + " (" +
                            target_status_text(t.status, report.status) + ")",
                        std::to_string(t.replies) + "/" + std::to_string(report.expected_replies),
                        fixed(t.mean_ms, 3), fixed(t.rms_ms, 3), fixed(t.stddev_ms, 3),
                        fixed(t.loss_percent, 0), fixed(t.score, 3)});
    }
    std::vector<size_t> widths(count);
    for (size_t c = 0; c < count; ++c) {
        widths[c] = std::strlen(columns[c].header);
        for (const auto& row : rows) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < count; ++c) {
            text += padded(cells[c], widths[c], columns[c].right);
            text += c + 1 < count ? "  " : "\n";
        }
        // No trailing blanks after a left-aligned last cell.
        while (text.size() > 1 && text[text.size() - 2] == ' ') {
            text.erase(text.size() - 2, 1);
        }
        return text;
    };
    std::vector<std::string> header;
    for (const column& c : columns) {
        header.push_back(c.header);
    }
    std::string out = line(header);
    for (const auto& row : rows) {
        out += line(row);
    }
    out += "run: " + std::string(status_name(report.status)) + " (" +
           run_status_text(report.status) + "), " + std::to_string(report.targets.size()) +
           " targets, " + std::to_string(report.answered()) + " answered, " +
           std::to_string(report.expected_replies) + " replies expected per target; mean " +
           fixed(report.mean_ms, 3) + " ms, rms " + fixed(report.rms_ms, 3) + " ms, stddev " +
           fixed(report.stddev_ms, 3) + " ms, loss " + fixed(report.loss_percent, 0) +
           " %, score " + fixed(report.score, 3) + "\n";
    return out;
}

std::string format_json(const run_report& report) {
    using json = nlohmann::ordered_json;
    json targets = json::array();
    for (const target_report& t : report.targets) {
        std::string address = address_text(t.address);
        targets.push_back({
            {"rank", t.rank},
            {"id", t.id},
            {"host", t.host},
            {"port", t.port},
            {"address", address.empty() ? json(nullptr) : json(address)},
            {"status", t.status},
            {"status_name", status_name(t.status)},
            {"status_text", target_status_text(t.status, report.status)},
            {"replies", t.replies},
            {"mean_ms", t.mean_ms},
            {"rms_ms", t.rms_ms},
            {"stddev_ms", t.stddev_ms},
            {"loss_percent", t.loss_percent},
            {"score", t.score},
        });
    }
    json run = {
        {"version", SORVANE_PROBE_VERSION},
        {"rounds", report.rounds},
        {"status", report.status},
        {"status_name", status_name(report.status)},
        {"status_text", run_status_text(report.status)},
        {"expected_replies", report.expected_replies},
        {"answered", report.answered()},
        {"mean_ms", report.mean_ms},
        {"rms_ms", report.rms_ms},
        {"stddev_ms", report.stddev_ms},
        {"loss_percent", report.loss_percent},
        {"score", report.score},
        {"targets", targets},
    };
    return run.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string format_csv(const run_report& report) {
    std::string out = "rank,id,host,port,address,status,status_name,replies,expected_replies,"
                      "mean_ms,rms_ms,stddev_ms,loss_percent,score\n";
    for (const target_report& t : report.targets) {
        // Host texts hold no comma, quote or blank (the parser refuses them),
        // so no field needs quoting.
        out += std::to_string(t.rank) + "," + std::to_string(t.id) + "," + t.host + "," +
               std::to_string(t.port) + "," + address_text(t.address) + "," +
               std::to_string(t.status) + "," + status_name(t.status) + "," +
               std::to_string(t.replies) + "," + std::to_string(report.expected_replies) + "," +
               exact(t.mean_ms) + "," + exact(t.rms_ms) + "," + exact(t.stddev_ms) + "," +
               exact(t.loss_percent) + "," + exact(t.score) + "\n";
    }
    return out;
}

std::string format_report(const run_report& report, output_format format) {
    switch (format) {
    case output_format::json:
        return format_json(report);
    case output_format::csv:
        return format_csv(report);
    case output_format::table:
        break;
    }
    return format_table(report);
}

} // namespace probe
