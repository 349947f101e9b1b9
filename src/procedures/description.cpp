// Descriptions: their defaults, and the check of a whole description against
// a device's limits that comes before anything is sent.
#include <cmath>
#include <cstdarg>

#include "../common/text.h"
#include "joulebrake/values.h"
#include "procedure_internal.h"

namespace jb::detail {

double expected_current_ma(jb_mode mode, uint32_t value, uint32_t voltage_mv) {
    switch (mode) {
    case JB_MODE_CURRENT: return value;
    case JB_MODE_POWER: return voltage_mv > 0 ? 1000.0 * value / voltage_mv : 0;  // mW over mV is A
    case JB_MODE_RESISTANCE: return value > 0 ? 1000.0 * voltage_mv / value : 0;  // mV over milliohm is A
    default: return 0;
    }
}

// A current of 0 means not given and falls back to a fifth of the capacity figure, in whole mA:
// 2600 mAh gives 520 mA. Both run_dcir and check_dcir resolve the currents through these two
// functions, so what is checked is what is run.
uint32_t dcir_low_ma(const jb_dcir_description &d) {
    return d.low_current_ma != 0 ? d.low_current_ma : d.capacity_mah / 5;
}

// The fallback is the full capacity figure, 2600 mA for 2600 mAh. With neither a current nor a
// capacity the result is 0, which check_dcir refuses.
uint32_t dcir_high_ma(const jb_dcir_description &d) {
    return d.high_current_ma != 0 ? d.high_current_ma : d.capacity_mah;
}

}  // namespace jb::detail

