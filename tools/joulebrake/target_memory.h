// The last target `set` sent to each port, kept in a small file of the
// user's, so that `on` in a later run can send it again. The load itself
// forgets a target once it is switched off, and so does the library with
// the process that set it.
#ifndef JOULEBRAKE_TOOLS_TARGET_MEMORY_H
#define JOULEBRAKE_TOOLS_TARGET_MEMORY_H

#include <optional>
#include <string>

#include "options.h"

namespace jb::cli {

// $XDG_STATE_HOME/joulebrake/targets, else ~/.local/state/joulebrake/targets;
// empty when neither variable is set.
std::string target_memory_path();

// The target remembered for the port, as given on the command line.
std::optional<SetArgs> recall_target(const std::string &port);

// Remembers a non-zero target for the port (a zero one restores nothing);
// empty on success, else why it could not.
std::string remember_target(const std::string &port, const SetArgs &target);

}  // namespace jb::cli

#endif
