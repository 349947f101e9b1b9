// The HTTP front-end: the JSON API under /api, its event streams, and the
// dashboard page, on one listening address.
#ifndef JOULEBRAKE_SERVE_HTTP_HTTP_FRONT_END_H
#define JOULEBRAKE_SERVE_HTTP_HTTP_FRONT_END_H

#include "../front_end.h"

namespace jb::serve::http {

// The listening address and the token file.
void check(const ServeOptions &options);

// Listens on options.http.listen with a token read from the token file or
// made fresh, and prints the address to open on stdout (with the fresh token).
RunningFrontEnd start(ServeContext &context);

}  // namespace jb::serve::http

#endif
