// `joulebrake serve`: one process that owns the loads plugged into the host
// and offers them to its front-ends until SIGINT or SIGTERM, then leaves
// every load safe.
#ifndef JOULEBRAKE_SERVE_SERVE_H
#define JOULEBRAKE_SERVE_SERVE_H

#include "serve_options.h"

namespace jb::serve {

// Runs until a stop signal; 0 after a clean stop. Throws host::Failure when
// the server cannot start.
int run_serve(const ServeOptions &options);

}  // namespace jb::serve

#endif
