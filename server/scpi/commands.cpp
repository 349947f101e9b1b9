// The tree as constexpr tables, and the resolution of a header against it.
#include "commands.h"

#include <array>
#include <vector>

namespace jb::scpi {
namespace {

using C = Command;

// [:LEVel][:IMMediate] below each level command.
template <Command command>
struct LevelNodes {
    // Turns a parsed header into a command by walking constant trees of nodes. resolve() picks the
    // starting node, match() searches below it with backtracking over optional nodes, and
    // forms_of() decides whether the setting or query asked for exists. The node returned as
    // next_path goes back into resolve() for the next unit of the message. Paths are plain
    // pointers into these static tables, so they stay valid and need no owner.
    static constexpr Node immediate[] = {{"IMMediate", true, command, {}}};
    // Both nodes carry the same command, so CURR, CURR:LEV, CURR:IMM and CURR:LEV:IMM all name the
    // current setting.
    static constexpr Node level[] = {{"LEVel", true, command, immediate}};
};

// [:DC] below each measured quantity.
template <Command command>
struct DcNodes {
    static constexpr Node dc[] = {{"DC", true, command, {}}};
};

constexpr Node kSource[] = {
    {"FUNCtion", false, C::function, {}},
    {"CURRent", false, C::current, LevelNodes<C::current>::level},
    {"VOLTage", false, C::voltage, LevelNodes<C::voltage>::level},
    {"POWer", false, C::power, LevelNodes<C::power>::level},
    {"RESistance", false, C::resistance, LevelNodes<C::resistance>::level},
};

constexpr Node kInput[] = {{"STATe", true, C::input, {}}};

// NEXT repeats the command of its parent, so SYST:ERR? and SYST:ERR:NEXT? read the same thing,
// while COUNt has to be written out.
constexpr Node kSystemError[] = {
    {"NEXT", true, C::system_error_next, {}},
    {"COUNt", false, C::system_error_count, {}},
};
constexpr Node kSystem[] = {
    {"REMote", false, C::system_remote, {}},
    {"LOCal", false, C::system_local, {}},
    {"ERRor", false, C::system_error_next, kSystemError},
    {"VERSion", false, C::system_version, {}},
};

constexpr Node kMeasureScalar[] = {
    {"CURRent", false, C::measure_current, DcNodes<C::measure_current>::dc},
    {"VOLTage", false, C::measure_voltage, DcNodes<C::measure_voltage>::dc},
    {"POWer", false, C::measure_power, DcNodes<C::measure_power>::dc},
};
// Neither MEASure nor SCALar is a command, so MEAS? alone is undefined, while MEAS:CURR? passes
// through the left-out SCALar.
constexpr Node kMeasure[] = {{"SCALar", true, C::none, kMeasureScalar}};

constexpr Node kFetchScalar[] = {
    {"CURRent", false, C::fetch_current, DcNodes<C::fetch_current>::dc},
    {"VOLTage", false, C::fetch_voltage, DcNodes<C::fetch_voltage>::dc},
    {"POWer", false, C::fetch_power, DcNodes<C::fetch_power>::dc},
};
constexpr Node kFetch[] = {{"SCALar", true, C::none, kFetchScalar}};

constexpr Node kQuestionable[] = {{"CONDition", true, C::questionable_condition, {}}};
constexpr Node kStatus[] = {{"QUEStionable", false, C::questionable_condition, kQuestionable}};

// SOURce is optional, so its children also answer at the root: VOLT and SOUR:VOLT are the same
// setting.
constexpr Node kTop[] = {
    {"SOURce", true, C::none, kSource},  {"INPut", false, C::input, kInput},
    {"SYSTem", false, C::none, kSystem}, {"MEASure", false, C::none, kMeasure},
    {"FETCh", false, C::none, kFetch},   {"STATus", false, C::none, kStatus},
};
constexpr Node kRoot{"", false, C::none, kTop};

struct Common {
    std::string_view name;
    Command command;
};
// Names stand without the star, as unit.common already tells these from tree headers. They have no
// short form and are compared whole.
constexpr std::array<Common, 8> kCommon = {{{"IDN", C::idn},
                                            {"RST", C::rst},
                                            {"CLS", C::cls},
                                            {"ESR", C::esr},
                                            {"ESE", C::ese},
                                            {"STB", C::stb},
                                            {"OPC", C::opc},
                                            {"WAI", C::wai}}};

// Matches mnemonics[i..] below node, leaving out optional nodes where the
// header does; matched[j] receives the node that mnemonic j named.
const Node *match(const Node &node, const std::vector<std::string> &mnemonics, std::size_t i,
                  std::vector<Path> &matched) {
    // The header is used up. A node without a command can still succeed through an optional child
    // that has one.
    if (i == mnemonics.size()) {
        if (node.command != C::none) return &node;
        for (const Node &child : node.children)
            if (child.optional)
                if (const Node *found = match(child, mnemonics, i, matched)) return found;
        return nullptr;
    }
    for (const Node &child : node.children) {
        if (mnemonic_matches(child.name, mnemonics[i])) {
            if (const Node *found = match(child, mnemonics, i + 1, matched)) {
                // Written only while returning from a successful match, so abandoned branches
                // leave nothing behind. Optional nodes the header left out have no entry.
                matched[i] = &child;
                return found;
            }
        }
        // Steps into the optional node without using up a mnemonic, after trying it by name.
        if (child.optional)
            if (const Node *found = match(child, mnemonics, i, matched)) return found;
    }
    return nullptr;
}

bool has_form(Command command, bool query) {
    const Forms forms = forms_of(command);
    return query ? forms.query : forms.set;
}

}  // namespace

// Commands not listed are queries only, so a new setting must be given a case here or resolve()
// will refuse it.
Forms forms_of(Command command) {
    switch (command) {
    case C::none: return {false, false};
    case C::rst:
    case C::cls:
    case C::wai:
    case C::system_remote:
    case C::system_local: return {true, false};
    case C::ese:
    case C::opc:
    case C::function:
    case C::current:
    case C::voltage:
    case C::power:
    case C::resistance:
    case C::input: return {true, true};
    default: return {false, true};
    }
}

Path root_path() {
    return &kRoot;
}

bool mnemonic_matches(std::string_view name, std::string_view mnemonic) {
    // The short form ends before the first lower-case letter: CURRent gives 4, so CURR and CURRENT
    // match, but CUR and CURREN do not. A name all in capitals, such as DC, has one form.
    std::size_t short_length = 0;
    while (short_length < name.size() && !(name[short_length] >= 'a' && name[short_length] <= 'z'))
        ++short_length;
    return equal_ignoring_case(mnemonic, name) || equal_ignoring_case(mnemonic, name.substr(0, short_length));
}

std::optional<Resolved> resolve(Path path, const ProgramUnit &unit) {
    if (unit.mnemonics.empty()) return std::nullopt;
    if (unit.common) {
        for (const Common &c : kCommon)
            if (equal_ignoring_case(unit.mnemonics.front(), c.name) && has_form(c.command, unit.query))
                return Resolved{c.command, path};
        return std::nullopt;
    }
    const Node *start = unit.rooted || path == nullptr ? &kRoot : path;
    std::vector<Path> matched(unit.mnemonics.size(), nullptr);
    const Node *found = match(*start, unit.mnemonics, 0, matched);
    // A header that means nothing below the path is tried from the root, so
    // "MEAS:CURR?;MEAS:VOLT?" works as people write it; one that has a
    // meaning below the path keeps it.
    if (found == nullptr && start != &kRoot) {
        start = &kRoot;
        found = match(*start, unit.mnemonics, 0, matched);
    }
    // The form is checked after the search, so a header found below the path in the wrong form is
    // refused and not tried again from the root.
    if (found == nullptr || !has_form(found->command, unit.query)) return std::nullopt;
    const std::size_t count = unit.mnemonics.size();
    // The next unit starts at the node named before the last mnemonic. After MEAS:CURR? that is
    // MEASure, so a following VOLT? is the measured voltage. A header of one mnemonic keeps the
    // start it was resolved from.
    return Resolved{found->command, count >= 2 ? matched[count - 2] : start};
}

}  // namespace jb::scpi
