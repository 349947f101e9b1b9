// Headers against the command tree: long and short forms in any case,
// optional nodes, query and setting forms, and the header path that one
// unit leaves for the next.
#include "commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jb::scpi::Command;
using C = Command;

// Resolves every unit of a line in turn, as the session does; an undefined
// header shows as Command::none and ends the line.
std::vector<Command> resolve_line(const std::string &line) {
    // The whole line is parsed before a header is resolved, so the loop below works on complete
    // units and the parser knows nothing of the command tree.
    const jb::scpi::ProgramMessage message = jb::scpi::parse_program_message(line);
    // This check does not end the function: a line with a parse error is reported with its text,
    // and the units that were parsed are still resolved and compared.
    EXPECT_FALSE(message.error) << line;
    std::vector<Command> commands;
    // Starts at the root for each call, so no case can depend on the path another case left
    // behind.
    jb::scpi::Path path = jb::scpi::root_path();
    for (const auto &unit : message.units) {
        const auto resolved = jb::scpi::resolve(path, unit);
        if (!resolved) {
            // An unresolved header has no next path to go on from, so the list ends here.
            // "SYST:REM;FOO" therefore gives system_remote and then none.
            commands.push_back(C::none);
            break;
        }
        commands.push_back(resolved->command);
        // The path is all that one unit hands to the next. If it stayed at the root, the second
        // unit of "MEAS:VOLT?;CURR?" would be looked up among the root's headers, where CURR is
        // the current setting and not the measurement.
        path = resolved->next_path;
    }
    return commands;
}

// One program line and the commands expected from it, in the order of its units. A setting and its
// query share one command, as "INP:STAT ON;INP?" shows with two inputs.
struct Case {
    const char *name;
    const char *line;
    std::vector<Command> commands;
};

class Headers : public ::testing::TestWithParam<Case> {};

// Compares the whole list, so a unit too many, a unit missing or a wrong order fails as surely as
// a wrong command.
TEST_P(Headers, ResolveToTheirCommands) {
    EXPECT_EQ(resolve_line(GetParam().line), GetParam().commands);
}

// The name of a case becomes part of the test's name, so it must be unique and hold just letters,
// digits and underscores. The last case combines the path with optional nodes: "CURR:LEV" leaves
// the path at CURR, and IMM is then found below CURR although LEV, which lies between them, is
// left out.
INSTANTIATE_TEST_SUITE_P(
    Lines, Headers,
    ::testing::Values(
        Case{"short_form", "CURR 1", {C::current}}, Case{"long_form_lower_case", "current 1", {C::current}},
        Case{"mixed_case", "CuRrEnT 1", {C::current}}, Case{"between_forms_is_unknown", "CURRE 1", {C::none}},
        Case{"every_optional_node", "SOURce:CURRent:LEVel:IMMediate 1", {C::current}},
        Case{"inner_optional_left_out", "SOUR:CURR:IMM 1", {C::current}},
        Case{"level_query", "VOLT:LEV?", {C::voltage}},
        Case{"power_and_resistance", "POW 1;RES 2", {C::power, C::resistance}},
        Case{"function_under_source", "SOUR:FUNC CURR", {C::function}},
        Case{"input_state", "INP:STAT ON;INP?", {C::input, C::input}},
        Case{"measure_scalar_dc", "MEAS:SCAL:CURR:DC?", {C::measure_current}},
        Case{"measure_short", "MEAS:VOLT?", {C::measure_voltage}},
        Case{"measure_power", "MEASure:POWer?", {C::measure_power}},
        Case{"fetch", "FETC:CURR?;:FETCh:VOLTage:DC?", {C::fetch_current, C::fetch_voltage}},
        Case{"measure_without_query_mark", "MEAS:VOLT", {C::none}}, Case{"measure_alone", "MEAS?", {C::none}},
        Case{"system_error", "SYST:ERR?", {C::system_error_next}},
        Case{"system_error_next", "SYSTem:ERRor:NEXT?", {C::system_error_next}},
        Case{"system_error_count", "SYST:ERR:COUN?", {C::system_error_count}},
        Case{"remote_is_no_query", "SYST:REM?", {C::none}},
        Case{"remote_and_local", "SYST:REM;LOC", {C::system_remote, C::system_local}},
        Case{"questionable",
             "STAT:QUES?;:STATus:QUEStionable:CONDition?",
             {C::questionable_condition, C::questionable_condition}},
        Case{"common_commands",
             "*RST;*CLS;*ESR?;*ESE 1;*ESE?;*STB?;*OPC;*OPC?;*WAI;*IDN?",
             {C::rst, C::cls, C::esr, C::ese, C::ese, C::stb, C::opc, C::opc, C::wai, C::idn}},
        Case{"common_in_lower_case", "*idn?", {C::idn}}, Case{"idn_is_query_only", "*IDN", {C::none}},
        Case{"unknown_common", "*TRG", {C::none}}, Case{"unknown_root", "OUTP ON", {C::none}},
        Case{"numeric_suffix_unknown", "INP1 ON", {C::none}},
        // The header path: relative headers start below the previous
        // unit's next-to-last node, else at the root; a colon starts at
        // the root.
        Case{"path_stays_at_source", "SOUR:CURR 1;VOLT 2", {C::current, C::voltage}},
        Case{"path_at_system", "SYST:ERR?;ERR:COUN?", {C::system_error_next, C::system_error_count}},
        Case{"path_below_measure", "MEAS:VOLT?;CURR?", {C::measure_voltage, C::measure_current}},
        Case{"header_unknown_below_the_path_from_the_root", "SYST:REM;INP ON", {C::system_remote, C::input}},
        Case{"header_known_below_the_path_keeps_that_meaning",
             "MEAS:VOLT?;VOLT?",
             {C::measure_voltage, C::measure_voltage}},
        Case{"unknown_everywhere", "SYST:REM;FOO", {C::system_remote, C::none}},
        Case{"colon_returns_to_root", "SYST:REM;:INP ON", {C::system_remote, C::input}},
        Case{"common_keeps_the_path", "SYST:REM;*OPC;LOC", {C::system_remote, C::opc, C::system_local}},
        Case{"path_at_level", "CURR:LEV 1;IMM 2", {C::current, C::current}}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
