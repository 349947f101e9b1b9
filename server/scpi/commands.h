// The instrument's command tree: every header it knows, in long and short
// form with its optional nodes, and the SCPI rule for the current path
// between the units of one message.
#ifndef JOULEBRAKE_SERVE_SCPI_COMMANDS_H
#define JOULEBRAKE_SERVE_SCPI_COMMANDS_H

#include <optional>
#include <span>
#include <string_view>

#include "syntax.h"

namespace jb::scpi {

enum class Command {
    none,
    // IEEE 488.2 common commands
    idn,
    rst,
    cls,
    esr,
    ese,
    stb,
    opc,
    wai,
    // the load
    function,
    current,
    voltage,
    power,
    resistance,
    input,
    system_remote,
    system_local,
    system_error_next,
    system_error_count,
    system_version,
    measure_current,
    measure_voltage,
    measure_power,
    fetch_current,
    fetch_voltage,
    fetch_power,
    questionable_condition,
};

// One node: its long form, whose upper-case letters are the short form
// ("CURRent" is CURR or CURRENT), whether it may be left out, the command
// that ends here (none: the header must go on) and the nodes below.
struct Node {
    std::string_view name;
    bool optional = false;
    Command command = Command::none;
    std::span<const Node> children{};
};

// Whether a command exists as a setting (no '?'), as a query, or both.
struct Forms {
    bool set;
    bool query;
};
Forms forms_of(Command command);

// Where relative headers start: the root, or the node before the last
// mnemonic of the previous unit of the same message.
using Path = const Node *;
Path root_path();

struct Resolved {
    Command command;
    Path next_path;  // where the next unit's header starts
};

// The command a unit names from path (or, when it names none there, from
// the root), or nothing for an undefined header (unknown mnemonics, a node
// that is not a command, a form that does not exist). Common commands
// resolve by name and leave the path as it was.
std::optional<Resolved> resolve(Path path, const ProgramUnit &unit);

// Whether a mnemonic, in any letter case, is the short or long form of name.
bool mnemonic_matches(std::string_view name, std::string_view mnemonic);

}  // namespace jb::scpi

#endif
