// What sorvane-probe needs from the operating system, one file per platform.
#pragma once

#include <array>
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

// What a host text names: an IPv4 address in network order, or address_none,
// or else an IPv6 address (has_ipv6) with its zone; one family, the one
// measured. ipv6_only tells a name that has IPv6 addresses but no IPv4 one
// from a name that does not resolve at all, for the message, when IPv4 only
// was asked for.
struct host_address {
    uint32_t address = address_none;
    bool ipv6_only = false;
    bool has_ipv6 = false;
    std::array<uint8_t, 16> address6 = {}; // network order
    std::string zone;                      // of a link-local address; empty when none
};

// An IPv4 address (network order) as a host_address.
inline host_address ipv4_host(uint32_t address) {
    host_address host;
    host.address = address;
    return host;
}

// Which of a name's families a look-up gives: SORVANE_RESOLVE_* as the
// library reads it (its default: the IPv4 address when the name has one,
// else the IPv6 one).
enum class look_up_family { by_default, ipv4, ipv6 };

// Looks each host up with the system resolver the way the library does: a
// name look-up first (its first address of the family asked for), the
// dotted-decimal conversion when it fails and IPv4 may be measured.
std::vector<host_address> look_up_hosts(const std::vector<std::string>& hosts,
                                        look_up_family family = look_up_family::ipv4);

// The dotted-decimal conversion alone (inet_addr): address_none when the text
// is not an IPv4 address.
uint32_t parse_ipv4_text(const std::string& text);

// How many descriptors (files, sockets) the process may have open at once;
// -1 when there is no such limit or it cannot be read.
long open_file_limit();

// Raises the process's limit of open descriptors towards `wanted`, as far
// as its hard limit allows; the limit is left as it is where there is none.
void raise_open_file_limit(long wanted);

// A child process running this program again, with a pipe to its standard
// input and one from its standard output.
struct child_process {
    long id = -1;        // -1: none
    int to_child = -1;   // write end of its standard input
    int from_child = -1; // read end of its standard output
};

// Starts this program's own executable with `argument` as its only
// argument: the child gets its two pipes and standard error, no other
// descriptor, and no blocked signal. False, with `*error` set, when it
// cannot be started (always on Windows, whose exporter is not built).
bool start_own_child(const char* argument, child_process* out, std::string* error);
// Kills the child at once, waits for it to end and closes both pipes;
// `*child` is then none.
void end_child(child_process* child);

// In the child: what the work reads and writes. Its standard output goes
// to standard error from here on, so that nothing printed by mistake can
// mix with the work's output; it dies with the thread that started it, and
// leaves Ctrl-C to its parent, which ends it.
void become_child(int* input, int* output);

// Whole blocks through a pipe; false when it closed or failed first.
bool write_all(int fd, const void* data, size_t size);
bool read_all(int fd, void* data, size_t size);
// Indices into `fds` of those readable (or closed) within `timeout_ms`.
std::vector<size_t> wait_readable(const std::vector<int>& fds, int timeout_ms);

bool stderr_is_terminal();
// Columns of the terminal on stderr; 80 when unknown.
int stderr_columns();

} // namespace probe
