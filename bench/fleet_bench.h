// The fleet page's rows: joulebrake fleet with 1,000 loads' topics published
// through Mosquitto, its CPU per report, its memory per load, and a report's
// way from publication to the page's event stream.
#ifndef JOULEBRAKE_BENCH_FLEET_BENCH_H
#define JOULEBRAKE_BENCH_FLEET_BENCH_H

#include "table.h"

namespace jb::bench {

void fleet_rows(int seconds, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_FLEET_BENCH_H
