// The cost of joulebrake serve's event streams: the server as a process of
// its own on one simulated load polled 10 times a second, with 20 clients
// following its events (and 2 that never read theirs).
#ifndef JOULEBRAKE_BENCH_SERVE_EVENTS_H
#define JOULEBRAKE_BENCH_SERVE_EVENTS_H

#include "table.h"

namespace jb::bench {

// Server CPU beyond its own with no client, the delay from each report to
// its arrival at a live client, and the server's memory over the run.
void serve_event_clients(Table &table, int seconds);

}  // namespace jb::bench

#endif
