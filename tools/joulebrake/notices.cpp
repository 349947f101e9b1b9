// Errors and link events, as text on stderr and as JSON on stdout.
#include "notices.h"

#include <cstdio>

#include "report_format.h"

namespace jb::cli {

// The text goes to stderr even with --quiet or --json. The exit status is only reported here; the
// caller still has to return it.
void notice_error(const CommonOptions &options, const std::string &message, int exit_status) {
    std::fprintf(stderr, "joulebrake: %s\n", message.c_str());
    if (options.json)
        print_json_line(JsonObject("error").add_text("message", message).add_int("exit_status", exit_status));
}

// Needs options.port filled in, because the port is how a reader tells which link is meant.
void notice_link_lost(const CommonOptions &options, const std::string &reason) {
    std::fprintf(stderr, "joulebrake: %s: link lost (%s); reconnecting\n", options.port.c_str(),
                 reason.c_str());
    if (options.json)
        print_json_line(JsonObject("link")
                            .add_text("event", "lost")
                            .add_text("port", options.port)
                            .add_text("reason", reason));
}

// Shares the type "link" with the lost notice, so a script tells the two apart by "event": "lost"
// or "connected".
void notice_link_back(const CommonOptions &options) {
    std::fprintf(stderr, "joulebrake: %s: connected again\n", options.port.c_str());
    if (options.json)
        print_json_line(JsonObject("link").add_text("event", "connected").add_text("port", options.port));
}

}  // namespace jb::cli
