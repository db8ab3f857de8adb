// The exporter's request heads as they come off a connection: any bytes give
// a head whose parts carry no line break of their own, or a refusal with a
// one-line reason; a head that could be split in two ways is never accepted.
#include "exporter/http_head.h"
#include "fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // As the reader hands it over: cut at the first empty line.
    size_t end = text.find("\r\n\r\n");
    std::string head = end == std::string::npos ? text + "\r\n\r\n" : text.substr(0, end + 4);

    probe::request_head parts;
    probe::head_framing framing = probe::frame_head(head, &parts);
    if (framing == probe::head_framing::malformed) {
        FUZZ_CHECK(!parts.reason.empty());
        FUZZ_CHECK(parts.reason.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(parts.reason.empty());
    FUZZ_CHECK(!probe::has_bare_line_break(head, 0));
    FUZZ_CHECK(!probe::has_bare_line_break(parts.for_library, 0));
    FUZZ_CHECK(parts.target.find_first_of("\r\n") == std::string::npos);
    // The library's copy ends where the head does, and holds one empty line.
    FUZZ_CHECK(parts.for_library.size() >= 4);
    FUZZ_CHECK(parts.for_library.compare(parts.for_library.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(parts.for_library.find("\r\n\r\n") == parts.for_library.size() - 4);
    // Reading the head in pieces finds no bare line break either.
    for (size_t from = 0; from < head.size(); from += 7) {
        FUZZ_CHECK(!probe::has_bare_line_break(head.substr(0, from + 1), from));
    }
    // Framing is the same however the header names are spelled in case.
    std::string upper = head;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    probe::request_head upper_parts;
    FUZZ_CHECK(probe::frame_head(upper, &upper_parts) == framing);
    return 0;
}
