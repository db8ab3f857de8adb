/*
 * Turns the text of targets, ports, rounds and address families into checked values, and formats
 * text for messages. parse_target picks one of three forms by a leading bracket and the number of
 * colons, extracts host and port text, and then applies the same port and host checks to all of
 * them. The parsers return false on bad input and leave their result untouched; those for targets
 * also fill in an error that quotes the input through in_quotes.
 */
#include "domain/target.h"

#include "domain/ipv6_text.h"

#include <algorithm>
#include <cstdio>

namespace probe {

std::string in_quotes(const std::string& text) {
    std::string quoted;
    size_t i = 0;
    // The limit is tested before each character and an escape adds four, so the quoted part can
    // end up to three characters over it. The dots are added only when input is left over.
    for (; i < text.size() && quoted.size() < max_quoted_length; ++i) {
        // Plain char may be signed, so without the cast a byte such as 0xC3 would be negative and
        // be printed with extra digits. With it, a UTF-8 "é" becomes \xC3\xA9.
        unsigned char u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            quoted += escaped;
        } else {
            quoted += text[i];
        }
    }
    return "'" + quoted + (i < text.size() ? "..." : "") + "'";
}

std::string number_text(double value) {
    char text[32];
    // %g gives up to six significant digits and drops trailing zeros, so 50.0 reads "50" and 0.25
    // reads "0.25".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

const char* timestamp_source_name(timestamp_source source) {
    return source == timestamp_source::kernel ? "kernel" : "user";
}

bool parse_family(const std::string& text, family_choice* family) {
    if (text == "4") {
        *family = family_choice::ipv4;
    } else if (text == "6") {
        *family = family_choice::ipv6;
    } else if (text == "both") {
        *family = family_choice::both;
    } else {
        return false;
    }
    return true;
}

bool parse_rounds(const std::string& text, int* rounds) {
    // Digits only, and at most four of them, so stoi cannot throw and signs or blanks are refused
    // before the range is checked.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int value = std::stoi(text);
    if (value < min_rounds || value > max_rounds) {
        return false;
    }
    *rounds = value;
    return true;
}

bool parse_port(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // At most five digits get here, so the value stays below 100000 and cannot overflow before
        // the range check. Leading zeros are allowed: "00080" is port 80.
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

namespace {

// Host texts are names or dotted IPv4 addresses: printable ASCII without
// blanks. Anything else cannot be a host and would garble the output.
bool host_characters_valid(const std::string& host) {
    // An empty host passes this loop, which is why parse_target tests for that separately and
    // first.
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',' || c == '"' || c == '#' || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

} // namespace

// Accepts an address with a zone too, such as fe80::1%eth0, because the zone pointer is left out
// and the zone is ignored.
bool is_ipv6_literal(const std::string& text) {
    ipv6_bytes unused;
    return parse_ipv6_text(text, &unused);
}

namespace {

// "[ADDR]" or "[ADDR]:PORT": the address inside, and whether a port text
// follows it, and which.
bool split_bracketed(const std::string& text, std::string* host, bool* port_given,
                     std::string* port_text, std::string* error) {
    // The caller has already seen '[' as the first character, so the host is what lies between
    // position 1 and the first ']'.
    size_t close = text.find(']');
    if (close == std::string::npos) {
        *error = "target " + in_quotes(text) + " has '[' without ']'; write [ADDR]:PORT or [ADDR]";
        return false;
    }
    *host = text.substr(1, close - 1);
    if (!is_ipv6_literal(*host)) {
        *error = "target " + in_quotes(text) +
                 ": brackets hold an IPv6 address, as in [2001:db8::1]:7007";
        return false;
    }
    // "[::1]:" counts as having a port whose text is empty, so parse_target refuses it instead of
    // using the default port.
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
        *error = "target " + in_quotes(text) + ": after ']' comes :PORT or nothing";
        return false;
    }
    *port_given = !rest.empty();
    *port_text = rest.empty() ? std::string() : rest.substr(1);
    return true;
}

// A bare text with several colons is an IPv6 address with the default port,
// unless its last group could as well be a port ("2001:db8::1:7007"): that
// text is refused with both readings spelt out.
bool check_bare_ipv6(const std::string& text, std::string* error) {
    if (!is_ipv6_literal(text)) {
        *error = "target " + in_quotes(text) +
                 " has more than one ':'; an IPv6 address is written ADDR or [ADDR]:PORT";
        return false;
    }
    size_t last = text.rfind(':');
    std::string before = text.substr(0, last);
    std::string after = text.substr(last + 1);
    uint16_t port = 0;
    // 2001:db8::1:7007 is refused because 2001:db8::1 is an address and 7007 a port. 2001:db8::7
    // passes, since "2001:db8:" is no address, and so does a full eight-group address, since seven
    // groups are too few.
    if (is_ipv6_literal(before) && parse_port(after, &port)) {
        *error = "target " + in_quotes(text) + " reads two ways: write [" + before + "]:" + after +
                 " for port " + after + " of " + before + ", or [" + text + "] for the address";
        return false;
    }
    return true;
}

} // namespace

bool parse_target(const std::string& text, listed_target* out, std::string* error) {
    std::string host = text;
    bool port_given = false;
    std::string port_text;
    // Two or more colons outside brackets can only be an IPv6 address, because a name or dotted
    // address has at most the one before its port.
    size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    if (!text.empty() && text[0] == '[') {
        if (!split_bracketed(text, &host, &port_given, &port_text, error)) {
            return false;
        }
    } else if (colons > 1) {
        if (!check_bare_ipv6(text, error)) {
            return false;
        }
    } else if (colons == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        // Kept apart from the port text so that "host:" is an error while "host" gets the default
        // port.
        port_given = true;
        port_text = text.substr(colon + 1);
    }
    uint16_t port = default_port;
    if (port_given && !parse_port(port_text, &port)) {
        *error = "target " + in_quotes(text) + ": port must be a number from 1 to 65535";
        return false;
    }
    // Reached by an empty text and by ":7007", whose part before the colon is empty. Brackets
    // cannot lead here, as their content has already been read as an address.
    if (host.empty()) {
        *error = "target " + in_quotes(text) + " has no host";
        return false;
    }
    if (!host_characters_valid(host)) {
        *error = "target " + in_quotes(text) +
                 ": a host is a name, a dotted IPv4 address or an IPv6 address, of printable "
                 "characters";
        return false;
    }
    if (host.size() > max_host_name_length) {
        *error = "host " + in_quotes(host) + " is " + std::to_string(host.size()) +
                 " characters long; a host name has at most " +
                 std::to_string(max_host_name_length);
        return false;
    }
    // Written only after every check has passed. The host is stored without brackets, and a zone
    // stays part of it.
    out->host = host;
    out->port = port;
    return true;
}

} // namespace probe
