// The Runner: a procedure's thread drives the load through the controller's
// entry point, follows its reports through the snapshot, integrates charge
// and energy over the reports' timestamps, records samples and ends safely.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>

#include "../common/clock.h"
#include "../common/text.h"
#include "joulebrake/values.h"
#include "procedure_internal.h"

namespace jb::detail {
namespace {

// The longest a wait lasts before the cancel flag and the link are looked
// at again, and the longest a command may take to run.
constexpr int32_t slice_ms = 20;
constexpr auto command_timeout = std::chrono::seconds(10);

constexpr uint8_t overload_bits =
    JB_STATUS_CURRENT_OVERLOAD | JB_STATUS_VOLTAGE_OVERLOAD | JB_STATUS_POWER_OVERLOAD | JB_STATUS_OVERHEAT;

}  // namespace

Runner::Runner(jb_procedure &procedure)
    : p_(procedure), scale_(procedure.description.time_scale), start_us_(jb_now_us()) {
    jb_controller_snapshot s;
    if (jb_controller_get_snapshot(p_.controller, &s) == 0) {
        disconnects_at_start_ = s.disconnects;
        seen_update_ = s.update_seq;
        seen_reports_ = s.report_seq;  // reports from before the start are no samples
    }
}

uint64_t Runner::now_ms() const {
    return static_cast<uint64_t>(static_cast<double>(jb_now_us() - start_us_) * scale_ / 1000.0);
}

void Runner::end(jb_end_reason reason, jb_error_kind kind, const char *format, ...) {
    if (ended()) return;
    reason_ = reason;
    end_ms_ = now_ms();
    error_kind_ = kind;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vformat_text(error_, sizeof error_, format, args);
        va_end(args);
    }
}

bool Runner::command(const jb_command_request &request, bool changes_setpoint) {
    if (ended()) return false;
    const char *name = jb_controller_command_kind_name(request.kind);
    uint64_t id = 0;
    jb_error_kind kind = JB_ERR_NONE;
    char error[JB_ERROR_TEXT_SIZE] = "";
    jb_controller_snapshot before;
    if (jb_controller_get_snapshot(p_.controller, &before) != 0) return false;
    // The old set-point flows until the command reaches the load.
    if (changes_setpoint) settle();
    if (jb_controller_queue_leased(p_.controller, p_.lease, &request, &id, &kind, error, sizeof error) != 0) {
        if (!lease_broken()) end(JB_END_FAILED, kind, "%s refused: %s", name, error);
        return false;
    }
    jb_command_outcome outcome{};
    const auto deadline = std::chrono::steady_clock::now() + command_timeout;
    for (;;) {
        const int waited = jb_controller_wait_command(p_.controller, id, slice_ms, &outcome);
        if (waited == 0) break;
        if (waited < 0) {
            end(JB_END_FAILED, JB_ERR_STATE, "%s: its outcome is no longer kept", name);
            return false;
        }
        if (lease_broken()) return false;
        // A command waits in the queue while the device is away.
        jb_controller_snapshot s;
        if (jb_controller_get_snapshot(p_.controller, &s) == 0 && !s.connected) {
            end(JB_END_LINK_LOST, s.last_error_kind, "%s", s.last_error);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            end(JB_END_FAILED, JB_ERR_TIMEOUT, "%s: no outcome within %lld s", name,
                static_cast<long long>(command_timeout.count()));
            return false;
        }
    }
    if (outcome.result != 0) {
        end(JB_END_FAILED, outcome.error_kind, "%s failed: %s", name, outcome.error);
        return false;
    }
    if (changes_setpoint) take_reply(outcome, before.report_seq);
    return true;
}

bool Runner::lease_broken() {
    if (jb_controller_lease_state(p_.controller, p_.lease) != 1) return false;
    // A safe command from elsewhere: the run ends as a cancel does.
    end(JB_END_CANCELLED);
    return true;
}

void Runner::take_reply(const jb_command_outcome &outcome, uint64_t reports_before) {
    setpoint_changed_ = true;
    jb_controller_snapshot s;
    if (!outcome.has_report || jb_controller_get_snapshot(p_.controller, &s) != 0) return;
    // The reply is the one report since the command was queued, and the
    // snapshot holds its time; when a poll came too, the time is now's, a
    // moment after the reply.
    const uint64_t reply_us = s.report_seq == reports_before + 1 ? s.report_time_us : jb_now_us();
    // Procedure time begins with the first set-point's reply: time zero is
    // when the load was first set.
    if (!clock_started_) {
        start_us_ = std::max(start_us_, reply_us);
        step_start_ms_ = 0;  // the first step, begun a moment before, begins with the clock
    }
    clock_started_ = true;
    seen_reports_ = s.report_seq;
    take_sample(outcome.report, reply_us);
    reply_pending_ = true;
}

