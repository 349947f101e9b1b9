// Formatting into the fixed text fields that the API hands out: always
// terminated, cut to the field's size. One helper for every layer.
#ifndef JOULEBRAKE_SRC_COMMON_TEXT_H
#define JOULEBRAKE_SRC_COMMON_TEXT_H

#include <cstdarg>
#include <cstddef>

#include "joulebrake/common.h"

namespace jb::detail {

// Formats into dest of size bytes (nothing for a null dest or size 0).
void vformat_text(char *dest, std::size_t size, const char *format, va_list args);
void format_text(char *dest, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Copies text whole or cut; a null text reads as "".
void copy_text(char *dest, std::size_t size, const char *text);
template <std::size_t N>
void copy_text(char (&dest)[N], const char *text) {
    copy_text(dest, N, text);
}

// Hands a failure to a caller's out-parameters: failure into *kind and text
// into error, each only where given (null kind, null error or size 0).
void hand_out_failure(jb_error_kind failure, const char *text, jb_error_kind *kind, char *error,
                      std::size_t error_size);

}  // namespace jb::detail

#endif  // JOULEBRAKE_SRC_COMMON_TEXT_H
