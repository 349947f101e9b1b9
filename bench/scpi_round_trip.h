// The SCPI front-end's round trips from a client on the same host:
// FETCh:VOLTage? (the latest report, no exchange with the load) and
// MEASure:VOLTage? (a fresh report through the controller), beside the C
// controller's own round trip for the same report.
#ifndef JOULEBRAKE_BENCH_SCPI_ROUND_TRIP_H
#define JOULEBRAKE_BENCH_SCPI_ROUND_TRIP_H

#include <string>

#include "table.h"

namespace jb::bench {

// Interleaved rounds of the three on a controller driving the simulator at
// path; adds their rows to the table.
void scpi_round_trips(const std::string &path, int rounds, int exchanges, int warmup, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_SCPI_ROUND_TRIP_H
