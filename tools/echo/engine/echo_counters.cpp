/*
 * Sums counters and prints them as one line. The fields table drives both, and other callers read
 * it through counter_fields; drops are handled by looping over the reasons.
 */
#include "engine/echo_counters.h"

namespace echo {

namespace {

// A counter that is not a drop needs a row here, or add and format_counters pass over it.
const counter_field fields[] = {
    {"received", &counters::received, true},
    {"received-bytes", &counters::received_bytes, true},
    {"echoed", &counters::echoed, true},
    {"echoed-bytes", &counters::echoed_bytes, true},
    {"duplicated", &counters::duplicated, false},
};

void append(std::string* text, const char* name, uint64_t value) {
    *text += text->empty() ? "" : " ";
    *text += name;
    *text += ' ';
    *text += std::to_string(value);
}

} // namespace

const counter_field* counter_fields(size_t* count) {
    *count = sizeof fields / sizeof fields[0];
    return fields;
}

void add(counters* sum, const counters& part) {
    for (const auto& field : fields) {
        sum->*field.member += part.*field.member;
    }
    for (size_t r = 0; r < drop_reason_count; ++r) {
        sum->dropped[r] += part.dropped[r];
    }
}

std::string format_counters(const counters& c, bool all) {
    std::string text;
    for (const auto& field : fields) {
        const uint64_t value = c.*field.member;
        if (all || field.always || value != 0) {
            append(&text, field.name, value);
        }
    }
    bool dropping = false;
    for (size_t r = 0; r < drop_reason_count; ++r) {
        if (!all && c.dropped[r] == 0) {
            continue;
        }
        // The label is written just before the first drop printed, and append supplies the space
        // after it.
        if (!dropping) {
            text += " dropped:";
            dropping = true;
        }
        append(&text, drop_reason_name(static_cast<drop_reason>(r)), c.dropped[r]);
    }
    if (!dropping) {
        text += ", nothing dropped";
    }
    return text;
}

} // namespace echo
