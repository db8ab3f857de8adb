// The command line of sorvane-echo: each option declared once, read into
// the settings (decision/echo_settings.h), and --help.
#pragma once

#include "decision/echo_settings.h"

#include <string>
#include <vector>

namespace echo {

// "ADDR[:PORT][,delay=MS][,jitter=MS][,loss=PERCENT][,duplicate=PERCENT]";
// ADDR a dotted IPv4 address or an IPv6 one in brackets ("[::1]:7007",
// "[fe80::1%eth0]").
bool parse_listen(const std::string& text, listener_config* wanted, std::string* error);

// Parses args (without the program name). Returns -1 to go on with the
// filled config, otherwise the exit status: 0 after --help or --version, 2
// for a bad command line (one line starting "sorvane-echo:" on stderr).
int parse_options(const std::vector<std::string>& args, config* out);

} // namespace echo
