// What the controller needs of the app layer beyond the public header: an
// open whose pause it can end early. Never included by callers.
#ifndef JOULEBRAKE_SRC_APP_APP_INTERNAL_H
#define JOULEBRAKE_SRC_APP_APP_INTERNAL_H

#include <cstddef>

#include "../link/open_pause.h"
#include "../link/serial_name.h"
#include "joulebrake/app.h"

// jb_app_open_with_reason whose pauses go through pause, and which finds a
// "serial:" name's port under the given roots (null: /sys and /dev).
int jb_app_open_paused(jb_app **app, const char *path, int pause_ms, const jb_open_pause *pause,
                       const char *sysfs_root, const char *dev_root, jb_error_kind *kind, char *error,
                       std::size_t error_size);

#endif  // JOULEBRAKE_SRC_APP_APP_INTERNAL_H
