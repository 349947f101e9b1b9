// Name tables of the API's enumerations: each entry carries its value, and a
// static check proves every entry stands at its value's index, so a table
// cannot drift from its enumeration by position.
#ifndef JOULEBRAKE_SRC_COMMON_NAME_TABLE_H
#define JOULEBRAKE_SRC_COMMON_NAME_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace jb::detail {

struct Named {
    uint32_t value;
    const char *name;
};

// Row is Named or a row with further columns beside its value and name.
template <typename Row, std::size_t N>
constexpr bool indexed_by_value(const std::array<Row, N> &table) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].value != i) return false;
    return true;
}

// The name of value, "unknown" outside the table.
template <typename Row, std::size_t N>
constexpr const char *name_of(const std::array<Row, N> &table, uint32_t value) {
    return value < N ? table[value].name : "unknown";
}

}  // namespace jb::detail

#endif  // JOULEBRAKE_SRC_COMMON_NAME_TABLE_H
