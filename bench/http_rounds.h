// The HTTP front-end of joulebrake serve against its floors: a command and
// a snapshot over a kept-alive connection from a client with Linux's
// delayed ACKs, beside a one-thread C HTTP server's round trip with the same
// reply and the controller's own round trip, in interleaved rounds.
#ifndef JOULEBRAKE_BENCH_HTTP_ROUNDS_H
#define JOULEBRAKE_BENCH_HTTP_ROUNDS_H

#include "table.h"

namespace jb::bench {

void http_rounds(int rounds, int exchanges, int warmup, Table &table);

// 500 kept-alive connections that each ask for a snapshot and 64 event
// streams, opened at once: how many were answered, and the server's CPU at
// rest with them.
void http_idle_connections(Table &table, int seconds);

}  // namespace jb::bench

#endif
