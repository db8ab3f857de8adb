#include "measure/hosts_file.h"

#include "measure/host_text.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

hosts_table parse_hosts_text(const std::string& text) {
    hosts_table names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line.erase(std::min(line.find('#'), line.size()));
        std::istringstream words(line);
        std::string address;
        if (!(words >> address)) {
            continue;
        }
        bool ipv6 = looks_like_ipv6(address.c_str());
        uint32_t ipv4 = PLAT_ADDRESS_NONE;
        bool is_ipv4 = !ipv6 && parse_dotted_quad(address.c_str(), &ipv4);
        for (std::string name; words >> name;) {
            host_lookup& entry = names[lower_case(name.c_str())];
            if (ipv6) {
                entry.ipv6_only = !entry.found;
                if (entry.ipv6_text.empty()) {
                    entry.ipv6_text = address;
                }
            } else if (!entry.found && is_ipv4) {
                entry.found = true;
                entry.ipv6_only = false;
                entry.address = ipv4;
            }
        }
    }
    return names;
}

hosts_table read_hosts_file(const char* path) {
    std::string text;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return hosts_table();
    }
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, count);
    }
    std::fclose(file);
    return parse_hosts_text(text);
}
