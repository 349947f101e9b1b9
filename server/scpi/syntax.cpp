// A hand-written scanner over one line: SCPI's grammar is small and fixed,
// and every refusal must name its SCPI error, which a generated parser
// would not know.
#include "syntax.h"

#include <utility>

namespace jb::scpi {
namespace {

// LF is left out because a line comes here with its terminator already removed.
bool is_white(unsigned char c) {
    return c <= 0x20 && c != '\n';
}
bool is_alpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_invalid(unsigned char c) {
    return c >= 0x7F;
}

// How much of the line an error quotes.
constexpr std::size_t kQuoted = 20;

// One pass from left to right, with a method for each grammar rule. A rule that cannot go on
// returns fail(), and its caller returns false at once up to run(), so the first error is the one
// reported.
class Scanner {
public:
    explicit Scanner(std::string_view line) : line_(line) {}

    ProgramMessage run() {
        ProgramMessage message;
        for (;;) {
            skip_white();
            if (done()) break;
            if (peek() == ';') {
                ++pos_;
                continue;
            }
            ProgramUnit unit;
            // The unit that fails is dropped whole and the ones before it are kept: "CURR 1;INP
            // ,ON" gives the CURR unit and a syntax error.
            if (!unit_(unit)) break;
            message.units.push_back(std::move(unit));
        }
        message.error = std::move(error_);
        return message;
    }

private:
    bool done() const { return pos_ >= line_.size(); }
    // Needs done() to be false. The cast keeps bytes from 0x80 up above 0x7E in comparisons where
    // char is signed.
    unsigned char peek() const { return static_cast<unsigned char>(line_[pos_]); }
    void skip_white() {
        while (!done() && is_white(peek())) ++pos_;
    }
    bool at_unit_end() const { return done() || peek() == ';'; }

    // Returns false so that a rule can end with it. Without a detail the text is quoted from pos_,
    // so pos_ must still stand on the offending byte.
    bool fail(int code, std::string detail = {}) {
        if (detail.empty())
            detail =
                done() ? "at the end of the line" : "at '" + std::string(line_.substr(pos_, kQuoted)) + "'";
        error_ = Error{code, std::move(detail)};
        return false;
    }
    // The error for a byte that may not stand here.
    bool unexpected() { return fail(!done() && is_invalid(peek()) ? kInvalidCharacter : kSyntaxError); }

    // Stops at the first byte that cannot belong to the word and leaves it to the caller to judge.
    // The length is checked after the whole word is taken, so the error can name it.
    bool mnemonic(std::string &out) {
        if (done() || !is_alpha(peek())) return unexpected();
        const std::size_t begin = pos_;
        while (!done() && (is_alpha(peek()) || is_digit(peek()) || peek() == '_')) ++pos_;
        out = line_.substr(begin, pos_ - begin);
        if (out.size() > kMaxMnemonicLength) return fail(kMnemonicTooLong, out);
        return true;
    }

    bool unit_(ProgramUnit &unit) {
        std::string word;
        if (peek() == '*') {
            unit.common = true;
            ++pos_;
            if (!mnemonic(word)) return false;
            unit.mnemonics.push_back(std::move(word));
        } else {
            // The colon is only noted here; which path it leads to is settled by whoever resolves
            // the header.
            if (peek() == ':') {
                unit.rooted = true;
                ++pos_;
            }
            for (;;) {
                if (!mnemonic(word)) return false;
                unit.mnemonics.push_back(std::move(word));
                if (done() || peek() != ':') break;
                ++pos_;
            }
        }
        if (!done() && peek() == '?') {
            unit.query = true;
            ++pos_;
        }
        if (at_unit_end()) return true;
        // "CURR1.5" ends here: the digit belongs to the mnemonic CURR1, and the point is neither
        // white space, a query mark nor the end of the unit.
        if (!is_white(peek())) return fail(is_invalid(peek()) ? kInvalidCharacter : kHeaderSeparatorError);
        skip_white();
        if (at_unit_end()) return true;
        for (;;) {
            Parameter parameter;
            if (!parameter_(parameter)) return false;
            unit.parameters.push_back(std::move(parameter));
            skip_white();
            if (at_unit_end()) return true;
            if (peek() != ',') return fail(is_invalid(peek()) ? kInvalidCharacter : kInvalidSeparator);
            ++pos_;
            skip_white();
            // parameter_() reads a byte without asking done(), so a line ending in "CURR 1," has
            // to be refused before the loop goes round.
            if (at_unit_end()) return fail(kMissingParameter, "after ','");
        }
    }

