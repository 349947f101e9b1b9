// The MQTT front-end's rows: a device report's way to a subscriber, a
// command's round trip through the broker, and what the MQTT work costs the
// server with 24 loads.
#ifndef JOULEBRAKE_BENCH_MQTT_BENCH_H
#define JOULEBRAKE_BENCH_MQTT_BENCH_H

#include <cstdint>

#include "table.h"

namespace jb::bench {

void mqtt_rows(int seconds, Table &table);

// What the MQTT rows and the fleet's share: a free loopback port, a wait
// until a broker listens on one, and the wall clock in Unix microseconds.
int free_port();
void wait_for_listener(int port);
int64_t unix_us();

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_MQTT_BENCH_H
