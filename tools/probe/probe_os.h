// What sorvane-probe needs from the operating system, one file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

constexpr uint32_t address_none = 0xFFFFFFFFu;

// A block on the heap from which sorvanefree() releases target records: the
// process heap on Windows, malloc elsewhere. Null when none is left.
void* alloc_target_block(size_t size);
// For records the library never took over.
void release_target_block(void* block);

// What a host text names: an IPv4 address in network order, or address_none.
// ipv6_only tells a name that has IPv6 addresses but no IPv4 one from a name
// that does not resolve at all, for the message.
struct host_address {
    uint32_t address = address_none;
    bool ipv6_only = false;
};

// Looks each host up with the system resolver the way the library does: a
// name look-up first (its first IPv4 address), the dotted-decimal conversion
// when it fails.
std::vector<host_address> look_up_hosts(const std::vector<std::string>& hosts);

// The dotted-decimal conversion alone (inet_addr): address_none when the text
// is not an IPv4 address.
uint32_t parse_ipv4_text(const std::string& text);

// How many descriptors (files, sockets) the process may have open at once;
// -1 when there is no such limit or it cannot be read.
long open_file_limit();

bool stderr_is_terminal();
// Columns of the terminal on stderr; 80 when unknown.
int stderr_columns();

} // namespace probe
