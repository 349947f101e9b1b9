// What the command line asked for, once parsed: the options every command
// shares and the arguments of each command.
#ifndef JOULEBRAKE_TOOLS_OPTIONS_H
#define JOULEBRAKE_TOOLS_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "joulebrake/values.h"
#include "procedure_options.h"

namespace jb::cli {

// The tool is written on the host library's units, shapes and errors.
using namespace jb::host;

struct CommonOptions {
    std::string port;    // a path, or serial:SERIAL
    std::string server;  // --server: a socket path or http://HOST:PORT; empty: look for the local one
    int32_t open_delay_ms = 0;  // main fills the library's default
    bool json = false;
    bool quiet = false;
    std::string sysfs_root;  // where ports and serial: names are looked for; empty: /sys and /dev
    std::string dev_root;
};

// A root as the library takes it: null, its default, when none was given.
inline const char *root_or_default(const std::string &root) {
    return root.empty() ? nullptr : root.c_str();
}

struct PortsArgs {
    bool probe = false;
    std::string udev_rule_port;  // --udev-rule: print the rule for this port instead of the list
};

struct SetArgs {
    jb_mode mode = JB_MODE_CURRENT;
    uint32_t value = 0;  // milli-units of the mode
};

struct WatchArgs {
    uint32_t interval_ms = 1000;
    std::string csv_path;                 // empty: no file
    std::optional<uint64_t> count;        // stop after this many rows
    std::optional<uint32_t> duration_ms;  // stop after this much time
};

}  // namespace jb::cli

#endif
