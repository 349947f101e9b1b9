// The HTTP server libraries the server was measured on before its move, side by side: each a
// minimal server in a process of its own (bench/http_candidate.h) against
// the one-thread blocking floor, the same GETs and handed-off POSTs in
// interleaved rounds, then 500 idle kept-alive connections on each.
#ifndef JOULEBRAKE_BENCH_HTTP_CANDIDATES_H
#define JOULEBRAKE_BENCH_HTTP_CANDIDATES_H

#include "table.h"

namespace jb::bench {

void http_candidates(int rounds, int exchanges, int warmup, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_HTTP_CANDIDATES_H