    // The first byte alone decides the type. The caller has made sure there is one and that it is
    // not ';'.
    bool parameter_(Parameter &out) {
        const unsigned char c = peek();
        if (is_digit(c) || c == '+' || c == '-' || c == '.') return decimal(out);
        if (c == '#') return non_decimal(out);
        if (c == '"' || c == '\'') return string(out);
        if (c == '(') return fail(kExpressionDataNotAllowed);
        if (is_alpha(c)) return character(out);
        return unexpected();
    }

    // The extent only: the number and its suffix run to the next separator,
    // and the unit rule reads them once the quantity is known.
    bool decimal(Parameter &out) {
        const std::size_t begin = pos_;
        // White space does not end the number, since a suffix may follow it: "1500 MA ,2" runs to
        // the comma, and the blank before the comma is trimmed afterwards, leaving "1500 MA".
        while (!done() && peek() != ',' && peek() != ';') {
            if (is_invalid(peek())) return fail(kInvalidCharacterInNumber);
            ++pos_;
        }
        std::size_t end = pos_;
        while (end > begin && is_white(static_cast<unsigned char>(line_[end - 1]))) --end;
        out.type = DataType::decimal;
        out.text = line_.substr(begin, end - begin);
        return true;
    }

    bool non_decimal(Parameter &out) {
        ++pos_;  // '#'
        if (done()) return fail(kSyntaxError, "'#' at the end");
        // A digit after '#' opens IEEE 488.2 block data, whose bytes could include separators.
        if (is_digit(peek())) return fail(kBlockDataNotAllowed);
        unsigned base = 0;
        switch (peek()) {
        case 'H':
        case 'h': base = 16; break;
        case 'Q':
        case 'q': base = 8; break;
        case 'B':
        case 'b': base = 2; break;
        default: return unexpected();
        }
        ++pos_;
        const std::size_t begin = pos_;
        uint64_t value = 0;
        for (; !done() && (is_alpha(peek()) || is_digit(peek())); ++pos_) {
            const unsigned char d = peek();
            // Setting bit 0x20 folds a letter to lower case, so 'F' and 'f' both give 15. Letters
            // past F give 16 or more and fail the base check below.
            const unsigned digit = is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
            if (digit >= base) return fail(kInvalidCharacterInNumber);
            // Asks before multiplying whether value * base + digit would pass 64 bits, as the
            // product would wrap silently. Sixteen F digits in base 16 just fit; a seventeenth is
            // refused.
            if (value > (UINT64_MAX - digit) / base) return fail(kNumericDataError, "too large");
            value = value * base + digit;
        }
        // "#H" alone, or "#H,1", would otherwise pass as zero.
        if (pos_ == begin) return fail(kNumericDataError, "no digits");
        out.type = DataType::non_decimal;
        // Steps back over '#' and the base letter, so the text is as written: "#B101" with value
        // 5.
        out.text = line_.substr(begin - 2, pos_ - begin + 2);
        out.value = value;
        return true;
    }

    // Separators, control bytes and bytes above 0x7E are taken as they are until the quote that
    // opened the string comes again. The other kind of quote is plain text.
    bool string(Parameter &out) {
        const char quote = line_[pos_++];
        std::string text;
        for (;;) {
            if (done()) return fail(kInvalidStringData, "no closing quote");
            const char c = line_[pos_++];
            if (c == quote) {
                // A quote followed by the same quote is part of the text: 'it''s' gives it's. With
                // nothing doubled after it, as in "", the string ends, here empty.
                if (done() || line_[pos_] != quote) break;
                ++pos_;  // a doubled quote stands for one
            }
            text += c;
        }
        out.type = DataType::string;
        out.text = std::move(text);
        return true;
    }

    bool character(Parameter &out) {
        const std::size_t begin = pos_;
        while (!done() && (is_alpha(peek()) || is_digit(peek()) || peek() == '_')) ++pos_;
        out.type = DataType::character;
        out.text = line_.substr(begin, pos_ - begin);
        if (out.text.size() > kMaxMnemonicLength) return fail(kCharacterDataTooLong, out.text);
        return true;
    }

    // Not owned: the caller's line must outlive the scanner. What goes into the message is copied
    // into strings.
    std::string_view line_;
    std::size_t pos_ = 0;
    std::optional<Error> error_;
};

}  // namespace

ProgramMessage parse_program_message(std::string_view line) {
    return Scanner(line).run();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Folds a to z only and ignores the locale, so bytes outside ASCII match just themselves.
        const auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
        if (fold(x) != fold(y)) return false;
    }
    return true;
}

}  // namespace jb::scpi