namespace {

using jb::detail::format_text;

// A refusal: its kind and text, and for a profile the step at fault.
struct Refusal {
    jb_error_kind kind = JB_ERR_NONE;
    char text[JB_ERROR_TEXT_SIZE] = "";
};

// Fills a refusal; false, for the checks to return.
__attribute__((format(printf, 3, 4))) bool refuse(Refusal &out, jb_error_kind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    jb::detail::vformat_text(out.text, sizeof out.text, format, args);
    va_end(args);
    out.kind = kind;
    return false;
}

// The finite test turns away infinity and NaN; 0 passes.
bool valid_limit(double v) {
    return std::isfinite(v) && v >= 0;
}

// Without capabilities (no device yet) every target passes: the limits are
// the one check that needs the device.
bool check_target(const jb_capabilities *caps, jb_mode mode, uint32_t value, Refusal &out) {
    if (caps == nullptr) return true;
    jb_error_kind kind = JB_ERR_NONE;
    char message[JB_VALIDATION_TEXT_SIZE] = "";
    // The validator's own kind and text are passed on, so a refused target reads the same here as
    // from a direct validation.
    if (jb_validate_target_with_kind(caps, mode, value, &kind, message, sizeof message) == 0) return true;
    return refuse(out, kind, "%s", message);
}

bool check_common(const jb_procedure_description &d, Refusal &out) {
    // Written as a negated condition so that NaN, which fails every comparison, is refused along
    // with 0, negative and infinite values.
    if (!(std::isfinite(d.time_scale) && d.time_scale > 0))
        return refuse(out, JB_ERR_ARGUMENT, "time_scale must be a positive number");
    if (d.sample_capacity == 0) return refuse(out, JB_ERR_ARGUMENT, "sample_capacity must be at least 1");
    if (d.safe_timeout_ms < 0) return refuse(out, JB_ERR_ARGUMENT, "safe_timeout_ms must not be negative");
    if (d.stopped_reports == 0) return refuse(out, JB_ERR_ARGUMENT, "stopped_reports must be at least 1");
    return true;
}

// The mode is checked first because the later messages name it and check_target needs a mode that
// can be judged.
bool check_discharge(const jb_procedure_description &all, const jb_capabilities *caps, Refusal &out) {
    const jb_discharge_description &d = all.discharge;
    if (d.mode != JB_MODE_CURRENT && d.mode != JB_MODE_POWER && d.mode != JB_MODE_RESISTANCE)
        return refuse(out, JB_ERR_ARGUMENT, "a discharge runs in current, power or resistance mode, not %s",
                      jb_mode_name(d.mode));
    if (d.value == 0)
        return refuse(out, JB_ERR_ARGUMENT, "the discharge %s must not be 0", jb_mode_name(d.mode));
    if (!check_target(caps, d.mode, d.value, out)) return false;
    if (d.cutoff_mv == 0) return refuse(out, JB_ERR_ARGUMENT, "a discharge needs a cut-off voltage");
    // With the default source-gone level of 100 mV a cut-off of 100 is refused and 101 passes.
    // Otherwise a voltage at the cut-off could not be told from a source that has gone.
    if (d.cutoff_mv <= all.source_gone_mv)
        return refuse(out, JB_ERR_ARGUMENT, "the cut-off %.3f V must lie above the source-gone level %.3f V",
                      d.cutoff_mv / 1000.0, all.source_gone_mv / 1000.0);
    if (!valid_limit(d.charge_limit_mah) || !valid_limit(d.energy_limit_wh))
        return refuse(out, JB_ERR_ARGUMENT, "charge and energy limits must be 0 or positive");
    return true;
}

// Works on the resolved currents, so a description holding only a capacity passes: 2600 mAh gives
// 520 mA and 2600 mA. A low current given without a high one or a capacity leaves high at 0 and
// gets the first message.
bool check_dcir(const jb_dcir_description &d, const jb_capabilities *caps, Refusal &out) {
    const uint32_t low = jb::detail::dcir_low_ma(d), high = jb::detail::dcir_high_ma(d);
    if (high == 0)
        return refuse(out, JB_ERR_ARGUMENT,
                      "the resistance test needs its two currents or the cell's capacity");
    if (low >= high)
        return refuse(out, JB_ERR_ARGUMENT, "the high current %.3f A must lie above the low current %.3f A",
                      high / 1000.0, low / 1000.0);
    // Only the high current is held against the limits, as the test above has shown the low one to
    // be smaller.
    if (!check_target(caps, JB_MODE_CURRENT, high, out)) return false;
    if (d.low_ms == 0 || d.high_ms == 0)
        return refuse(out, JB_ERR_ARGUMENT, "both step times must be above 0");
    if (d.repeats == 0 || d.repeats > JB_DCIR_MAX_REPEATS)
        return refuse(out, JB_ERR_ARGUMENT, "repeats must be 1 to %d", JB_DCIR_MAX_REPEATS);
    return true;
}

// Checks one load or rest step. A rest has no target, so only a load is held against the device's
// limits.
bool check_step(const jb_profile_step &s, const jb_capabilities *caps, Refusal &out) {
    if (s.kind == JB_STEP_LOAD && !check_target(caps, s.mode, s.value, out)) return false;
    // An end set to 0 is not in use, and one of the five above 0 is enough. A negative or NaN
    // charge does not count as an end here, while an infinite one does and is refused by
    // valid_limit below.
    const bool has_end = s.duration_ms > 0 || s.voltage_below_mv > 0 || s.voltage_above_mv > 0 ||
                         s.charge_mah > 0 || s.energy_wh > 0;
    if (!has_end)
        return refuse(out, JB_ERR_ARGUMENT,
                      "a step needs an end: a duration, a voltage, a charge or an energy");
    if (!valid_limit(s.charge_mah) || !valid_limit(s.energy_wh))
        return refuse(out, JB_ERR_ARGUMENT, "charge and energy must be 0 or positive");
    // Refused even when the rest also has a duration, since a charge or energy end could never be
    // reached.
    if (s.kind == JB_STEP_REST && (s.charge_mah > 0 || s.energy_wh > 0))
        return refuse(out, JB_ERR_ARGUMENT, "a rest draws no charge: end it by a duration or a voltage");
    // With below at 4.2 V and above at 3.0 V, every voltage would meet at least one of the two
    // ends and the step would be over as soon as it began. Below 3.0 V and above 4.2 V leaves a
    // range to run in.
    if (s.voltage_below_mv > 0 && s.voltage_above_mv > 0 && s.voltage_below_mv >= s.voltage_above_mv)
        return refuse(out, JB_ERR_ARGUMENT, "a step cannot end both below %.3f V and above %.3f V",
                      s.voltage_below_mv / 1000.0, s.voltage_above_mv / 1000.0);
    return true;
}

// Walks the steps once, with a stack for the loops. The index at names the step being looked at
// when a check fails; a value of step_count means the fault belongs to the whole profile. Callers
// rely on this to decide whether steps[at] may be read, which matters when steps is null.
bool check_profile(const jb_profile_description &d, const jb_capabilities *caps, size_t &at, Refusal &out) {
    at = d.step_count;
    if (d.steps == nullptr || d.step_count == 0) return refuse(out, JB_ERR_ARGUMENT, "a profile needs steps");
    if (d.step_count > JB_PROFILE_MAX_STEPS)
        return refuse(out, JB_ERR_ARGUMENT, "a profile has at most %d steps", JB_PROFILE_MAX_STEPS);
    if (!valid_limit(d.charge_limit_mah) || !valid_limit(d.energy_limit_wh))
        return refuse(out, JB_ERR_ARGUMENT, "charge and energy limits must be 0 or positive");
    // Index of the begin step of each loop still open, outermost first; depth is how many entries
    // are in use.
    size_t open[JB_PROFILE_MAX_DEPTH];
    size_t depth = 0;
    bool loop_has_step[JB_PROFILE_MAX_DEPTH] = {};
    for (size_t k = 0; k < d.step_count; ++k) {
        const jb_profile_step &s = d.steps[k];
        at = k;
        switch (s.kind) {
        case JB_STEP_LOAD:
        case JB_STEP_REST:
            if (!check_step(s, caps, out)) return false;
            // Marks the innermost open loop only; the loops around it are marked as each inner one
            // closes.
            if (depth > 0) loop_has_step[depth - 1] = true;
            break;
        case JB_STEP_LOOP_BEGIN:
            if (s.repeat == 0) return refuse(out, JB_ERR_ARGUMENT, "a loop repeats at least once");
            // Must come before the writes below, which would otherwise run past the end of both
            // arrays.
            if (depth == JB_PROFILE_MAX_DEPTH)
                return refuse(out, JB_ERR_ARGUMENT, "loops nest at most %d deep", JB_PROFILE_MAX_DEPTH);
            open[depth] = k;
            loop_has_step[depth++] = false;
            break;
        case JB_STEP_LOOP_END:
            // depth is unsigned, so this test has to precede the decrement on the next line.
            if (depth == 0) return refuse(out, JB_ERR_ARGUMENT, "the end of a loop that was not begun");
            if (!loop_has_step[--depth]) return refuse(out, JB_ERR_ARGUMENT, "a loop without steps");
            // A closed loop counts as content of the loop around it. For begin, begin, load, end,
            // end: the load marks entry 1, the first end finds it set and marks entry 0, and the
            // second end finds that set too.
            if (depth > 0) loop_has_step[depth - 1] = true;
            break;
        default: return refuse(out, JB_ERR_ARGUMENT, "unknown step kind %u", s.kind);
        }
    }
    if (depth > 0) {
        // Points at the begin of the innermost loop left open, as the walk itself has stopped at
        // the last step.
        at = open[depth - 1];
        return refuse(out, JB_ERR_ARGUMENT, "a loop that is not ended");
    }
    at = d.step_count;
    return true;
}

// Start must not exceed stop before the two are subtracted, as the unsigned difference would wrap
// to a huge value.
bool check_trip(const jb_trip_description &d, const jb_capabilities *caps, Refusal &out) {
    if (d.step_ma == 0) return refuse(out, JB_ERR_ARGUMENT, "the trip search needs a current step above 0");
    if (d.start_ma > d.stop_ma)
        return refuse(out, JB_ERR_ARGUMENT, "the trip search starts at %.3f A, above its end %.3f A",
                      d.start_ma / 1000.0, d.stop_ma / 1000.0);
    // The quotient counts the whole steps after the start, so the start makes one point more;
    // hence >= and not >. From 1000 to 2000 mA by 300 the quotient is 3, for the points 1000,
    // 1300, 1600 and 1900.
    if ((d.stop_ma - d.start_ma) / d.step_ma >= JB_SWEEP_MAX_POINTS)
        return refuse(out, JB_ERR_ARGUMENT, "the trip search has more than %d steps", JB_SWEEP_MAX_POINTS);
    // The stop current is the highest of the search, so it stands for all the others.
    if (!check_target(caps, JB_MODE_CURRENT, d.stop_ma, out)) return false;
    if (d.trip_mv == 0) return refuse(out, JB_ERR_ARGUMENT, "the trip search needs a trip voltage");
    if (d.dwell_ms == 0) return refuse(out, JB_ERR_ARGUMENT, "the dwell must be above 0");
    return true;
}

bool check_sweep(const jb_sweep_description &d, const jb_capabilities *caps, Refusal &out) {
    if (d.currents_ma == nullptr || d.current_count == 0)
        return refuse(out, JB_ERR_ARGUMENT, "a sweep needs currents");
    if (d.current_count > JB_SWEEP_MAX_POINTS)
        return refuse(out, JB_ERR_ARGUMENT, "a sweep has at most %d currents", JB_SWEEP_MAX_POINTS);
    // The currents may come in any order, so each one is checked rather than just the last.
    for (size_t k = 0; k < d.current_count; ++k)
        if (!check_target(caps, JB_MODE_CURRENT, d.currents_ma[k], out)) return false;
    if (d.dwell_ms == 0) return refuse(out, JB_ERR_ARGUMENT, "the dwell must be above 0");
    return true;
}

// Runs the common checks, then those of the one kind chosen; the other kinds' fields are not
// looked at. The first fault found ends the check, so out holds a single refusal.
bool check(const jb_procedure_description &d, const jb_capabilities *caps, size_t &at, Refusal &out) {
    // A fault found before the steps are looked at is the whole profile's.
    at = d.kind == JB_PROC_PROFILE ? d.profile.step_count : 0;
    if (!check_common(d, out)) return false;
    switch (d.kind) {
    case JB_PROC_DISCHARGE: return check_discharge(d, caps, out);
    case JB_PROC_DCIR: return check_dcir(d.dcir, caps, out);
    case JB_PROC_PROFILE: return check_profile(d.profile, caps, at, out);
    case JB_PROC_TRIP_SEARCH: return check_trip(d.trip, caps, out);
    case JB_PROC_SWEEP: return check_sweep(d.sweep, caps, out);
    default: return refuse(out, JB_ERR_ARGUMENT, "unknown procedure kind %u", d.kind);
    }
}

}  // namespace

