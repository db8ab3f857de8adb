/*
 * Renders a measurement as a table, JSON or CSV, with format_report() choosing between them. The
 * three formatters walk the targets in the order the measurement holds them and share the same
 * tests: has_figures() decides whether timing values appear, was_probed() whether a reply count
 * does. What is absent becomes a dash in the table, null in JSON and an empty field in CSV, so a
 * missing figure cannot be mistaken for zero. Table and JSON also carry the run's own totals and
 * describe duplicates through originals(), which has to see the whole target list first.
 */
#include "probe_format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace probe {

// The returned literals are static, so callers may keep the pointer. The names go into all three
// outputs, which makes them text that consumers may match on.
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

// Covers the statuses of a run as a whole. Codes that status_name() knows but that describe a
// single target, such as PROBE_ERR_NO_REPLY, fall to "unknown status" here.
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
        return "the exchange failed or could not be set up (a failed wait, memory, a thread, or "
               "another run in progress)";
    default:
        return "unknown status";
    }
}

// Chosen by outcome, not by status code, because two outcomes need more than a fixed phrase: a
// duplicate names its original when that is known, and an unresolved host says when it had IPv6
// addresses only. The others use the shared outcome_text().
std::string target_status_text(const measured_target& target, const std::string& original) {
    switch (target.outcome) {
    case target_outcome::duplicate:
        return original.empty() ? "duplicate" : "duplicate of " + original;
    case target_outcome::unresolved:
        return target.ipv6_only ? "unresolved (IPv6 only)" : "unresolved";
    default:
        return outcome_text(target.outcome);
    }
}

namespace {

// Each duplicate's original as the user wrote it, "HOST:PORT", by id.
std::unordered_map<uint32_t, std::string> originals(const measurement& result) {
    // Two passes, because the targets are in ranking order and an original may stand after its
    // duplicate. The first collects the ids that are referred to, the second writes the text for
    // those alone.
    std::unordered_map<uint32_t, std::string> wanted, texts;
    for (const measured_target& target : result.targets) {
        if (target.duplicate_of != 0) {
            wanted.emplace(target.duplicate_of, std::string());
        }
    }
    for (const measured_target& target : result.targets) {
        if (wanted.count(target.report.id) != 0) {
            texts[target.report.id] = target.report.host + ":" + std::to_string(target.report.port);
        }
    }
    return texts;
}

std::string status_text_of(const measured_target& target,
                           const std::unordered_map<uint32_t, std::string>& texts) {
    // A target that is no duplicate has duplicate_of 0, an id that originals() never collects, so
    // the lookup fails and the text stays empty.
    auto found = texts.find(target.duplicate_of);
    return target_status_text(target, found != texts.end() ? found->second : std::string());
}

// Rounds for reading, as in 12.3456 with 3 decimals giving "12.346". Text beyond the buffer would
// be cut, not overrun.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The shortest text that reads back as the same double.
std::string exact(double value) {
    // The JSON library's number writer does the work, so CSV and JSON show a figure with the same
    // digits. It writes "null" for a value that is not finite.
    return nlohmann::json(value).dump();
}

struct column {
    const char* header;
    bool right; // numbers are right-aligned
};

std::string padded(const std::string& text, size_t width, bool right) {
    // Text wider than the column is kept whole. The test comes before the subtraction, which would
    // otherwise wrap to a huge fill.
    std::string fill(width > text.size() ? width - text.size() : 0, ' ');
    return right ? fill + text : text + fill;
}

} // namespace

std::string format_table(const measurement& result) {
    // Cells are matched to these columns by position, so a new column needs its cell at the same
    // place in the row built below.
    static const column columns[] = {
        {"rank", true},      {"host", false},    {"port", true},
        {"address", false},  {"status", false},  {"replies/expected", true},
        {"mean (ms)", true}, {"rms (ms)", true}, {"stddev (ms)", true},
        {"loss (%)", true},  {"score", true},
    };
    const size_t count = sizeof columns / sizeof columns[0];

    std::unordered_map<uint32_t, std::string> texts = originals(result);
    std::vector<std::vector<std::string>> rows;
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        // Empty when the target has no address, which the dash below stands for.
        std::string address = address_text(t.address);
        bool figures = target.has_figures();
        rows.push_back(
            {std::to_string(t.rank), t.host, std::to_string(t.port),
             address.empty() ? "-" : address,
             std::string(status_name(t.status)) + " (" + status_text_of(target, texts) + ")",
             target.was_probed()
                 ? std::to_string(t.replies) + "/" + std::to_string(result.expected_replies)
                 : "-",
             figures ? fixed(t.mean_ms, 3) : "-", figures ? fixed(t.rms_ms, 3) : "-",
             figures ? fixed(t.stddev_ms, 3) : "-", figures ? fixed(t.loss_percent, 0) : "-",
             figures ? fixed(t.score, 3) : "-"});
    }
    // Widths can be settled only once the rows exist as text: a column is as wide as its header or
    // its longest cell, whichever is greater. Header "port" with cells "80" and "27015" gives 5.
    std::vector<size_t> widths(count);
    for (size_t c = 0; c < count; ++c) {
        widths[c] = std::strlen(columns[c].header);
        for (const auto& row : rows) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    // Used for the header and the rows alike, so both are padded to the same widths. Two blanks
    // part the cells and a newline ends the last.
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < count; ++c) {
            text += padded(cells[c], widths[c], columns[c].right);
            text += c + 1 < count ? "  " : "\n";
        }
        // No trailing blanks after a left-aligned last cell.
        while (text.size() > 1 && text[text.size() - 2] == ' ') {
            // Removes the character before the newline, so the newline itself stays in place.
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
    size_t targets = result.targets.size();
    out += "run: " + std::string(status_name(result.status)) + " (" +
           run_status_text(result.status) + "), " + std::to_string(targets) +
           (targets == 1 ? " target in " : " targets in ") + std::to_string(result.runs) +
           (result.runs == 1 ? " run, " : " runs, ") + std::to_string(result.answered()) +
           " answered";
    // Zero means there is no expected count to report, so the phrase is left out.
    if (result.expected_replies > 0) {
        out +=
            ", " + std::to_string(result.expected_replies) + " replies expected per target probed";
    }
    // The run's means are meaningful only if some target answered. When none did, a completed run
    // says so explicitly, while a failed one has already given its reason in the status text.
    if (result.answered() > 0) {
        out += "; mean " + fixed(result.mean_ms, 3) + " ms, rms " + fixed(result.rms_ms, 3) +
               " ms, stddev " + fixed(result.stddev_ms, 3) + " ms, loss " +
               fixed(result.loss_percent, 0) + " %, score " + fixed(result.score, 3);
    } else if (result.status == PROBE_OK) {
        out += "; no target answered, so the run has no figures";
    }
    return out + "\n";
}