bool Runner::remote_on() {
    jb_command_request request{};
    request.kind = JB_CMD_SET_REMOTE;
    request.remote = true;
    if (!command(request, false)) return false;
    // The samples begin with the first set-point's reply: nothing flowed before.
    jb_controller_snapshot s;
    if (jb_controller_get_snapshot(p_.controller, &s) == 0) seen_reports_ = s.report_seq;
    return true;
}

bool Runner::set_target(jb_mode mode, uint32_t value) {
    jb_command_request request{};
    request.kind = JB_CMD_SET_TARGET;
    request.mode = mode;
    request.value = value;
    return command(request, true);
}

bool Runner::load_off() {
    jb_command_request request{};
    request.kind = JB_CMD_LOAD_OFF;
    return command(request, true);
}

bool Runner::next(uint64_t deadline_ms) {
    fresh_ = false;
    // The reply to a set-point is the first report its procedure looks at.
    if (reply_pending_) {
        reply_pending_ = false;
        fresh_ = true;
        return !ended();
    }
    for (;;) {
        if (ended()) return false;
        {
            std::lock_guard lock(p_.mutex);
            if (p_.cancel_requested) {
                end(JB_END_CANCELLED);
                return false;
            }
        }
        if (lease_broken()) return false;
        jb_controller_snapshot s;
        if (jb_controller_get_snapshot(p_.controller, &s) != 0) {
            end(JB_END_FAILED, JB_ERR_ARGUMENT, "no controller");
            return false;
        }
        // A reconnect between two looks is a lost link too: the load may have reset.
        if (!s.connected || s.disconnects != disconnects_at_start_) {
            end(JB_END_LINK_LOST, s.last_error_kind, "%s",
                s.last_error[0] != '\0' ? s.last_error : "link lost");
            return false;
        }
        if (s.report_seq != seen_reports_ && s.has_app_state && s.app_state.has_report) {
            seen_reports_ = s.report_seq;
            // A report older than the reply taken already says nothing new.
            if (!has_latest_ || s.report_time_us > latest_.time_us) {
                take_sample(s.app_state.last_report, s.report_time_us);
                fresh_ = true;
                return !ended();
            }
        }
        const uint64_t now = now_ms();
        if (now >= deadline_ms) return true;
        const double left_real_ms = static_cast<double>(deadline_ms - now) / scale_;
        const auto wait_ms = static_cast<int32_t>(std::clamp(std::ceil(left_real_ms), 1.0, double{slice_ms}));
        jb_controller_wait_for_update(p_.controller, s.update_seq, wait_ms, nullptr);
    }
}

void Runner::take_sample(const jb_report &report, uint64_t report_time_us) {
    const uint64_t time_us = std::max(report_time_us, start_us_);
    const uint32_t power_mw = jb_report_power_mw(&report);
    const uint64_t from_us = std::max(latest_.time_us, integrated_until_us_);
    if (has_latest_ && time_us > from_us) {
        const double hours = static_cast<double>(time_us - from_us) / 1e6 * scale_ / 3600.0;
        // Across a change of set-point the old current flowed until the
        // command's reply, which is this report: no interpolation there.
        const double current_ma =
            setpoint_changed_ ? latest_.current_ma : (latest_.current_ma + report.current_ma) / 2.0;
        const double mean_mw = setpoint_changed_ ? latest_.power_mw : (latest_.power_mw + power_mw) / 2.0;
        // That last stretch belongs to the step before, which has ended.
        add(current_ma * hours, mean_mw * hours / 1000.0, !setpoint_changed_);
    }
    setpoint_changed_ = false;
    latest_report_ = report;
    latest_.time_us = time_us;
    latest_.elapsed_ms = static_cast<uint64_t>(static_cast<double>(time_us - start_us_) * scale_ / 1000.0);
    latest_.current_ma = report.current_ma;
    latest_.voltage_mv = report.voltage_mv;
    latest_.power_mw = power_mw;
    latest_.status = report.status;
    latest_.remote = report.remote;
    latest_.aux = report.aux;
    latest_.step = step_;
    latest_.charge_mah = charge_mah_;
    latest_.energy_wh = energy_wh_;
    has_latest_ = true;
    ++step_reports_;
    {
        std::lock_guard lock(p_.mutex);
        const std::size_t capacity = p_.ring.size();
        if (p_.ring_count < capacity) {
            p_.ring[(p_.ring_head + p_.ring_count++) % capacity] = latest_;
        } else {
            p_.ring[p_.ring_head] = latest_;
            p_.ring_head = (p_.ring_head + 1) % capacity;
            ++p_.progress.samples_dropped;
        }
        jb_procedure_progress &g = p_.progress;
        ++g.samples;
        g.has_report = true;
        g.report = report;
        g.report_time_us = time_us;
        g.elapsed_ms = latest_.elapsed_ms;
        g.step_elapsed_ms = latest_.elapsed_ms > step_start_ms_ ? latest_.elapsed_ms - step_start_ms_ : 0;
        g.charge_mah = charge_mah_;
        g.energy_wh = energy_wh_;
        publish_locked();
    }
    if (watching_) check_drawing();
}

