// How soon a caller learns of a report: woken by the controller's condition
// variable (jb_controller_wait_for_update) or by poll() on its event
// descriptor, in alternating rounds on one controller.
#ifndef JOULEBRAKE_BENCH_EVENT_WAKE_H
#define JOULEBRAKE_BENCH_EVENT_WAKE_H

#include <string>

#include "table.h"

namespace jb::bench {

void event_wake_rows(const std::string &port, int rounds, Table &table);

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_EVENT_WAKE_H
