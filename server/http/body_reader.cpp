/*
 * Wraps a route's handler so that it runs once, after the whole body has been collected into a
 * string, and not at all when reading the body fails.
 */
#include "body_reader.h"

#include <utility>

namespace jb::serve::http {

httplib::Server::HandlerWithContentReader with_body(BodyHandler handler) {
    return [handler = std::move(handler)](const httplib::Request &req, httplib::Response &res,
                                          const httplib::ContentReader &read) {
        std::string body;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            const auto append = [&body](const char *data, std::size_t size) {
                body.append(data, size);
                return true;
            };
            // Returning true keeps the reader going to the form's end; the handler then gets an
            // empty body.
            const auto skip = [](const auto &...) { return true; };
            if (!(req.is_multipart_form_data() ? read(skip, skip) : read(append)))
                return;  // httplib has set the status: 400, or 413 past the largest body
        }
        handler(req, body, res);
    };
}

}  // namespace jb::serve::http