void Runner::add(double charge_mah, double energy_wh, bool to_step) {
    charge_mah_ += charge_mah;
    energy_wh_ += energy_wh;
    if (!to_step) return;
    step_charge_mah_ += charge_mah;
    step_energy_wh_ += energy_wh;
}

void Runner::settle() {
    const uint64_t now_us = jb_now_us();
    const uint64_t from_us = std::max(latest_.time_us, integrated_until_us_);
    if (!has_latest_ || now_us <= from_us) return;
    const double hours = static_cast<double>(now_us - from_us) / 1e6 * scale_ / 3600.0;
    add(latest_.current_ma * hours, latest_.power_mw * hours / 1000.0, true);
    integrated_until_us_ = now_us;
}

void Runner::check_drawing() {
    const jb_report &r = latest_report_;
    const jb_procedure_description &d = p_.description;
    if (r.voltage_mv <= d.source_gone_mv) {
        end(JB_END_SOURCE_GONE, JB_ERR_NONE, "%.3f V at the terminals", r.voltage_mv / 1000.0);
        return;
    }
    // A target that asks for no more than the stopped level cannot show a stop.
    const bool should_draw =
        expected_current_ma(watched_mode_, watched_value_, r.voltage_mv) > d.stopped_current_ma;
    if (r.current_ma > d.stopped_current_ma || !should_draw) {
        stopped_in_a_row_ = 0;
        return;
    }
    if (++stopped_in_a_row_ < d.stopped_reports) return;
    char status[JB_STATUS_TEXT_SIZE];
    jb_status_string(r.status, status, sizeof status);
    if ((r.status & overload_bits) != 0)
        end(JB_END_LOAD_PROTECTION, JB_ERR_NONE, "the load reports %s and draws %.3f A", status,
            r.current_ma / 1000.0);
    else
        end(JB_END_LOAD_STOPPED, JB_ERR_NONE, "%.3f A drawn for %u reports in a row", r.current_ma / 1000.0,
            stopped_in_a_row_);
}

void Runner::watch(jb_mode mode, uint32_t value) {
    watching_ = true;
    watched_mode_ = mode;
    watched_value_ = value;
    stopped_in_a_row_ = 0;
}

void Runner::unwatch() {
    watching_ = false;
    stopped_in_a_row_ = 0;
}

void Runner::begin_step(uint32_t step, uint32_t line, uint32_t phase) {
    step_ = step;
    step_start_ms_ = now_ms();
    step_reports_ = 0;
    step_charge_mah_ = 0;
    step_energy_wh_ = 0;
    stopped_in_a_row_ = 0;
    std::lock_guard lock(p_.mutex);
    p_.progress.step = step;
    p_.progress.step_line = line;
    p_.progress.phase = phase;
    p_.progress.step_elapsed_ms = 0;
    publish_locked();
}

void Runner::add_reading(const jb_dcir_reading &reading) {
    std::lock_guard lock(p_.mutex);
    p_.readings.push_back(reading);
}

void Runner::add_point(const jb_procedure_point &point) {
    std::lock_guard lock(p_.mutex);
    p_.points.push_back(point);
}

void Runner::add_step_run(const jb_step_run &run) {
    std::lock_guard lock(p_.mutex);
    ++p_.result.step_run_count;
    if (p_.step_runs.size() < JB_PROFILE_MAX_STEP_RUNS) p_.step_runs.push_back(run);
}

void Runner::publish_locked() {
    ++p_.progress.update_seq;
    p_.cond.notify_all();
    p_.events.raise_locked();
}

