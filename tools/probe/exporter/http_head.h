// A request head of the exporter, read whole from the connection, checked
// against the framing rules before the HTTP library sees any of it. The
// rules are stricter than the library's parser: whatever could be framed
// in two ways (a bare line feed, blanks before a header's colon, a folded
// line, two lengths, a length beside a transfer coding) is refused, so that
// no byte the exporter did not frame as a head is ever read as one. No I/O,
// so that it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <string>

namespace probe {

enum class head_framing {
    complete,       // a whole head, each line ending in CR LF
    malformed,      // 400: a byte or line no reading of the head may disagree on
    announces_body, // 413: a non-zero Content-Length or a Transfer-Encoding
};

struct request_head {
    std::string for_library; // request line without the query, then the header lines
    std::string target;      // the request target as sent
    std::string reason;      // why it was refused, one line
};

// Checks a whole head, from the request line through the empty line that
// ends it ("\r\n\r\n"). On `complete` and `announces_body` `out` holds its
// parts; on `malformed` out->reason says why. A request line that is not
// METHOD SP TARGET SP VERSION goes to the library as it came, which refuses
// it.
head_framing frame_head(const std::string& head, request_head* out);

// Whether text[from, end) holds a line feed without a carriage return
// before it, or a carriage return followed by anything but a line feed (one
// that ends the text may still be followed by one).
bool has_bare_line_break(const std::string& text, size_t from);

// A header's value compared with `token` as HTTP compares names and tokens:
// ASCII letters in either case.
bool same_token(const std::string& value, const char* token);

} // namespace probe
