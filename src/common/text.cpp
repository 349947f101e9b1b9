/*
 * Bounded formatting and copying into caller-owned text fields; copying and failure hand-out both
 * end in the one vsnprintf call, which cuts and terminates.
 */
#include "text.h"

#include <cstdio>

namespace jb::detail {

void vformat_text(char *dest, std::size_t size, const char *format, va_list args) {
    if (dest == nullptr || size == 0) return;
    std::vsnprintf(dest, size, format, args);
}

void format_text(char *dest, std::size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vformat_text(dest, size, format, args);
    va_end(args);
}

void copy_text(char *dest, std::size_t size, const char *text) {
    // The "%s" keeps a percent sign inside text from being read as a conversion.
    format_text(dest, size, "%s", text != nullptr ? text : "");
}

void hand_out_failure(jb_error_kind failure, const char *text, jb_error_kind *kind, char *error,
                      std::size_t error_size) {
    if (kind != nullptr) *kind = failure;
    copy_text(error, error_size, text);
}

}  // namespace jb::detail
