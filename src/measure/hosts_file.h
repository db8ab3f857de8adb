// Names from a file in the format of /etc/hosts ("ADDRESS NAME..." a line,
// # comments), looked up there instead of through the system's resolver.
#ifndef SORVANE_MEASURE_HOSTS_FILE_H
#define SORVANE_MEASURE_HOSTS_FILE_H

#include "measure/resolve.h"

#include <string>
#include <unordered_map>

// Lower-cased name -> its first IPv4 entry and the text of its first IPv6
// entry (read later, by the library's resolve step); a name with IPv6
// entries only is kept as not found (in IPv4) with ipv6_only set. An unreadable file gives no
// names.
using hosts_table = std::unordered_map<std::string, host_lookup>;
hosts_table read_hosts_file(const char* path);
hosts_table parse_hosts_text(const std::string& text);

#endif
