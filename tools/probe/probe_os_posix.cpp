#include "probe_os.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

// Takes the first entry of the wanted family. *address is written only for AF_INET; for AF_INET6
// the result says merely that such an address exists.
static bool look_up(const std::string& host, int family, uint32_t* address) {
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    bool ok = false;
    for (const addrinfo* entry = found; entry != nullptr && !ok; entry = entry->ai_next) {
        if (entry->ai_family != family) {
            continue;
        }
        if (family == AF_INET6) {
            ok = true;
        } else if (entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr,
                        4);
            ok = true;
        }
    }
    freeaddrinfo(found);
    return ok;
}

static host_address look_up_host(const std::string& host) {
    host_address result;
    if (look_up(host, AF_INET, &result.address)) {
        return result;
    }
    // A failed look_up leaves the address untouched, so this assignment settles it. Text of digits
    // and dots alone cannot be a name, which spares it the IPv6 query.
    result.address = parse_ipv4_text(host);
    if (result.address == address_none &&
        host.find_first_not_of("0123456789.") != std::string::npos) {
        uint32_t unused;
        result.ipv6_only = look_up(host, AF_INET6, &unused);
    }
    return result;
}

std::vector<host_address> look_up_hosts(const std::vector<std::string>& hosts) {
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        // One result per host, in order, failures included, so positions match the input.
        addresses.push_back(look_up_host(host));
    }
    return addresses;
}

uint32_t parse_ipv4_text(const std::string& text) {
    return inet_addr(text.c_str());
}

long open_file_limit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(limit.rlim_cur);
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int stderr_columns() {
    winsize size = {};
    // A terminal may report 0 columns; that counts as unknown and gives 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace probe
