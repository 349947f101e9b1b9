// What the tool tells its user beside the results: errors and changes of the
// link. Each goes to stderr as text and, with --json, also to stdout as an
// object with the type "error" or "link", so a script reading stdout sees it.
#ifndef JOULEBRAKE_TOOLS_NOTICES_H
#define JOULEBRAKE_TOOLS_NOTICES_H

#include <string>

#include "options.h"

namespace jb::cli {

// "joulebrake: MESSAGE"; {"type":"error","message":...,"exit_status":N}.
void notice_error(const CommonOptions &options, const std::string &message, int exit_status);

// The link went down (with the reason) or came back.
void notice_link_lost(const CommonOptions &options, const std::string &reason);
void notice_link_back(const CommonOptions &options);

}  // namespace jb::cli

#endif
