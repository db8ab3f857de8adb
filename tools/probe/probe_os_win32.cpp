#include "probe_os.h"

// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstring>
#include <io.h>
#include <stdio.h>

namespace probe {

void* alloc_target_block(size_t size) {
    // Flags of 0 mean the block is not zeroed and failure comes back as null. It belongs to the
    // process heap, so only release_target_block may free it.
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void release_target_block(void* block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

static uint32_t resolve_host(const std::string& host) {
    const hostent* entry = gethostbyname(host.c_str());
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
        entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
        uint32_t address;
        std::memcpy(&address, entry->h_addr_list[0], 4);
        return address;
    }
    return inet_addr(host.c_str());
}

std::vector<uint32_t> resolve_hosts(const std::vector<std::string>& hosts) {
    WSADATA data;
    bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    std::vector<uint32_t> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        addresses.push_back(resolve_host(host));
    }
    if (started) {
        WSACleanup();
    }
    return addresses;
}

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges are inclusive: a window from column 0 to 119 is 120 wide.
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
}

} // namespace probe
