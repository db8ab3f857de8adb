#include "exporter/http_head.h"

#include <cctype>
#include <cstring>

namespace probe {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The characters of a header name (a token).
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Bytes a header value may hold: visible ASCII, blanks and any byte from
// 0x80 up; control characters never.
bool is_value_byte(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

head_framing refused(request_head* out, const std::string& reason) {
    out->reason = reason;
    return head_framing::malformed;
}

} // namespace

bool same_token(const std::string& value, const char* token) {
    size_t length = std::strlen(token);
    if (value.size() != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (lower(value[i]) != lower(token[i])) {
            return false;
        }
    }
    return true;
}

bool has_bare_line_break(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return true;
        }
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') {
            return true;
        }
    }
    return false;
}

head_framing frame_head(const std::string& head, request_head* out) {
    *out = request_head();
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        return refused(out, "the request head does not end in an empty line");
    }
    if (has_bare_line_break(head, 0)) {
        return refused(out, "a line of the request head ends without CR LF");
    }
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    std::string rest = head.substr(line_end);
    if (first == std::string::npos || last == first) {
        out->for_library = head;
    } else {
        out->target = line.substr(first + 1, last - first - 1);
        std::string path = out->target.substr(0, out->target.find('?'));
        out->for_library = line.substr(0, first + 1) + path + line.substr(last) + rest;
    }

    int lengths = 0;
    int codings = 0;
    bool nonzero_length = false;
    // Header lines from after the request line up to the empty one.
    for (size_t at = line_end + 2; at + 2 < head.size();) {
        size_t end = head.find("\r\n", at);
        std::string header = head.substr(at, end - at);
        at = end + 2;
        if (header[0] == ' ' || header[0] == '\t') {
            return refused(out, "a header line is folded onto the one before it");
        }
        size_t colon = 0;
        while (colon < header.size() && is_token_char(header[colon])) {
            ++colon;
        }
        if (colon == 0 || colon == header.size() || header[colon] != ':') {
            return refused(out, "a header line is not NAME: VALUE (no blank before the colon)");
        }
        std::string value = trimmed(header.substr(colon + 1));
        for (char c : value) {
            if (!is_value_byte(c)) {
                return refused(out, "a header value holds a control character");
            }
        }
        std::string name = header.substr(0, colon);
        if (same_token(name, "content-length")) {
            ++lengths;
            if (value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                return refused(out, "Content-Length is not one decimal number");
            }
            nonzero_length = value.find_first_not_of('0') != std::string::npos;
        } else if (same_token(name, "transfer-encoding")) {
            ++codings;
        }
    }
    if (lengths > 1 || codings > 1) {
        return refused(out, "Content-Length or Transfer-Encoding is given twice");
    }
    if (lengths == 1 && codings == 1) {
        return refused(out, "both Content-Length and Transfer-Encoding are given");
    }
    return nonzero_length || codings == 1 ? head_framing::announces_body : head_framing::complete;
}

} // namespace probe
