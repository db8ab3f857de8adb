/*
 * Implements the same operating system layer with Win32, Winsock and the C runtime's descriptors.
 * Look-ups run between WSAStartup and WSACleanup and give IPv4 addresses, with an IPv6 query only
 * to explain a failure. Child processes are not available: start_own_child fails with a message,
 * end_child just resets the record and wait_readable returns nothing. Block transfers go through
 * _read and _write in limited chunks.
 */
#include "platform/os.h"

// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace probe {

void* alloc_target_block(size_t size) {
    // Memory from the process heap has to go back through HeapFree on that heap, not through
    // free().
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void release_target_block(void* block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

static bool has_ipv6_address(const std::string& host) {
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    bool any = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        any = any || entry->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    return any;
}

// IPv4 only: the exporter, which asks for IPv6, is not built for Windows.
static host_address look_up_host(const std::string& host) {
    host_address result;
    const hostent* entry = gethostbyname(host.c_str());
    // The length check makes sure that the four bytes copied below are really there.
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
        entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
        std::memcpy(&result.address, entry->h_addr_list[0], 4);
        return result;
    }
    result.address = parse_ipv4_text(host);
    if (result.address == address_none &&
        host.find_first_not_of("0123456789.") != std::string::npos) {
        result.ipv6_only = has_ipv6_address(host);
    }
    return result;
}

std::vector<host_address> look_up_hosts(const std::vector<std::string>& hosts, look_up_family) {
    WSADATA data;
    // Winsock must be started before any look-up. Starts are counted per process, so the matching
    // WSACleanup undoes only this one and must not run when the start failed.
    bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        addresses.push_back(look_up_host(host));
    }
    if (started) {
        WSACleanup();
    }
    return addresses;
}

uint32_t parse_ipv4_text(const std::string& text) {
    return inet_addr(text.c_str());
}

long open_file_limit() {
    return -1; // sockets are handles, which have no such per-process limit
}

void raise_open_file_limit(long) {} // sockets are handles, without such a limit

// The exporter, the only user of child processes, is built for Linux only.
bool start_own_child(const char*, child_process*, std::string* error) {
    *error = "child processes are not made on Windows";
    return false;
}

void end_child(child_process* child) {
    *child = child_process();
}

void become_child(int* input, int* output) {
    // In text mode the runtime would turn each newline byte written into two bytes and take Ctrl-Z
    // in the input as its end, which corrupts binary blocks.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    *input = 0;
    *output = 1;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // _write takes an unsigned count but returns an int, so a chunk is at most 1 GiB: a block
        // of 2.5 GiB goes out in at least three rounds.
        unsigned chunk = size > 1u << 30 ? 1u << 30 : static_cast<unsigned>(size);
        int written = _write(fd, bytes, chunk);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        unsigned chunk = size > 1u << 30 ? 1u << 30 : static_cast<unsigned>(size);
        int got = _read(fd, bytes, chunk);
        // Zero is end of file and -1 an error; either one before the block is complete makes it
        // fail.
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

std::vector<size_t> wait_readable(const std::vector<int>&, int) {
    // Returns at once without waiting for the timeout, so a loop around it would spin.
    return {};
}

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges are inclusive: a window from column 0 to 79 is 80 wide.
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
}

} // namespace probe
