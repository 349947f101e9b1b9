// The load commands. Every setting goes through jb_controller_queue and
// waits for its own outcome; the instrument's own memory (function, levels)
// changes only once the load has taken the command.
#include "instrument.h"

#include <algorithm>
#include <utility>

#include "controller_json.h"
#include "identity.h"
#include "units.h"

namespace jb::scpi {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait, so that a stop is noticed promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};

// The has_app_state test comes first because app_state means something only when it is set.
// Callers use this as the gate before they read app_state.capabilities.
bool has_limits(const jb_controller_snapshot &s) {
    return s.has_app_state && s.app_state.has_capabilities;
}

// The input is on by a target this process set: a new level applies at once.
bool input_on(const jb_controller_snapshot &s) {
    // All three parts must hold. An on/off state that load_on cannot tell counts as off, so in
    // doubt nothing is adopted from the load and a new level is only stored.
    return s.has_app_state && s.app_state.has_target && host::load_on(s).value_or(false);
}

Reply respond(std::string text) {
    return {std::move(text), std::nullopt};
}
Reply fail(Error error) {
    return {std::nullopt, std::move(error)};
}
// Takes the optional that run_locked and check_count return, so a caller can pass a result
// straight through: with nullopt the Reply has neither response nor error, which is the same as
// done().
Reply fail(const std::optional<Error> &error) {
    return {std::nullopt, error};
}
Reply done() {
    return {};
}

Error limits_unknown() {
    return {kNotConnected, "the load's limits are not known yet"};
}

// The value-initialised request leaves every field that a kind does not set at zero, so no stale
// stack bytes travel with it.
jb_command_request request_of(jb_command_kind kind) {
    jb_command_request request{};
    request.kind = kind;
    return request;
}

jb_command_request target_request(jb_command_kind kind, jb_mode mode, uint32_t value) {
    jb_command_request request = request_of(kind);
    request.mode = mode;
    request.value = value;
    return request;
}

// The value a measurement query answers, from one report, in its unit.
std::string measured(Command command, const jb_report &report) {
    // Only the two power commands reach the default branch. Reports carry current and voltage but
    // power is computed from the report, so all three quantities answer from the same moment.
    switch (command) {
    case Command::measure_current:
    case Command::fetch_current: return host::format_milli(report.current_ma);
    case Command::measure_voltage:
    case Command::fetch_voltage: return host::format_milli(report.voltage_mv);
    default: return host::format_milli(jb_report_power_mw(&report));
    }
}

}  // namespace

Instrument::Instrument(jb_controller *controller, Settings settings)
    : controller_(controller), settings_(std::move(settings)) {}

// VINVerted regulates to the voltage level, with its own limit.
Instrument::Slot Instrument::slot_of(jb_mode function) {
    // The cast relies on the other jb_mode values having the same numbers as the slots, and
    // mode_of_slot_locked relies on it in reverse. Reordering either enum would mix up the levels.
    return function == JB_MODE_VOLTAGE_INVERTED ? kVoltageSlot : static_cast<Slot>(function);
}

// The snapshot starts zeroed, so its has_ flags read false for whatever the call does not fill in.
// Callers take one snapshot per command and pass it on, so that all their decisions rest on the
// same state.
jb_controller_snapshot Instrument::snapshot() const {
    jb_controller_snapshot s{};
    jb_controller_get_snapshot(controller_, &s);
    return s;
}

// The caller holds mutex_ through admission and the whole wait, so another connection's setting
// can be held up for as long as command_timeout. Returns nullopt only when the command ran and
// succeeded; outcome is written in that case alone and may be null.
std::optional<Error> Instrument::run_locked(const jb_command_request &request, jb_command_outcome *outcome) {
    if (stopping_) return Error{kServerStopping, "nothing was sent"};
    uint64_t id = 0;
    jb_error_kind kind = JB_ERR_NONE;
    if (settings_.admit) {
        std::string text;
        if (!settings_.admit(request, id, kind, text)) return Error{code_for_error_kind(kind), text};
    } else {
        // A command admitted while the link is down would wait for the next
        // connection and run whenever that comes: refuse it now instead, as
        // a server's admission does.
        const jb_controller_snapshot s = snapshot();
        // The controller's own last error is the better explanation when there is one; the fixed
        // text stands in when it is empty.
        if (!s.connected)
            return Error{kNotConnected, s.last_error[0] != '\0' ? s.last_error : "nothing was sent"};
        char text[JB_ERROR_TEXT_SIZE] = "";
        if (jb_controller_queue(controller_, &request, &id, &kind, text, sizeof text) != 0)
            return Error{code_for_error_kind(kind), text};
    }

    jb_command_outcome out{};
    // Both waits share one convention: 0 with the outcome filled in, 1 for not yet, negative when
    // the id is no longer known. The checks below must come before out is read, since only 0 makes
    // it valid.
    const int waited = settings_.wait ? settings_.wait(id, settings_.command_timeout, out) : wait_sliced(id, out);
    if (waited < 0) return Error{kNoOutcome, "the outcome is no longer kept"};
    // Tested before the plain timeout, because a stop also ends the wait early with 1 and would
    // otherwise be reported as a full command_timeout that never passed.
    if (waited > 0 && stopping_) return Error{kServerStopping, "the command was queued and may still run"};
    if (waited > 0)
        return Error{kNoOutcome, "none within " + std::to_string(settings_.command_timeout.count()) +
                                     " ms; the command is queued and may still run"};
    // A dropped command never ran, so its status is looked at before result, which speaks only for
    // commands that did.
    if (out.status == JB_COMMAND_DROPPED) return Error{kServerStopping, out.error};
    if (out.result != 0) return Error{code_for_error_kind(out.error_kind), out.error};
    if (outcome != nullptr) *outcome = out;
    return std::nullopt;
}

