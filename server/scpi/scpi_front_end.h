// The SCPI front-end of joulebrake serve: a SCPI listener (listener.h) on
// the controller of each load that asks for one, the load reached as the
// VISA resource TCPIP::HOST::PORT::SOCKET.
#ifndef JOULEBRAKE_SERVE_SCPI_SCPI_FRONT_END_H
#define JOULEBRAKE_SERVE_SCPI_SCPI_FRONT_END_H

#include <string>
#include <vector>

#include "../front_end.h"
#include "peers.h"

namespace jb::serve::scpi {

struct PlannedListener {
    std::string load;
    ::jb::scpi::ListenAddress address;
};

// Which load listens where, in the order of the loads: a NAME=ADDR:PORT
// entry for its load; one entry without a name, or --scpi-base-port (which
// is 127.0.0.1:PORT), for every other load, on consecutive ports from PORT
// (or each on a free port for 0). The allow-list goes into allow. Throws
// host::Failure (usage) for a malformed entry, an unknown or repeated load,
// two entries without a name, ports past 65535, a bad allow-list entry, or a
// non-loopback address without an allow-list.
std::vector<PlannedListener> plan_listeners(const ServeOptions &options, ::jb::scpi::AllowList &allow);

void check(const ServeOptions &options);

// Starts the planned listeners, prints "scpi NAME: RESOURCE" for each on
// stdout and records the resource with its load; null when none is asked for.
RunningFrontEnd start(ServeContext &context);

}  // namespace jb::serve::scpi

#endif
