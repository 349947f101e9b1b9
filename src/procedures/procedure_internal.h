// The procedure record, shared by the files of src/procedures/, and the
// Runner: what a procedure's thread uses to drive the load through the
// controller, follow its reports and end safely. Never included above
// src/procedures/.
#ifndef JOULEBRAKE_SRC_PROCEDURES_PROCEDURE_INTERNAL_H
#define JOULEBRAKE_SRC_PROCEDURES_PROCEDURE_INTERNAL_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/event_signal.h"
#include "joulebrake/procedures.h"

// One mutex guards everything below it; the thread writes the tables and
// the result under it, so a caller that sees progress.running false reads
// them complete.
struct jb_procedure {
    jb_controller *controller = nullptr;  // borrowed; outlives the procedure
    uint64_t lease = 0;                   // the controller's, from the start to the end
    jb_procedure_description description{};
    std::vector<jb_profile_step> steps;  // description.profile.steps points here
    std::vector<uint32_t> currents;      // description.sweep.currents_ma points here

    std::mutex mutex;
    std::condition_variable cond;
    bool cancel_requested = false;
    jb_procedure_progress progress{};
    jb_procedure_result result{};
    std::vector<jb_procedure_sample> ring;  // allocated at start
    std::size_t ring_head = 0;              // the oldest sample not drained
    std::size_t ring_count = 0;
    std::vector<jb_dcir_reading> readings;
    std::vector<jb_procedure_point> points;
    std::vector<jb_step_run> step_runs;
    jb::detail::EventSignal events;  // raised with every publication of the progress

    std::thread thread;
};

namespace jb::detail {

// The purpose a procedure's lease names: "a capacity test is running".
const char *lease_purpose(jb_procedure_kind kind);

// The current a target should draw at a voltage, in mA: for current, power
// and resistance; 0 for the voltage modes, whose current the source decides.
double expected_current_ma(jb_mode mode, uint32_t value, uint32_t voltage_mv);

// jb_procedure_check for jb_procedure_start, with a profile step's number
// and line in front of the text.
int check_for_start(const jb_procedure_description &d, const jb_capabilities &caps, jb_error_kind *kind,
                    char *error, size_t error_size);

// What the procedure's thread holds while it runs. Every operation that can
// end the run returns false once it has: the procedure then returns, and
// finish() makes the load safe and publishes the result.
class Runner {
public:
    explicit Runner(jb_procedure &procedure);

    // Procedure time in milliseconds since the reply to the first set-point
    // (before it, since the thread began).
    uint64_t now_ms() const;
    bool ended() const { return reason_ != JB_END_NONE; }

    // The load through the controller's entry point, each waiting for its
    // outcome. A target or load-off marks a change of set-point, across
    // which the integral does not interpolate; its reply is the first
    // sample of the new set-point (so call begin_step and watch first).
    bool remote_on();
    bool set_target(jb_mode mode, uint32_t value);
    bool load_off();

    // Waits for the next report or until procedure time `deadline_ms`.
    // True with fresh() telling whether a report came; false when the run
    // ended (cancel, lost link, a silent ending while drawing).
    bool next(uint64_t deadline_ms);
    bool fresh() const { return fresh_; }
    const jb_procedure_sample &latest() const { return latest_; }
    bool has_latest() const { return has_latest_; }

    // A new step: its number and line for progress and samples, and its own
    // time, charge and energy from now on.
    void begin_step(uint32_t step, uint32_t line, uint32_t phase);
    uint64_t step_elapsed_ms() const {
        const uint64_t now = now_ms();
        return now > step_start_ms_ ? now - step_start_ms_ : 0;
    }
    uint64_t step_start_ms() const { return step_start_ms_; }
    double step_charge_mah() const { return step_charge_mah_; }
    double step_energy_wh() const { return step_energy_wh_; }
    // Reports since begin_step, the set-point command's reply included.
    uint64_t step_reports() const { return step_reports_; }

    // While the load should draw, a load that stops or a source that goes
    // ends the run: watch() with the target it should draw by, unwatch()
    // when it should not draw (a rest, a trip search).
    void watch(jb_mode mode, uint32_t value);
    void unwatch();

    // Counts the stretch from the latest report to now at its current and
    // power, for a step that ends or a set-point about to change: the next
    // report comes after the change and says nothing of the time before it.
    void settle();

    double charge_mah() const { return charge_mah_; }
    double energy_wh() const { return energy_wh_; }

    // True, and the run ended as cancelled, once a safe command queued
    // without the procedure's lease broke it.
    bool lease_broken();

    // The first ending decides; format may be null.
    void end(jb_end_reason reason, jb_error_kind kind = JB_ERR_NONE, const char *format = nullptr, ...)
        __attribute__((format(printf, 4, 5)));

    // Tables, kept under the procedure's mutex.
    void add_reading(const jb_dcir_reading &reading);
    void add_point(const jb_procedure_point &point);
    void add_step_run(const jb_step_run &run);

    // Makes the load safe and publishes the result; the last call of the thread.
    void finish();

private:
    bool command(const jb_command_request &request, bool changes_setpoint);
    void take_reply(const jb_command_outcome &outcome, uint64_t reports_before);
    void take_sample(const jb_report &report, uint64_t report_time_us);
    void add(double charge_mah, double energy_wh, bool to_step);
    void check_drawing();
    void publish_locked();

    jb_procedure &p_;
    double scale_;
    uint64_t start_us_;
    uint64_t disconnects_at_start_ = 0;
    uint64_t seen_update_ = 0;
    uint64_t seen_reports_ = 0;
    bool fresh_ = false;
    bool has_latest_ = false;
    jb_procedure_sample latest_{};
    jb_report latest_report_{};
    bool setpoint_changed_ = false;
    bool clock_started_ = false;
    bool reply_pending_ = false;        // next() hands the reply out first
    uint64_t integrated_until_us_ = 0;  // settle() counted up to here

    uint32_t step_ = 0;
    uint64_t step_start_ms_ = 0;
    uint64_t step_reports_ = 0;
    double step_charge_mah_ = 0, step_energy_wh_ = 0;
    double charge_mah_ = 0, energy_wh_ = 0;
    bool watching_ = false;
    jb_mode watched_mode_ = JB_MODE_CURRENT;
    uint32_t watched_value_ = 0;
    uint32_t stopped_in_a_row_ = 0;

    jb_end_reason reason_ = JB_END_NONE;
    jb_error_kind error_kind_ = JB_ERR_NONE;
    char error_[JB_ERROR_TEXT_SIZE] = "";
    uint64_t end_ms_ = 0;
};

// One function per procedure: each drives the load and ends the run with
// its reason; the thread then calls finish().
void run_discharge(Runner &run, const jb_discharge_description &d);
void run_dcir(Runner &run, const jb_dcir_description &d);
void run_profile(Runner &run, const jb_profile_description &d);
void run_trip_search(Runner &run, const jb_trip_description &d);
void run_sweep(Runner &run, const jb_sweep_description &d);

// The DCIR currents after the defaults from the capacity (0.2 C and 1 C).
uint32_t dcir_low_ma(const jb_dcir_description &d);
uint32_t dcir_high_ma(const jb_dcir_description &d);

}  // namespace jb::detail

#endif  // JOULEBRAKE_SRC_PROCEDURES_PROCEDURE_INTERNAL_H
