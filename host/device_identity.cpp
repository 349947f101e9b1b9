/*
 * Splits the load's two information lines at spaces and picks words by position or by the key
 * before them, leaving only the serial number to the library.
 */
#include "device_identity.h"

#include <strings.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "joulebrake/ports.h"

namespace jb::host {
namespace {

// The views point into the caller's field and must not outlive it. The length is bounded by the
// array's 32 bytes, so a field without a terminator is not overrun.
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

std::string word_after(const jb_capabilities &caps, std::string_view key) {
    for (const auto *field : {&caps.info_line_1, &caps.info_line_2}) {
        const std::vector<std::string_view> words = words_of(*field);
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i].size() == key.size() && strncasecmp(words[i].data(), key.data(), key.size()) == 0)
                return std::string(words[i + 1]);
    }
    return {};
}

}  // namespace

DeviceIdentity device_identity(const jb_capabilities &caps) {
    const std::vector<std::string_view> first = words_of(caps.info_line_1);
    char serial[sizeof caps.info_line_1];
    jb_capabilities_serial(&caps, serial, sizeof serial);  // the library finds serial: names by it
    return {first.empty() ? std::string() : std::string(first.front()), serial, word_after(caps, "fw")};
}

}  // namespace jb::host
