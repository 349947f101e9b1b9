// The MQTT front-end's rows: a device report's way to a subscriber, a
// command's round trip through the broker, and what the MQTT work costs the
// server with 24 loads.
#ifndef JOULEBRAKE_BENCH_MQTT_BENCH_H
#define JOULEBRAKE_BENCH_MQTT_BENCH_H

#include "table.h"

namespace jb::bench {

void mqtt_rows(int seconds, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_MQTT_BENCH_H