namespace {

// The figures a result derives from its tables.
void summarise_readings(const std::vector<jb_dcir_reading> &readings, jb_procedure_result &r) {
    r.reading_count = readings.size();
    if (readings.empty()) return;
    double sum = 0;
    r.resistance_min_mohm = HUGE_VAL;
    r.resistance_max_mohm = -HUGE_VAL;
    for (const jb_dcir_reading &x : readings) {
        sum += x.resistance_mohm;
        r.resistance_min_mohm = std::min(r.resistance_min_mohm, x.resistance_mohm);
        r.resistance_max_mohm = std::max(r.resistance_max_mohm, x.resistance_mohm);
    }
    const double n = static_cast<double>(readings.size());
    r.resistance_mean_mohm = sum / n;
    double squares = 0;
    for (const jb_dcir_reading &x : readings)
        squares +=
            (x.resistance_mohm - r.resistance_mean_mohm) * (x.resistance_mohm - r.resistance_mean_mohm);
    r.resistance_stddev_mohm = readings.size() > 1 ? std::sqrt(squares / (n - 1)) : 0;
}

// A sweep's line through the points by least squares: its slope in mV per
// mA is ohm, and minus it the supply's output resistance. A trip search's
// points end where the supply gave way, so no line runs through them.
void summarise_points(const std::vector<jb_procedure_point> &points, jb_procedure_kind kind,
                      jb_procedure_result &r) {
    r.point_count = points.size();
    if (kind != JB_PROC_SWEEP || points.size() < 2) return;
    double si = 0, sv = 0, sii = 0, siv = 0;
    for (const jb_procedure_point &p : points) {
        si += p.current_ma;
        sv += p.voltage_mv;
        sii += static_cast<double>(p.current_ma) * p.current_ma;
        siv += static_cast<double>(p.current_ma) * p.voltage_mv;
    }
    const double n = static_cast<double>(points.size());
    const double spread = n * sii - si * si;
    if (spread > 0) r.output_resistance_mohm = -(n * siv - si * sv) / spread * 1000.0;
    const auto [lowest, highest] = std::minmax_element(
        points.begin(), points.end(), [](const auto &a, const auto &b) { return a.set_ma < b.set_ma; });
    if (lowest->voltage_mv > 0)
        r.regulation_percent =
            (static_cast<double>(lowest->voltage_mv) - highest->voltage_mv) / lowest->voltage_mv * 100.0;
}

}  // namespace

void Runner::finish() {
    // The result is what the reports say: the last sample holds the same
    // charge and energy. What flows from the decision to the safe command,
    // a moment, is not counted.
    if (!ended()) end(JB_END_DONE);
    // Safe by every ending: load off, then remote off, and wait for it. While
    // the device is away the command waits for it to come back.
    bool safe = false;
    char safe_error[JB_ERROR_TEXT_SIZE] = "";
    jb_error_kind safe_kind = JB_ERR_NONE;
    jb_command_request request{};
    request.kind = JB_CMD_SAFE;
    uint64_t id = 0;
    if (jb_controller_queue_leased(p_.controller, p_.lease, &request, &id, &safe_kind, safe_error,
                                   sizeof safe_error) == 0) {
        jb_command_outcome outcome{};
        const int waited =
            jb_controller_wait_command(p_.controller, id, p_.description.safe_timeout_ms, &outcome);
        if (waited == 0 && outcome.result == 0) {
            safe = true;
        } else if (waited == 0) {
            safe_kind = outcome.error_kind;
            copy_text(safe_error, outcome.error);
        } else {
            safe_kind = JB_ERR_TIMEOUT;
            format_text(safe_error, sizeof safe_error, "no outcome within %d ms",
                        p_.description.safe_timeout_ms);
        }
    }

    // Commands from elsewhere are admitted again before the end is published.
    jb_controller_release_lease(p_.controller, p_.lease);

    std::lock_guard lock(p_.mutex);
    jb_procedure_result &r = p_.result;
    r.end_reason = reason_;
    r.error_kind = error_kind_;
    copy_text(r.error, error_);
    r.load_safe = safe;
    if (!safe) {
        if (r.error_kind == JB_ERR_NONE) r.error_kind = safe_kind;
        format_text(r.error, sizeof r.error, "%s%sload not made safe: %s", error_,
                    error_[0] != '\0' ? "; " : "", safe_error);
    }
    // Up to the last report, which the charge and energy cover too.
    r.duration_ms = has_latest_ ? latest_.elapsed_ms : end_ms_;
    r.charge_mah = charge_mah_;
    r.energy_wh = energy_wh_;
    r.average_voltage_mv =
        charge_mah_ > 0 ? static_cast<uint32_t>(std::lround(energy_wh_ * 1e6 / charge_mah_)) : 0;
    r.has_final_report = has_latest_;
    r.final_report = latest_report_;
    r.samples = p_.progress.samples;
    summarise_readings(p_.readings, r);
    summarise_points(p_.points, p_.description.kind, r);
    if (p_.description.kind == JB_PROC_TRIP_SEARCH) {
        r.tripped = reason_ == JB_END_TRIPPED;
        const std::size_t held = p_.points.size() - (r.tripped ? 1 : 0);
        if (r.tripped && !p_.points.empty()) r.trip_current_ma = p_.points.back().set_ma;
        if (reason_ == JB_END_TRIPPED || reason_ == JB_END_NO_TRIP)
            r.last_held_current_ma = held > 0 && held <= p_.points.size() ? p_.points[held - 1].set_ma : 0;
    }
    p_.progress.running = false;
    p_.progress.end_reason = reason_;
    p_.progress.elapsed_ms = end_ms_;
    publish_locked();
}

}  // namespace jb::detail
