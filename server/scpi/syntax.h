// The syntax of a SCPI program message (IEEE 488.2, chapter 7): one line
// split into program message units, each a header and its parameters. Pure:
// no state, nothing here knows which headers exist.
#ifndef JOULEBRAKE_SERVE_SCPI_SYNTAX_H
#define JOULEBRAKE_SERVE_SCPI_SYNTAX_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace jb::scpi {

// IEEE 488.2 limits a mnemonic and character data to 12 characters.
constexpr std::size_t kMaxMnemonicLength = 12;

enum class DataType {
    decimal,      // 1.5, +15E-1, 1500 MA: the text, checked when its quantity is known
    non_decimal,  // #HFF, #B101, #Q17: the value
    character,    // ON, MAX, CURR
    string,       // "text" or 'text', quotes undone
};

struct Parameter {
    DataType type = DataType::decimal;
    std::string text;
    uint64_t value = 0;  // non_decimal only
};

struct ProgramUnit {
    bool common = false;  // *IDN?: one mnemonic, no path
    bool rooted = false;  // :SYST:ERR?: starts at the root
    bool query = false;
    std::vector<std::string> mnemonics;  // as written
    std::vector<Parameter> parameters;
};

struct ProgramMessage {
    std::vector<ProgramUnit> units;
    // The first syntax error. The units before it are complete; the rest of
    // the line is dropped, as IEEE 488.2 has a parser do after a command error.
    std::optional<Error> error;
};

// Parses one line, its terminator (LF) already removed. A CR anywhere,
// and every other control byte, counts as white space; bytes above 0x7E
// are invalid outside strings. Empty units (";;", a trailing ";") are skipped.
ProgramMessage parse_program_message(std::string_view line);

// Case-insensitive equality of ASCII text.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace jb::scpi

#endif
