// Names of the procedures' enumerations, and the end reasons' texts.
#include <array>

#include "../common/name_table.h"
#include "procedure_internal.h"

namespace {

using jb::detail::Named;

// The row count is written out: a row too many does not compile, while one too few would leave a
// zero-filled row with no name.
constexpr std::array<Named, 5> kind_names{{
    {JB_PROC_DISCHARGE, "discharge"},
    {JB_PROC_DCIR, "dcir"},
    {JB_PROC_PROFILE, "profile"},
    {JB_PROC_TRIP_SEARCH, "trip_search"},
    {JB_PROC_SWEEP, "sweep"},
}};
static_assert(jb::detail::indexed_by_value(kind_names));

// What the lease tells a caller whose command it refuses: "busy: ...".
constexpr std::array<Named, 5> lease_purposes{{
    {JB_PROC_DISCHARGE, "a capacity test is running"},
    {JB_PROC_DCIR, "a DC internal resistance test is running"},
    {JB_PROC_PROFILE, "a step profile is running"},
    {JB_PROC_TRIP_SEARCH, "an over-current trip search is running"},
    {JB_PROC_SWEEP, "a load-regulation sweep is running"},
}};
static_assert(jb::detail::indexed_by_value(lease_purposes));

// Goes through the same indexed_by_value() and name_of() as the Named tables, but carries a second
// string: JB_END_CUTOFF has the name "cutoff" and the text "cut-off reached".
struct EndReason {
    uint32_t value;
    const char *name;
    const char *text;
};

constexpr std::array<EndReason, 14> end_reasons{{
    {JB_END_NONE, "none", "still running"},
    {JB_END_DONE, "done", "done"},
    {JB_END_CUTOFF, "cutoff", "cut-off reached"},
    {JB_END_TIME_LIMIT, "time_limit", "time limit reached"},
    {JB_END_CHARGE_LIMIT, "charge_limit", "charge limit reached"},
    {JB_END_ENERGY_LIMIT, "energy_limit", "energy limit reached"},
    {JB_END_LOAD_STOPPED, "load_stopped", "the load stopped drawing current"},
    {JB_END_LOAD_PROTECTION, "load_protection", "the load's protection switched it off"},
    {JB_END_SOURCE_GONE, "source_gone", "the source has gone (no voltage)"},
    {JB_END_TRIPPED, "tripped", "the supply tripped"},
    {JB_END_NO_TRIP, "no_trip", "no trip up to the highest current"},
    {JB_END_CANCELLED, "cancelled", "cancelled"},
    {JB_END_LINK_LOST, "link_lost", "link to the load lost"},
    {JB_END_FAILED, "failed", "a command failed"},
}};

// jb_end_reason_text() uses the reason itself as the index, so a row out of place would describe
// the wrong ending.
static_assert(jb::detail::indexed_by_value(end_reasons));
// Ties the 14 rows to JB_END_FAILED being 13. A reason inserted before it breaks the build until
// the table grows; one added after it needs this line changed as well.
static_assert(end_reasons.size() == JB_END_FAILED + 1, "every end reason has its row");

constexpr std::array<Named, 4> step_kind_names{{
    {JB_STEP_LOAD, "load"},
    {JB_STEP_REST, "rest"},
    {JB_STEP_LOOP_BEGIN, "loop_begin"},
    {JB_STEP_LOOP_END, "loop_end"},
}};
static_assert(jb::detail::indexed_by_value(step_kind_names));

// "none" is a real outcome here: a step cut short by the end of the whole run is recorded with
// JB_STEP_END_NONE.
constexpr std::array<Named, 6> step_end_names{{
    {JB_STEP_END_NONE, "none"},
    {JB_STEP_END_DURATION, "duration"},
    {JB_STEP_END_VOLTAGE_BELOW, "voltage_below"},
    {JB_STEP_END_VOLTAGE_ABOVE, "voltage_above"},
    {JB_STEP_END_CHARGE, "charge"},
    {JB_STEP_END_ENERGY, "energy"},
}};
static_assert(jb::detail::indexed_by_value(step_end_names));

}  // namespace

// Called by jb_procedure_start() as it takes the lease, after the description has passed its
// check.
const char *jb::detail::lease_purpose(jb_procedure_kind kind) {
    return jb::detail::name_of(lease_purposes, kind);
}

extern "C" {

const char *jb_procedure_kind_name(jb_procedure_kind kind) {
    return jb::detail::name_of(kind_names, kind);
}

const char *jb_end_reason_name(jb_end_reason reason) {
    return jb::detail::name_of(end_reasons, reason);
}

// The bound keeps a value from outside the enumeration off the array: 13 gives the last row, 14
// gives "unknown". The strings are literals, so the caller does not free them.
const char *jb_end_reason_text(jb_end_reason reason) {
    return reason < end_reasons.size() ? end_reasons[reason].text : "unknown";
}

const char *jb_step_kind_name(jb_step_kind kind) {
    return jb::detail::name_of(step_kind_names, kind);
}

const char *jb_step_end_name(jb_step_end end) {
    return jb::detail::name_of(step_end_names, end);
}

}  // extern "C"
