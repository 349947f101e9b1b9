// Opening a port with a pause that its caller may end early: the
// controller's worker ends the pause after opening when a stop is requested,
// instead of sleeping it out. Internal to the library: the app layer and the
// controller include it, callers never see it.
#ifndef JOULEBRAKE_SRC_LINK_OPEN_PAUSE_H
#define JOULEBRAKE_SRC_LINK_OPEN_PAUSE_H

#include <cstddef>

#include "joulebrake/link.h"

struct jb_open_pause {
    // Waits ms milliseconds; false when the wait was cut short and the open
    // is to be abandoned.
    bool (*wait)(void *context, int ms);
    void *context;
};

// The text of an abandoned open, with JB_ERR_STOPPING.
inline constexpr const char *kOpenAbandonedText = "open abandoned: stop requested";

// jb_open_with_reason whose pause goes through pause (null: a plain sleep).
int jb_open_paused(jb_device **device, const char *path, int pause_ms, const jb_open_pause *pause,
                   jb_error_kind *kind, char *error, std::size_t error_size);

#endif  // JOULEBRAKE_SRC_LINK_OPEN_PAUSE_H
