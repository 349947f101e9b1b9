// The error kinds' names and the library's version.
#include "joulebrake/common.h"

#include "name_table.h"

namespace {

using jb::detail::Named;

// The value is used directly as the index into this table, so the rows stand in value order:
// JB_ERR_NONE at 0, JB_ERR_RESOURCE at 13.
constexpr std::array<Named, 14> kKindNames = {{{JB_ERR_NONE, "none"},
                                               {JB_ERR_ARGUMENT, "argument"},
                                               {JB_ERR_LIMIT, "limit"},
                                               {JB_ERR_TIMEOUT, "timeout"},
                                               {JB_ERR_IO, "io"},
                                               {JB_ERR_PROTOCOL, "protocol"},
                                               {JB_ERR_BUSY, "busy"},
                                               {JB_ERR_NOT_FOUND, "not_found"},
                                               {JB_ERR_PERMISSION, "permission"},
                                               {JB_ERR_NOT_CONNECTED, "not_connected"},
                                               {JB_ERR_QUEUE_FULL, "queue_full"},
                                               {JB_ERR_STOPPING, "stopping"},
                                               {JB_ERR_STATE, "state"},
                                               {JB_ERR_RESOURCE, "resource"}}};
// The first half catches a row out of place, the second a table cut short. A kind added after
// JB_ERR_RESOURCE needs its row and its name in this check.
static_assert(jb::detail::indexed_by_value(kKindNames) && kKindNames.size() == JB_ERR_RESOURCE + 1);

// Two steps are needed because # takes its argument unexpanded: used directly it would give the
// text "JB_VERSION_MAJOR" and not the number.
#define JB_STRINGIFY_(x) #x
#define JB_STRINGIFY(x) JB_STRINGIFY_(x)
constexpr const char *kVersion =
    JB_STRINGIFY(JB_VERSION_MAJOR) "." JB_STRINGIFY(JB_VERSION_MINOR) "." JB_STRINGIFY(JB_VERSION_PATCH);

}  // namespace

extern "C" {

const char *jb_error_kind_name(jb_error_kind kind) { return jb::detail::name_of(kKindNames, kind); }

const char *jb_version_string(void) { return kVersion; }

uint32_t jb_version_number(void) {
    // Version 1.2.3 gives 10203. Numbers order as versions do while minor and patch stay below
    // 100.
    return JB_VERSION_MAJOR * 10000u + JB_VERSION_MINOR * 100u + JB_VERSION_PATCH;
}

}  // extern "C"