int Instrument::wait_sliced(uint64_t id, jb_command_outcome &out) const {
    const Clock::time_point deadline = Clock::now() + settings_.command_timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With 5000 ms the waits are 100 ms each; with 40 ms left the slice is 40. Once the
        // deadline has passed the clamp gives 0 rather than a negative wait, so the outcome is
        // still looked at one last time before 1 is returned.
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kWaitSlice);
        const int waited = jb_controller_wait_command(controller_, id, static_cast<int32_t>(slice.count()), &out);
        // Anything but 1 is final, an outcome or a lost id. The stop is tested after the wait, so
        // an outcome that arrived in the same slice is still returned.
        if (waited != 1 || stopping_ || left <= std::chrono::milliseconds(0)) return waited;
    }
}

// Another front-end may have set a target since: while the load draws, its
// target is the instrument's function and level.
void Instrument::adopt_locked(const jb_controller_snapshot &s) {
    // The mode's upper bound keeps an unknown mode out of function_, and so keeps slot_of from
    // indexing past levels_.
    if (!input_on(s) || s.app_state.target_mode > JB_MODE_VOLTAGE_INVERTED) return;
    function_ = s.app_state.target_mode;
    levels_[slot_of(function_)] = s.app_state.target_value;
}

jb_mode Instrument::mode_of_slot_locked(Slot slot) const {
    // The voltage slot serves two modes, and the current function decides which one's limit
    // applies. So function_ must be up to date, by adopt_locked or by set_function, before this is
    // called.
    if (slot == kVoltageSlot && function_ == JB_MODE_VOLTAGE_INVERTED) return JB_MODE_VOLTAGE_INVERTED;
    return static_cast<jb_mode>(slot);
}

// MIN is 0; MAX the device's limit; DEF the level that draws least: 0 for
// current and power, the limit for voltage and resistance.
Parsed<uint32_t> Instrument::level_value_locked(Slot slot, Level level,
                                                const jb_controller_snapshot &s) const {
    // A number and MIN need no limits and return before the has_limits test; the number is passed
    // on unchecked, and set_level validates it. With a voltage limit of 150000 mV, MAX and DEF
    // both give 150000, while DEF for current gives 0.
    if (level.kind == Level::Kind::value) return {level.milli, std::nullopt};
    if (level.kind == Level::Kind::minimum) return {0, std::nullopt};
    if (!has_limits(s)) return {0, limits_unknown()};
    const uint32_t limit = jb_capability_limit_for_mode(&s.app_state.capabilities, mode_of_slot_locked(slot));
    if (level.kind == Level::Kind::maximum) return {limit, std::nullopt};
    return {slot == kCurrentSlot || slot == kPowerSlot ? 0 : limit, std::nullopt};
}

// The level set last, else DEF. Without the limits DEF is not known, and no
// stand-in is taken for it: 0 V would be the most a voltage target can draw.
Parsed<uint32_t> Instrument::kept_level_locked(Slot slot, const jb_controller_snapshot &s) const {
    if (levels_[slot]) return {*levels_[slot], std::nullopt};
    return level_value_locked(slot, {Level::Kind::preset, 0}, s);
}