namespace jb::detail {

// Takes the capabilities by reference, so the device's limits are part of this check, while
// jb_procedure_check may be called without them. On success neither kind nor error is written.
int check_for_start(const jb_procedure_description &d, const jb_capabilities &caps, jb_error_kind *kind,
                    char *error, size_t error_size) {
    size_t at = 0;
    Refusal r;
    if (check(d, &caps, at, r)) return 0;
    // Only a fault tied to a step gets a place in its text. The bound also keeps steps[at] from
    // being read when at is step_count. An index of 2 is shown as step 3, together with the line
    // number stored in that step.
    if (d.kind == JB_PROC_PROFILE && at < d.profile.step_count) {
        char placed[JB_ERROR_TEXT_SIZE];
        format_text(placed, sizeof placed, "step %zu (line %u): %s", at + 1, d.profile.steps[at].line,
                    r.text);
        hand_out_failure(r.kind, placed, kind, error, error_size);
    } else {
        hand_out_failure(r.kind, r.text, kind, error, error_size);
    }
    return -1;
}

}  // namespace jb::detail

extern "C" {

// Everything is cleared first, so earlier contents, including pointers to steps or currents, are
// dropped. The defaults of all kinds are set whichever kind is asked for. They do not make a
// complete description: a discharge still has value 0 and no cut-off, and check_discharge refuses
// it.
void jb_procedure_description_init(jb_procedure_description *d, jb_procedure_kind kind) {
    if (d == nullptr) return;
    *d = jb_procedure_description{};
    d->kind = kind;
    d->time_scale = 1.0;
    d->sample_capacity = 4096;
    d->safe_timeout_ms = 5000;
    d->stopped_current_ma = 10;
    d->stopped_reports = 3;
    d->source_gone_mv = 100;
    d->discharge.mode = JB_MODE_CURRENT;
    // With these defaults the step times add up to 3 * (10 + 1) + 2 * 30 = 93 s, as run_dcir does
    // not rest after the last repeat.
    d->dcir.low_ms = 10000;
    d->dcir.high_ms = 1000;
    d->dcir.repeats = 3;
    d->dcir.rest_ms = 30000;
    d->trip.dwell_ms = 1000;
    d->sweep.dwell_ms = 1000;
}

// The check for a caller that has not started anything; caps may be null, which leaves out the
// device's limits. The step index is returned as a number from 0 and not worked into the text, as
// check_for_start does.
int jb_procedure_check(const jb_procedure_description *description, const jb_capabilities *caps, size_t *step,
                       jb_error_kind *kind, char *error, size_t error_size) {
    Refusal r;
    size_t at = 0;
    if (description == nullptr) {
        r.kind = JB_ERR_ARGUMENT;
        jb::detail::copy_text(r.text, "no description");
    } else if (check(*description, caps, at, r)) {
        return 0;
    }
    // Written on failure only. For a profile, step_count means no single step is at fault; for the
    // other kinds and a null description it is 0.
    if (step != nullptr) *step = at;
    jb::detail::hand_out_failure(r.kind, r.text, kind, error, error_size);
    return -1;
}

}  // extern "C"
