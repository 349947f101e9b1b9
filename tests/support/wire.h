// Looking for command sequences in the bytes the simulator received.
#ifndef JOULEBRAKE_TESTS_SUPPORT_WIRE_H
#define JOULEBRAKE_TESTS_SUPPORT_WIRE_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace jb::test {

using Bytes = std::vector<uint8_t>;

inline bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

inline bool ends_with(const Bytes &bytes, const Bytes &tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

// The bytes received, cut into commands by the lengths the protocol gives them.
inline std::vector<Bytes> commands_of(const Bytes &bytes) {
    std::vector<Bytes> commands;
    for (std::size_t k = 0; k < bytes.size();) {
        const uint8_t c = bytes[k];
        const std::size_t length = 1 + ((c & 0x80) != 0 ? static_cast<std::size_t>((c >> 5) & 0x03) : 0);
        commands.emplace_back(bytes.begin() + static_cast<long>(k),
                              bytes.begin() + static_cast<long>(std::min(k + length, bytes.size())));
        k += length;
    }
    return commands;
}

// The commands that change the load (targets, remote, series), without the
// reports and text queries around them.
inline std::vector<Bytes> load_commands(const Bytes &bytes) {
    std::vector<Bytes> out;
    for (const Bytes &c : commands_of(bytes))
        if ((c[0] & 0x80) != 0) out.push_back(c);
    return out;
}

// True when the bytes hold queries only: every command that changes
// something has the top bit set, and so would a value sent with it.
inline bool only_queries(const Bytes &wire) {
    return std::all_of(wire.begin(), wire.end(), [](uint8_t b) { return b < 0x80; });
}

// Load off (current 0), then remote off: the safe state, in that order.
inline const Bytes kSafeSequence = {0xC0, 0x00, 0x00, 0xBD, 0x00};

}  // namespace jb::test

#endif
