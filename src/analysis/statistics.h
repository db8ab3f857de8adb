// Credits captured replies to targets and computes the link figures.
#ifndef SORVANE_ANALYSIS_STATISTICS_H
#define SORVANE_ANALYSIS_STATISTICS_H

#include "engine/address_table.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "sorvane.h"

// Matches slots 0..captured_count-1 to usable targets through the run's
// address table, counting only echoes of stamps sent to the slot's source
// address; fills every usable target's figures and the run's, and marks
// targets without a counted reply PROBE_ERR_NO_REPLY. Expects a fresh result
// and the table of the run whose senders have ended (null: no target was
// usable, so nothing is credited).
void compute_statistics(probe_result* result, const capture_slot* slots, int32_t captured_count,
                        address_table* table);

// Adds one slot to a node's sums if it is a valid probe echo.
void account_reply(target_result* node, capture_slot slot);

// The slot's round trip: its receive stamp less the echoed send stamp and
// the send delay the collector found, mod 2^32.
uint32_t round_trip_us(const capture_slot& slot);

// A whole datagram that carries the probe magic.
bool is_probe_echo(const capture_slot& slot);

// The address whose credited node takes the slot, once compute_statistics
// has chosen the nodes and sorted the stamps: null when the slot comes from
// no usable address or echoes a stamp not sent there. The node counts it
// only if it is also a probe echo.
const table_address* crediting_address(const address_table* table, const capture_slot& slot);

// Population standard deviation from the mean and the root mean square; 0.0
// when rounding makes the variance come out below zero.
double spread_from_rms(double mean, double rms);

// The loss in whole percent (rounded toward zero) of `replies` against
// `expected`; negative when copies outnumber the losses; 100 when nothing
// was expected.
double loss_percent_of(int64_t replies, int64_t expected);

// Lower is better: the mean, plus twice the variance over the mean, plus 1.5
// times the squared loss.
double quality_score(double mean, double sd, double loss);

#endif
