// How soon a caller learns of a report: woken by the controller's condition
// variable (jb_controller_wait_for_update) or by poll() on its event
// descriptor, in alternating rounds on one controller; and the same
// choice in the Python package.
#ifndef JOULEBRAKE_BENCH_EVENT_WAKE_H
#define JOULEBRAKE_BENCH_EVENT_WAKE_H

#include <string>

#include "table.h"

namespace jb::bench {

void event_wake_rows(const std::string &port, int rounds, Table &table);

// The Python package's two ways of following the same updates: a thread in
// Controller.wait_for_update, and joulebrake.aio on an event loop.
void python_update_rows(const std::string &port, int rounds, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_EVENT_WAKE_H
