// The MQTT front-end as one of `joulebrake serve`'s front-ends: on when the
// options name a broker (--mqtt or [mqtt] url in the file).
#ifndef JOULEBRAKE_SERVE_MQTT_MQTT_SERVE_H
#define JOULEBRAKE_SERVE_MQTT_MQTT_SERVE_H

#include "../front_end.h"

namespace jb::serve::mqtt {

// The broker's address, the names, the certificate and password files.
void check(const ServeOptions &options);

// Connects in the background (an unreachable broker is tried again; one that
// refuses us stops the server through context.fail) and publishes every load.
RunningFrontEnd start(ServeContext &context);

}  // namespace jb::serve::mqtt

#endif