// The first switch checks commands that take no parameters before anything acts, so a *RST with a
// stray parameter leaves the load alone. The others check their own count, as it differs between
// setting and query.
Reply Instrument::execute(Command command, const ProgramUnit &unit) {
    const bool query = unit.query;
    switch (command) {
    case Command::idn:
    case Command::rst:
    case Command::system_remote:
    case Command::system_local:
    case Command::measure_current:
    case Command::measure_voltage:
    case Command::measure_power:
    case Command::fetch_current:
    case Command::fetch_voltage:
    case Command::fetch_power:
    case Command::questionable_condition:
        if (std::optional<Error> count = check_count(unit, 0, 0)) return fail(count);
        break;
    default: break;
    }
    switch (command) {
    case Command::idn: return identify();
    case Command::rst: return reset();
    case Command::function:
        if (!query) return set_function(unit);
        if (std::optional<Error> count = check_count(unit, 0, 0)) return fail(count);
        {
            // The lock covers both the adoption and the read, so the name returned is that of the
            // function the load is drawing with, even when another front-end chose it.
            std::lock_guard lock(mutex_);
            adopt_locked(snapshot());
            return respond(function_name(function_));
        }
    case Command::current:
        return query ? query_level(kCurrentSlot, unit)
                     : set_level(kCurrentSlot, host::Quantity::current, unit);
    case Command::voltage:
        return query ? query_level(kVoltageSlot, unit)
                     : set_level(kVoltageSlot, host::Quantity::voltage, unit);
    case Command::power:
        return query ? query_level(kPowerSlot, unit) : set_level(kPowerSlot, host::Quantity::power, unit);
    case Command::resistance:
        return query ? query_level(kResistanceSlot, unit)
                     : set_level(kResistanceSlot, host::Quantity::resistance, unit);
    case Command::input:
        if (!query) return set_input(unit);
        if (std::optional<Error> count = check_count(unit, 0, 0)) return fail(count);
        // Answered from the snapshot without the mutex, so it does not wait behind a command that
        // is still pending. An unknown state reads as 0.
        return respond(host::load_on(snapshot()).value_or(false) ? "1" : "0");
    case Command::system_remote:
    case Command::system_local: {
        jb_command_request request = request_of(JB_CMD_SET_REMOTE);
        request.remote = command == Command::system_remote;
        return simple_command(request);
    }
    case Command::measure_current:
    case Command::measure_voltage:
    case Command::measure_power: return measure(command);
    case Command::fetch_current:
    case Command::fetch_voltage:
    case Command::fetch_power: return fetch(command);
    case Command::questionable_condition: return questionable_condition();
    default: return fail(Error{kUndefinedHeader, {}});
    }
}

Reply Instrument::set_function(const ProgramUnit &unit) {
    if (std::optional<Error> count = check_count(unit, 1, 1)) return fail(count);
    const Parsed<jb_mode> mode = function_parameter(unit.parameters.front());
    if (mode.error) return fail(mode.error);
    std::lock_guard lock(mutex_);
    const jb_controller_snapshot s = snapshot();
    adopt_locked(s);
    if (input_on(s) && s.app_state.target_mode != mode.value) {
        // The load draws: it changes over to the new function at its level.
        const jb_mode before = function_;
        // Set before the level is looked up, because mode_of_slot_locked reads function_ to choose
        // between the two voltage limits. It is put back if the level is unknown or the load does
        // not take the command.
        function_ = mode.value;
        const Parsed<uint32_t> value = kept_level_locked(slot_of(mode.value), s);
        std::optional<Error> error = value.error;
        if (!error) error = run_locked(target_request(JB_CMD_SET_TARGET, mode.value, value.value), nullptr);
        if (error) {
            function_ = before;
            return fail(error);
        }
        return done();
    }
    // Reached when the input is off or already runs in this mode. Nothing is sent; a later INPut
    // ON uses the function.
    function_ = mode.value;
    return done();
}

Reply Instrument::set_level(Slot slot, host::Quantity quantity, const ProgramUnit &unit) {
    if (std::optional<Error> count = check_count(unit, 1, 1)) return fail(count);
    const Parsed<Level> level = level_parameter(unit.parameters.front(), quantity);
    if (level.error) return fail(level.error);
    std::lock_guard lock(mutex_);
    const jb_controller_snapshot s = snapshot();
    adopt_locked(s);
    const Parsed<uint32_t> value = level_value_locked(slot, level.value, s);
    if (value.error) return fail(value.error);
    const jb_mode mode = mode_of_slot_locked(slot);
    // Refused here, with the library's own text, whether or not it is sent now.
    if (!has_limits(s)) return fail(limits_unknown());
    char message[JB_VALIDATION_TEXT_SIZE] = "";
    jb_error_kind kind = JB_ERR_NONE;
    if (jb_validate_target_with_kind(&s.app_state.capabilities, mode, value.value, &kind, message,
                                     sizeof message) != 0)
        return fail(Error{code_for_error_kind(kind), message});
    // A level for another quantity is only stored. While the load draws in current mode, a new
    // power level sends nothing and takes effect when the function changes to power.
    const bool applies_now = input_on(s) && mode == function_;
    if (applies_now) {
        if (std::optional<Error> error =
                run_locked(target_request(JB_CMD_SET_TARGET, mode, value.value), nullptr))
            return fail(error);
    }
    // Comes after the send, so a command that failed leaves the earlier level in place.
    levels_[slot] = value.value;
    return done();
}

