// The command line of `joulebrake serve`.
#ifndef JOULEBRAKE_SERVE_SERVE_COMMAND_H
#define JOULEBRAKE_SERVE_SERVE_COMMAND_H

#include <CLI/CLI.hpp>

#include "serve_options.h"

namespace jb::serve {

// Adds the serve subcommand to the tool; its arguments land in arguments.
CLI::App *add_serve_command(CLI::App &tool, ServeArguments &arguments);

}  // namespace jb::serve

#endif
