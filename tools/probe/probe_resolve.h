// Host texts to IPv4 addresses, each distinct text looked up once.
#pragma once

#include "probe_options.h"
#include "probe_os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// The environment variable that names a file in the format of /etc/hosts
// ("ADDRESS NAME..." a line, # comments) to take the place of the system's
// name look-ups: tests use it so that no name server is ever asked.
constexpr const char* hosts_file_variable = "SORVANE_PROBE_HOSTS";

// One entry per host, in order, by the library's rule (see look_up_hosts),
// or from the file named by SORVANE_PROBE_HOSTS when that is set. An IPv6
// literal is not looked up: it has no IPv4 address (ipv6_only).
std::vector<host_address> resolve_hosts(const std::vector<std::string>& hosts);

// The same rule over the text of a hosts file instead of the system's
// resolver: a name's first IPv4 entry, then the dotted-decimal conversion.
std::vector<host_address> resolve_from_hosts_text(const std::vector<std::string>& hosts,
                                                  const std::string& hosts_text);

// The exporter's look-ups find IPv4 addresses only: with family 6 none of
// them is measured, and each target reads as unresolved.
void keep_family(family_choice family, std::vector<host_address>* addresses);

// Dotted-decimal text of a network-order address; empty for 0xFFFFFFFF.
std::string address_text(uint32_t address);

} // namespace probe
