// Who holds a port: the processes that have it open, as /proc shows them, so
// that "port already in use" can name ModemManager, a serial console or
// another joulebrake. What /proc hides (other users' processes, for a user
// who is not root) is not named.
#ifndef JOULEBRAKE_TOOLS_PORT_HOLDERS_H
#define JOULEBRAKE_TOOLS_PORT_HOLDERS_H

#include <string>

#include "joulebrake/common.h"

namespace jb::cli {

// "PID 812 (ModemManager), PID 4051 (joulebrake)": every other process with
// a descriptor on the node path leads to; "" when none is to be seen.
std::string port_holders(const std::string &path);

// text, with "; held by HOLDERS" when the port has holders to name.
std::string with_port_holders(const std::string &text, const std::string &path);

// A refused open's text with what the user can do about it: a busy port's
// holders, or the group to join for a port without the right to it.
std::string explain_refusal(const std::string &text, jb_error_kind kind, const std::string &path);

}  // namespace jb::cli

#endif
