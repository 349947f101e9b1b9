// The controller's records as JSON, in the shape every front-end sends: the
// tool's --json output, the server's HTTP API and its event stream. Field
// names follow report_json: values in whole units with the unit in the name,
// milli-unit values with exactly three decimals.
#ifndef JOULEBRAKE_HOST_CONTROLLER_JSON_H
#define JOULEBRAKE_HOST_CONTROLLER_JSON_H

#include <optional>

#include "joulebrake/controller.h"
#include "report_format.h"

namespace jb::host {

// state, connected, port, report (null before the first one), capabilities
// and limits (each mode's, in its unit; null before the first connection),
// mode and target, load_on, the restorable target, series_resistance,
// last_error and last_error_kind, last_command, report_seq and
// report_time_us (the host's CLOCK_MONOTONIC at the latest report), counters.
JsonObject snapshot_json(const jb_controller_snapshot &snapshot);

// Whether the load's input is on, as every front-end shows it. From the
// target this process set, where it set one since the load connected (the
// load-off target, current 0, is off); else from the load's report: current
// drawn is on, none drawn with remote control released is off, and none
// drawn under remote control (a load found as another program left it)
// cannot be told: nullopt, never a guessed off.
std::optional<bool> load_on(const jb_controller_snapshot &snapshot);

// id, kind, status ("done" or "dropped"), ok, result, error, error_kind, and
// report and series_resistance when the command returned them.
JsonObject outcome_json(const jb_command_outcome &outcome);

// A target in its mode's unit: {"mode": "current", "target": 1.500}.
JsonObject target_json(jb_mode mode, uint32_t value);

}  // namespace jb::host

#endif
