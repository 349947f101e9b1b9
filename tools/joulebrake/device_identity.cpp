/*
 * Picks a load's name, serial number and firmware text out of the two free-form info lines of its
 * capabilities. Each line is split at spaces; the name is the first word of line one, and the
 * others are the words that follow the keys "sn" and "fw" on either line. Whatever is not found
 * stays an empty string.
 */
#include "device_identity.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace jb::cli {
namespace {

std::vector<std::string_view> words_of(const char (&field)[32]) {
    // strnlen stops at the array's end, so a line that fills all 32 bytes without a terminator is
    // read no further. The words are views into the field and must not outlive it.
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

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string word_after(const jb_capabilities &caps, std::string_view key) {
    for (const auto *field : {&caps.info_line_1, &caps.info_line_2}) {
        const std::vector<std::string_view> words = words_of(*field);
        // Testing i + 1 keeps a key at the end of the line from reading past it, and also copes
        // with an empty list.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (equal_ignoring_case(words[i], key)) return std::string(words[i + 1]);
    }
    return {};
}

}  // namespace

DeviceIdentity device_identity(const jb_capabilities &caps) {
    const std::vector<std::string_view> first = words_of(caps.info_line_1);
    return {first.empty() ? std::string() : std::string(first.front()), word_after(caps, "sn"),
            word_after(caps, "fw")};
}

}  // namespace jb::cli
