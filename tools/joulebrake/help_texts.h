// The help texts several commands share, and the way they are joined.
#ifndef JOULEBRAKE_TOOLS_HELP_TEXTS_H
#define JOULEBRAKE_TOOLS_HELP_TEXTS_H

#include <initializer_list>
#include <string>

namespace jb::cli {

extern const char *const kUnitsHelp;        // how values carry their units
extern const char *const kPortAndExitHelp;  // PORT from the environment, the exit statuses
// The options of every command, with the library's default open delay.
const std::string &common_options_help();
extern const char *const kSafeEndHelp;  // how the long-running commands end

// The texts as paragraphs, separated by an empty line.
std::string paragraphs(std::initializer_list<std::string> texts);

}  // namespace jb::cli

#endif
