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

// Resolves each host text the way the library does: a name look-up first,
// the dotted-decimal conversion when it fails. IPv4 in network order, or
// address_none.
std::vector<uint32_t> resolve_hosts(const std::vector<std::string>& hosts);

bool stderr_is_terminal();
// Columns of the terminal on stderr; 80 when unknown.
int stderr_columns();

} // namespace probe
