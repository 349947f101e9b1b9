// *IDN? fields taken from the information lines, which the library keeps
// as the load sent them.
#include "identity.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "syntax.h"

namespace jb::scpi {
namespace {

// Builds the *IDN? reply: maker, first word of the first information line, and the words that
// follow "sn" and "fw" in either line. Lines are split at spaces into views, the values are looked
// up among them, and each is cleaned before it is joined with commas. The views point into the
// capabilities, so these must outlive them.
std::vector<std::string_view> words_of(const char (&field)[32]) {
    const std::string_view line(field, strnlen(field, sizeof field));
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t begin = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (pos > begin) words.push_back(line.substr(begin, pos - begin));
    }
    return words;
}

std::string_view word_after(const jb_capabilities &caps, std::string_view key) {
    for (const auto *field : {&caps.info_line_1, &caps.info_line_2}) {
        const std::vector<std::string_view> words = words_of(*field);
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (equal_ignoring_case(words[i], key)) return words[i + 1];
    }
    return {};
}

std::string field(std::string_view text) {
    if (text.empty()) return "0";
    std::string out(text);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // A comma would split the reply into more fields, so "A,1" becomes "A_1".
        if (byte <= 0x20 || byte >= 0x7F || c == ',' || c == ';') c = '_';
    }
    return out;
}

}  // namespace

std::string identification(const jb_capabilities *caps) {
    if (caps == nullptr) return "Joulebrake,0,0,0";
    const std::vector<std::string_view> first = words_of(caps->info_line_1);
    return "Joulebrake," + field(first.empty() ? std::string_view{} : first.front()) + "," +
           field(word_after(*caps, "sn")) + "," + field(word_after(*caps, "fw"));
}

}  // namespace jb::scpi
