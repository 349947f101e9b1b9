// "serial:SERIAL" names: the app layer resolves them through the ports list
// at every open, so the controller's reconnection finds a load again in
// whichever socket it is plugged into now. Internal to the library.
#ifndef JOULEBRAKE_SRC_LINK_SERIAL_NAME_H
#define JOULEBRAKE_SRC_LINK_SERIAL_NAME_H

#include <cstddef>

#include "joulebrake/ports.h"
#include "open_pause.h"

// The serial number in a "serial:" name; null when name is a path.
const char *jb_serial_in_name(const char *name);

// jb_ports_find_serial whose probes pause through pause (null: a plain
// sleep); a pause cut short ends the search with JB_ERR_STOPPING.
int jb_find_serial_port(const char *sysfs_root, const char *dev_root, const char *serial, int pause_ms,
                        const jb_open_pause *pause, char *path, std::size_t path_size, jb_error_kind *kind,
                        char *error, std::size_t error_size);

#endif  // JOULEBRAKE_SRC_LINK_SERIAL_NAME_H
