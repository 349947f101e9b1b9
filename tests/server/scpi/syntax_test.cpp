// The program message syntax: headers, parameters, separators, and the
// error each malformed line earns, as tables of lines.
#include "syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using jb::scpi::DataType;
using jb::scpi::parse_program_message;
using jb::scpi::ProgramMessage;

// A message as one line: units joined by " | ", parameters typed
// (d decimal, c character, s string, n non-decimal with its value), then
// the error's number after " !".
std::string dump(const ProgramMessage &m) {
    std::string out;
    for (const auto &unit : m.units) {
        // The separator depends on text already written, so the first unit gets none.
        if (!out.empty()) out += " | ";
        // The mnemonics carry neither the asterisk nor the leading colon, so both are put back
        // from the flags.
        out += unit.common ? "*" : unit.rooted ? ":" : "";
        for (std::size_t i = 0; i < unit.mnemonics.size(); ++i) out += (i ? ":" : "") + unit.mnemonics[i];
        if (unit.query) out += "?";
        for (std::size_t i = 0; i < unit.parameters.size(); ++i) {
            const auto &p = unit.parameters[i];
            // The spacing of the input is not reproduced: "X 1, ON" comes out as "X d[1],c[ON]",
            // so rows with different white space can share one expected form.
            out += i == 0 ? " " : ",";
            switch (p.type) {
            // A number is shown as it was written, with its suffix: "1500 MA" stays text and is
            // not converted by the parser.
            case DataType::decimal: out += "d[" + p.text + "]"; break;
            case DataType::character: out += "c[" + p.text + "]"; break;
            case DataType::string: out += "s[" + p.text + "]"; break;
            case DataType::non_decimal: out += "n[" + std::to_string(p.value) + "]"; break;
            }
        }
    }
    // The space is added even when no unit came before, which is why the rows for a faulty first
    // unit expect " !-102" with a leading blank. The detail text is left out here and has a test
    // of its own.
    if (m.error) out += " !" + std::to_string(m.error->code);
    return out;
}

// `parsed` is in the form that dump() writes, so a change to dump() affects every row.
struct Case {
    const char *name;
    std::string line;
    const char *parsed;
};

class Syntax : public ::testing::TestWithParam<Case> {};

TEST_P(Syntax, ParsesAsExpected) {
    EXPECT_EQ(dump(parse_program_message(GetParam().line)), GetParam().parsed);
}

// Limits are tested on both sides: a mnemonic of 12 characters passes and one of 13 gives -112, or
// -144 as a parameter. #H10000000000000000 is 2 to the power 64, the first value too large for 64
// bits. In "CURR 1;:;VOLT 2" the lone colon has no mnemonic, so CURR stays, -102 is reported and
// VOLT is never parsed.
INSTANTIATE_TEST_SUITE_P(
    Lines, Syntax,
    ::testing::Values(
        Case{"common_query", "*IDN?", "*IDN?"},
        Case{"compound_header", "SOUR:CURR:LEV 1.5", "SOUR:CURR:LEV d[1.5]"},
        Case{"rooted_header", ":SYST:ERR?", ":SYST:ERR?"},
        Case{"case_kept_as_written", "curr 1", "curr d[1]"},
        Case{"units_separated", "CURR 1;VOLT 2;*OPC?", "CURR d[1] | VOLT d[2] | *OPC?"},
        Case{"white_space_around_separators", "  CURR  1 ;  INP ON  ", "CURR d[1] | INP c[ON]"},
        Case{"cr_before_lf_is_white_space", "*IDN?\r", "*IDN?"},
        Case{"tab_and_control_bytes_are_white", "CURR\t1\x01", "CURR d[1]"}, Case{"empty_line", "", ""},
        Case{"empty_units_skipped", ";;*CLS;", "*CLS"},
        Case{"suffix_kept_with_number", "CURR 1500 MA", "CURR d[1500 MA]"},
        Case{"exponent_kept", "CURR +1.5E-3A", "CURR d[+1.5E-3A]"},
        Case{"several_parameters", "X 1, ON ,\"a\"", "X d[1],c[ON],s[a]"},
        Case{"doubled_quotes", "X \"say \"\"hi\"\"\"", "X s[say \"hi\"]"},
        Case{"single_quotes", "X 'it''s'", "X s[it's]"},
        Case{"string_may_hold_semicolon", "X \"a;b\";*CLS", "X s[a;b] | *CLS"},
        Case{"hex", "*ESE #H20", "*ESE n[32]"}, Case{"octal_and_binary", "X #Q17,#b101", "X n[15],n[5]"},
        Case{"query_with_parameter", "CURR? MAX", "CURR? c[MAX]"},
        Case{"mnemonic_with_digits", "INP1:STAT?", "INP1:STAT?"},
        Case{"twelve_characters", "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        // Errors: the units before the fault stand, the rest is dropped.
        Case{"unit_before_error_kept", "CURR 1;:;VOLT 2", "CURR d[1] !-102"},
        Case{"mnemonic_too_long", "ABCDEFGHIJKLM", " !-112"},
        Case{"character_data_too_long", "FUNC ABCDEFGHIJKLM", " !-144"},
        Case{"empty_mnemonic", "SYST::ERR?", " !-102"}, Case{"trailing_colon", "SYST:", " !-102"},
        Case{"header_not_followed_by_space", "CURR,1", " !-111"},
        Case{"digit_cannot_start_header", "5", " !-102"}, Case{"missing_separator", "INP ON OFF", " !-103"},
        Case{"trailing_comma", "X 1,", " !-109"}, Case{"unterminated_string", "X \"abc", " !-151"},
        Case{"block_data", "X #15hello", " !-168"}, Case{"expression_data", "X (1+2)", " !-178"},
        Case{"bad_hex_digit", "X #HG", " !-121"}, Case{"hex_without_digits", "X #H", " !-120"},
        Case{"hex_overflow", "X #H10000000000000000", " !-120"},
        Case{"non_ascii_in_header", "CURR\xC3\xA9", " !-101"},
        Case{"non_ascii_starts_unit", "\xFF\xFE", " !-101"},
        Case{"non_ascii_in_number", "CURR 1\x80", " !-121"}, Case{"delete_byte", "*IDN?\x7F", " !-101"},
        Case{"query_mark_then_text", "CURR?MAX", " !-111"}, Case{"common_without_mnemonic", "*", " !-102"},
        Case{"common_with_path", "*IDN:X", " !-111"}),
    [](const auto &p) { return std::string(p.param.name); });

// After ON the parser expects a comma or the end of the unit, so the fault lies at OFF and the
// quote starts there, not at the beginning of the unit.
TEST(SyntaxErrors, QuoteTheTextWhereTheyStart) {
    const ProgramMessage m = parse_program_message("CURR 1;INP ON OFF");
    // Fatal, because the next line dereferences the error.
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->detail, "at 'OFF'");
}

TEST(SyntaxErrors, ALineOfNulBytesIsWhiteSpace) {
    // The string is built by count because a literal would end at its first NUL and test an empty
    // line instead. An empty dump means no unit and no error either.
    EXPECT_EQ(dump(parse_program_message(std::string(64, '\0'))), "");
}

}  // namespace
