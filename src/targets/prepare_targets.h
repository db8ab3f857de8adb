// Gives every target an IPv4 address and a first status, and counts the
// usable ones.
#ifndef SORVANE_TARGETS_PREPARE_TARGETS_H
#define SORVANE_TARGETS_PREPARE_TARGETS_H

#include "sorvane.h"

// Resolves every target of the list; returns how many are usable (status 0).
int32_t prepare_targets(probe_target* targets);

// The IPv4 address (network order) of a 16-byte host field, or 0xFFFFFFFF.
// A field without a NUL inside it does not resolve.
uint32_t resolve_host(const char* host);

#endif
