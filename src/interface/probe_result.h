// Creation and release of the result records.
#ifndef SORVANE_INTERFACE_PROBE_RESULT_H
#define SORVANE_INTERFACE_PROBE_RESULT_H

#include "sorvane.h"

// A zeroed result with one target_result per target, pushed at the head, so
// the list holds the host's order reversed. Null when memory ran out; nothing
// is then left allocated and the targets are untouched.
probe_result* new_probe_result(probe_target* targets, int32_t rounds);

// Frees every target_result with the probe_target it points to, then the
// result. Null is ignored.
void free_probe_result(probe_result* result);

#endif
