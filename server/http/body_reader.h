// A POST route's handler on cpp-httplib, given the request's body.
#ifndef JOULEBRAKE_SERVE_HTTP_BODY_READER_H
#define JOULEBRAKE_SERVE_HTTP_BODY_READER_H

#include <httplib.h>

#include <functional>
#include <string>

namespace jb::serve::http {

using BodyHandler = std::function<void(const httplib::Request &, const std::string &body, httplib::Response &)>;

// httplib (before 0.28) reads the body of a request without Content-Length
// or Transfer-Encoding until the client closes, which a client waiting for
// its answer never does: `curl -X POST` got a 400 after the read timeout.
// Such a request has no body (RFC 9112, 6.3), so nothing is read, and a
// route that needs one refuses the empty text as it would any other. A
// form's parts are read past, never taken for the body.
httplib::Server::HandlerWithContentReader with_body(BodyHandler handler);

}  // namespace jb::serve::http

#endif
