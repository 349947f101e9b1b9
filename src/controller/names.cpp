// The names of the controller's states, command kinds and command statuses.
#include "../common/name_table.h"
#include "controller_internal.h"

namespace {

using jb::detail::indexed_by_value;
using jb::detail::Named;

// Indexed by the state's value, from JB_CONN_STOPPED at 0 to JB_CONN_RECONNECT_WAIT at 3.
constexpr std::array<Named, 4> kStateNames = {{{JB_CONN_STOPPED, "stopped"},
                                               {JB_CONN_CONNECTING, "connecting"},
                                               {JB_CONN_CONNECTED, "connected"},
                                               {JB_CONN_RECONNECT_WAIT, "reconnect_wait"}}};
// A state added at the end needs a row above and its name here in place of JB_CONN_RECONNECT_WAIT.
static_assert(indexed_by_value(kStateNames) && kStateNames.size() == JB_CONN_RECONNECT_WAIT + 1);

// JB_CMD_NONE is refused by jb_controller_queue, yet it keeps a row: index 0 must be filled for
// the other kinds to stand at their values.
constexpr std::array<Named, 11> kKindNames = {{{JB_CMD_NONE, "none"},
                                               {JB_CMD_SET_TARGET, "set_target"},
                                               {JB_CMD_LOAD_ON, "load_on"},
                                               {JB_CMD_LOAD_OFF, "load_off"},
                                               {JB_CMD_RESTORE_TARGET, "restore_target"},
                                               {JB_CMD_SAFE, "safe"},
                                               {JB_CMD_SET_REMOTE, "set_remote"},
                                               {JB_CMD_SET_SERIES_RESISTANCE, "set_series_resistance"},
                                               {JB_CMD_REFRESH_CAPABILITIES, "refresh_capabilities"},
                                               {JB_CMD_GET_SERIES_RESISTANCE, "get_series_resistance"},
                                               {JB_CMD_GET_REPORT, "get_report"}}};
// With JB_CMD_GET_REPORT at 10, the size must be 11.
static_assert(indexed_by_value(kKindNames) && kKindNames.size() == JB_CMD_GET_REPORT + 1);

// JB_COMMAND_QUEUED is 0, the status an outcome slot has from its claim until it is completed or
// dropped.
constexpr std::array<Named, 3> kStatusNames = {
    {{JB_COMMAND_QUEUED, "queued"}, {JB_COMMAND_DONE, "done"}, {JB_COMMAND_DROPPED, "dropped"}}};
static_assert(indexed_by_value(kStatusNames) && kStatusNames.size() == JB_COMMAND_DROPPED + 1);

}  // namespace

extern "C" {

// A value past the last row gives "unknown" and not null, so the result can be printed unchecked;
// the two functions below do the same.
const char *jb_controller_connection_state_name(jb_connection_state state) {
    return jb::detail::name_of(kStateNames, state);
}

const char *jb_controller_command_kind_name(jb_command_kind kind) { return jb::detail::name_of(kKindNames, kind); }

const char *jb_controller_command_status_name(jb_command_status status) {
    return jb::detail::name_of(kStatusNames, status);
}

}  // extern "C"