std::string format_json(const measurement& result) {
    using json = nlohmann::ordered_json;
    // Absent values become null instead of dropping the key, so each target object has the same
    // fields whatever its outcome.
    auto figure = [](bool present, double value) { return present ? json(value) : json(nullptr); };
    auto id_or_null = [](uint32_t id) { return id != 0 ? json(id) : json(nullptr); };
    // Built once before the loop, as a duplicate may come up before its original.
    std::unordered_map<uint32_t, std::string> texts = originals(result);
    json targets = json::array();
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        std::string address = address_text(t.address);
        bool figures = target.has_figures();
        targets.push_back({
            {"rank", t.rank},
            {"id", t.id},
            {"host", t.host},
            {"port", t.port},
            {"address", address.empty() ? json(nullptr) : json(address)},
            {"status", t.status},
            {"status_name", status_name(t.status)},
            {"status_text", status_text_of(target, texts)},
            {"run", target.run != 0 ? json(target.run) : json(nullptr)},
            {"duplicate_of", id_or_null(target.duplicate_of)},
            {"replies", target.was_probed() ? json(t.replies) : json(nullptr)},
            {"mean_ms", figure(figures, t.mean_ms)},
            {"rms_ms", figure(figures, t.rms_ms)},
            {"stddev_ms", figure(figures, t.stddev_ms)},
            {"loss_percent", figure(figures, t.loss_percent)},
            {"score", figure(figures, t.score)},
        });
    }
    // The run's totals follow the same rule as a target's: null unless at least one target
    // answered.
    bool figures = result.answered() > 0;
    json run = {
        {"version", SORVANE_PROBE_VERSION},
        {"rounds", result.rounds},
        {"runs", result.runs},
        {"status", result.status},
        {"status_name", status_name(result.status)},
        {"status_text", run_status_text(result.status)},
        {"expected_replies",
         result.expected_replies > 0 ? json(result.expected_replies) : json(nullptr)},
        {"answered", result.answered()},
        {"mean_ms", figure(figures, result.mean_ms)},
        {"rms_ms", figure(figures, result.rms_ms)},
        {"stddev_ms", figure(figures, result.stddev_ms)},
        {"loss_percent", figure(figures, result.loss_percent)},
        {"score", figure(figures, result.score)},
        {"targets", targets},
    };
    // The replace handler matters for host names: with the default one, bytes that are not valid
    // UTF-8 would make dump() throw, and here they become the replacement character. The indent is
    // two blanks, and ordered_json keeps the keys in the order written above.
    return run.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string format_csv(const measurement& result) {
    // The fields below are joined by hand in this order, so header and row must change together.
    // Readers that go by position depend on it too.
    std::string out = "rank,id,host,port,address,status,status_name,replies,expected_replies,"
                      "mean_ms,rms_ms,stddev_ms,loss_percent,score,run,duplicate_of\n";
    for (const measured_target& target : result.targets) {
        const target_report& t = target.report;
        bool figures = target.has_figures();
        bool probed = target.was_probed();
        // Full precision, unlike the rounded table, since CSV is meant for further calculation.
        // Without figures the field is empty but its comma stays, which keeps the later columns in
        // place.
        auto figure = [figures](double value) { return figures ? exact(value) : std::string(); };
        // Host texts hold no comma, quote or blank (the parser refuses them),
        // so no field needs quoting.
        out += std::to_string(t.rank) + "," + std::to_string(t.id) + "," + t.host + "," +
               std::to_string(t.port) + "," + address_text(t.address) + "," +
               std::to_string(t.status) + "," + status_name(t.status) + "," +
               (probed ? std::to_string(t.replies) : "") + "," +
               (probed ? std::to_string(result.expected_replies) : "") + "," + figure(t.mean_ms) +
               "," + figure(t.rms_ms) + "," + figure(t.stddev_ms) + "," + figure(t.loss_percent) +
               "," + figure(t.score) + "," + (target.run != 0 ? std::to_string(target.run) : "") +
               "," + (target.duplicate_of != 0 ? std::to_string(target.duplicate_of) : "") + "\n";
    }
    return out;
}

std::string format_report(const measurement& result, output_format format) {
    // The table case leaves the switch for the final return, so a value outside the enumeration
    // also gets a table.
    switch (format) {
    case output_format::json:
        return format_json(result);
    case output_format::csv:
        return format_csv(result);
    case output_format::table:
        break;
    }
    return format_table(result);
}

} // namespace probe
