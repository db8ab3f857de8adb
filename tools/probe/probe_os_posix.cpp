#include "probe_os.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace probe {

void* alloc_target_block(size_t size) {
    return std::malloc(size);
}

void release_target_block(void* block) {
    std::free(block);
}

static uint32_t resolve_host(const std::string& host) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
                uint32_t address;
                std::memcpy(&address,
                            &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
                freeaddrinfo(found);
                return address;
            }
        }
        freeaddrinfo(found);
    }
    return inet_addr(host.c_str());
}

std::vector<uint32_t> resolve_hosts(const std::vector<std::string>& hosts) {
    std::vector<uint32_t> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        addresses.push_back(resolve_host(host));
    }
    return addresses;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int stderr_columns() {
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace probe
