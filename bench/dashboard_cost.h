// What the dashboard page costs the browser that shows it: joulebrake serve
// on two simulated loads polled 100 times a second, the page open in headless
// Chromium, and the CPU of all the browser's processes read from /proc.
#ifndef JOULEBRAKE_BENCH_DASHBOARD_COST_H
#define JOULEBRAKE_BENCH_DASHBOARD_COST_H

#include "table.h"

namespace jb::bench {

// The browser's share of one core over seconds, and the server's beside it.
// Without Chromium the row says so and nothing is measured.
void dashboard_cost(Table &table, int seconds);

}  // namespace jb::bench

#endif
