// The tool's commands. Each returns the exit status of a run that went to
// its end and throws Failure when it gives up.
#ifndef JOULEBRAKE_TOOLS_COMMANDS_H
#define JOULEBRAKE_TOOLS_COMMANDS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "joulebrake/ports.h"
#include "options.h"

namespace jb::cli {

// The serial ports that may be loads; --probe opens each in turn.
int run_ports(const CommonOptions &options, const PortsArgs &args);
// The same list as the library reads it, for the other commands; Failure
// when it cannot be read.
std::vector<jb_port_info> list_ports(const CommonOptions &options);

// One-shot commands through the app layer: open, one or two exchanges, close.
int run_info(const CommonOptions &options);
int run_read(const CommonOptions &options);
int run_set(const CommonOptions &options, const SetArgs &args);
int run_on(const CommonOptions &options);  // the last target set on the port, again
int run_off(const CommonOptions &options);
int run_remote(const CommonOptions &options, bool on);
int run_series(const CommonOptions &options, std::optional<uint16_t> value);

// Long-running commands through the controller; they end safe.
int run_watch(const CommonOptions &options, const WatchArgs &args);
int run_discharge(const CommonOptions &options, const DischargeArgs &args);

// The procedure commands on the library's procedures layer.
int run_dcir(const CommonOptions &options, const DcirArgs &args);
int run_profile(const CommonOptions &options, const ProfileArgs &args);
int run_ocp(const CommonOptions &options, const OcpArgs &args);
int run_sweep(const CommonOptions &options, const SweepArgs &args);

}  // namespace jb::cli

#endif
