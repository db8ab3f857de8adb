// The targets as every part of the prober names them: a listed target (the
// text given, its port and id), the family and timestamp choices, and the
// readers of their texts, shared by the command line and /probe. Plain
// functions from text to values or a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace probe {

constexpr uint16_t default_port = 7; // the standard echo port
constexpr int default_rounds = 10;
// A round costs 10 ms per pair of targets and rounds x 10 capture slots per
// target: 1000 rounds keep one run of two targets near 10 s and well inside
// the library's 32-bit counts.
constexpr int min_rounds = 1;
constexpr int max_rounds = 1000;
// The longest host name there can be (DNS). Names longer than the library's
// host field (15 characters) are resolved by the tool and handed over as
// dotted text.
constexpr size_t max_host_name_length = 253;
// Text quoted in a message is cut to this many characters, and a whole
// message to max_message_length.
constexpr size_t max_quoted_length = 60;
constexpr size_t max_message_length = 240;

// Which addresses of a name are measured (-4, -6, --family). By default a
// name's IPv4 address when it has one, else its IPv6 one; `both` measures
// each family a name has as a target of its own. A literal address is
// measured as what it is, unless the choice excludes its family.
enum class family_choice { by_default, ipv4, ipv6, both };
// "4", "6", "both": the words of --family and of /probe's family=; false
// for anything else.
bool parse_family(const std::string& text, family_choice* family);

// Where round trips are stamped. The library's own clock around send and
// receive is the default: it is there on every platform, while the system's
// receive stamps exist only on Linux (elsewhere a kernel request falls back
// to user), and the send stamp stays the library's either way.
enum class timestamp_source { user, kernel };
// "user", "kernel": as --timestamps, the JSON and the exporter name them.
const char* timestamp_source_name(timestamp_source source);

struct listed_target {
    uint32_t id = 0; // 1, 2, 3 ... in the order given
    std::string host;
    uint16_t port = default_port;
};

// Text quoted for a message, cut to max_quoted_length characters; bytes that
// are not printable ASCII are shown as \xNN, so that a message stays one
// short readable line.
std::string in_quotes(const std::string& text);

// The shortest text "%g" gives of a number (0.1, 50, 3600), for messages
// and help that show a limit or a default from the constant that holds it.
std::string number_text(double value);

// A count of rounds, min_rounds to max_rounds, in plain decimal digits.
bool parse_rounds(const std::string& text, int* rounds);

// A port, 1 to 65535, in plain decimal digits.
bool parse_port(const std::string& text, uint16_t* port);

// "HOST[:PORT]", "[IPV6]:PORT", "[IPV6]" or a bare IPv6 address ("::1",
// "fe80::1%eth0") with the default port; the host is kept without the
// brackets. A bare address whose last group could be a port
// ("2001:db8::1:7") is refused as ambiguous. On failure returns false and
// sets *error; the id is not set.
bool parse_target(const std::string& text, listed_target* out, std::string* error);

// True for the text of an IPv6 address ("::1", "fe80::1%eth0", "::ffff:1.2.3.4").
bool is_ipv6_literal(const std::string& text);

} // namespace probe
