// Host texts to addresses, each distinct text looked up once.
#pragma once

#include "domain/target.h"
#include "platform/os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// The environment variable that names a file in the format of /etc/hosts
// ("ADDRESS NAME..." a line, # comments) to take the place of the system's
// name look-ups: tests use it so that no name server is ever asked.
constexpr const char* hosts_file_variable = "SORVANE_PROBE_HOSTS";

// One entry per host, in order, by the library's rule (see look_up_hosts)
// for the family asked for, or from the file named by SORVANE_PROBE_HOSTS
// when that is set. An IPv6 literal is not looked up: it is measured as
// written, whatever the family.
std::vector<host_address> resolve_hosts(const std::vector<std::string>& hosts,
                                        look_up_family family = look_up_family::ipv4);

// The same rule over the text of a hosts file instead of the system's
// resolver: a name's first entry of the family, then (where IPv4 may be
// measured) the dotted-decimal conversion.
std::vector<host_address> resolve_from_hosts_text(const std::vector<std::string>& hosts,
                                                  const std::string& hosts_text,
                                                  look_up_family family = look_up_family::ipv4);

// The look-up family of a request's choice (both is never asked for by one).
look_up_family look_up_family_of(family_choice family);

// The address a host_address holds as the library reads it: dotted IPv4, or
// IPv6 in RFC 5952's form with its %zone; empty when it holds none.
std::string host_address_text(const host_address& address);

// Dotted-decimal text of a network-order address; empty for 0xFFFFFFFF.
std::string address_text(uint32_t address);

} // namespace probe