Reply Instrument::query_level(Slot slot, const ProgramUnit &unit) {
    if (std::optional<Error> count = check_count(unit, 0, 1)) return fail(count);
    std::lock_guard lock(mutex_);
    const jb_controller_snapshot s = snapshot();
    adopt_locked(s);
    Parsed<uint32_t> value;
    if (unit.parameters.empty()) {
        value = kept_level_locked(slot, s);
    } else {
        // With a parameter, the query asks what MIN, MAX or DEF stands for and leaves the kept
        // level out of it. A number is not accepted here.
        const Parsed<Level::Kind> keyword = level_keyword(unit.parameters.front());
        if (keyword.error) return fail(keyword.error);
        value = level_value_locked(slot, {keyword.value, 0}, s);
    }
    if (value.error) return fail(value.error);
    return respond(host::format_milli(value.value));
}

Reply Instrument::set_input(const ProgramUnit &unit) {
    if (std::optional<Error> count = check_count(unit, 1, 1)) return fail(count);
    const Parsed<bool> on = boolean_parameter(unit.parameters.front());
    if (on.error) return fail(on.error);
    std::lock_guard lock(mutex_);
    // Switching off needs no level, so it is sent before the snapshot and works even when the
    // limits are unknown.
    if (!on.value) return fail(run_locked(request_of(JB_CMD_LOAD_OFF), nullptr));
    const jb_controller_snapshot s = snapshot();
    adopt_locked(s);
    const Parsed<uint32_t> level = kept_level_locked(slot_of(function_), s);
    if (level.error) return fail(level.error);
    // The function and level go out in a single command, so the load does not start on an older
    // target. A default used here is not written to levels_; adopt_locked picks it up once the
    // load reports it as its target.
    return fail(run_locked(target_request(JB_CMD_LOAD_ON, function_, level.value), nullptr));
}

// *RST: the safe state (load off, then remote off), and the instrument's
// own memory back to its defaults.
Reply Instrument::reset() {
    std::lock_guard lock(mutex_);
    function_ = JB_MODE_CURRENT;
    levels_ = {};
    return fail(run_locked(request_of(JB_CMD_SAFE), nullptr));
}

Reply Instrument::simple_command(const jb_command_request &request) {
    std::lock_guard lock(mutex_);
    return fail(run_locked(request, nullptr));
}

// Asks the load for a fresh report, unlike fetch, which reuses the last one. The outcome is a
// local copy, so the lock can be released before it is formatted.
Reply Instrument::measure(Command command) {
    jb_command_outcome outcome{};
    {
        std::lock_guard lock(mutex_);
        if (std::optional<Error> error = run_locked(request_of(JB_CMD_GET_REPORT), &outcome))
            return fail(error);
    }
    if (!outcome.has_report) return fail(Error{kDeviceError, "no report in the outcome"});
    return respond(measured(command, outcome.report));
}

// The latest report, when there is one and the link that brought it is up.
std::optional<Error> Instrument::latest_report(jb_report &report) const {
    // The report and the link state come from one snapshot, so a report cannot be paired with the
    // connection state of another moment. No mutex is needed, as the instrument's own memory is
    // not touched.
    const jb_controller_snapshot s = snapshot();
    if (!s.has_app_state || !s.app_state.has_report) return Error{kDataStale, "no report received yet"};
    if (!s.connected) return Error{kDataStale, "the load is not connected"};
    report = s.app_state.last_report;
    return std::nullopt;
}

Reply Instrument::fetch(Command command) {
    jb_report report{};
    if (std::optional<Error> error = latest_report(report)) return fail(error);
    return respond(measured(command, report));
}

Reply Instrument::questionable_condition() {
    jb_report report{};
    if (std::optional<Error> error = latest_report(report)) return fail(error);
    // The status is given as the decimal number of the whole field, with no bits remapped.
    return respond(std::to_string(report.status));
}

Reply Instrument::identify() {
    const jb_controller_snapshot s = snapshot();
    // The pointer refers to the local snapshot, which lives until the response string has been
    // built.
    return respond(identification(has_limits(s) ? &s.app_state.capabilities : nullptr));
}

}  // namespace jb::scpi
