// Following a procedure from the tool: rows as the samples come, a cancel on
// every stop request, the safe ending confirmed.
#include "procedure_run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "notices.h"
#include "output_file.h"
#include "progress_line.h"
#include "row_schedule.h"
#include "sample_shape.h"
#include "server_route.h"
#include "units.h"

namespace jb::cli {
namespace {

using namespace std::chrono;

// How long the procedure itself waits for its safe command; after that the
// session's own wait takes over, which tells the user what it waits for.
constexpr int32_t kProcedureSafeTimeoutMs = 1000;

// Translates the signal the loop in run() picked up into the cause that RunEnd later reports. A
// signal that is not SIGINT, SIGHUP or SIGQUIT falls through to terminated.
StopCause cause_for_signal(int signal_number) {
    if (signal_number == SIGINT) return StopCause::interrupted;
    if (signal_number == SIGHUP) return StopCause::hung_up;
    if (signal_number == SIGQUIT) return StopCause::quit;
    return StopCause::terminated;
}

// Why stdout ends the run, if it does: its reader went away, or it failed.
StopCause stdout_cause() {
    // stdout_error() is an errno value, 0 while stdout still works. EPIPE is kept apart from the
    // rest because a reader that went away is no failure for the exit status, while an error such
    // as a full disk is.
    const int error = stdout_error();
    if (error == 0) return StopCause::none;
    return error == EPIPE ? StopCause::output_closed : StopCause::write_failed;
}

// The wall-clock time of a sample's monotonic one.
system_clock::time_point wall_time(uint64_t monotonic_us) {
    // The sample's age on the steady clock is subtracted from the current wall time: a sample
    // taken 250 ms ago gets a time 250 ms before now. This needs the sample's time to come from
    // the same clock as steady_clock. The offset is worked out anew for each call, so a wall clock
    // set during the run shifts the rows that follow.
    const auto at = steady_clock::time_point(microseconds(monotonic_us));
    return system_clock::now() - duration_cast<system_clock::duration>(steady_clock::now() - at);
}

// Drains a procedure's samples into rows, chart points and the progress line.
class Rows {
public:
    // Keeps references to options, display and chart, so all three must outlive it. The progress
    // line gives way to --quiet and to --json, and it is redrawn in place only when stdout is a
    // terminal; otherwise its texts go out as plain lines.
    Rows(const CommonOptions &options, CsvLog *csv, const RunDisplay &display, bool step_column,
         uint32_t interval_ms, std::vector<ChartPoint> &chart)
        : options_(options),
          csv_(csv),
          display_(display),
          step_column_(step_column),
          schedule_(interval_ms),
          chart_(chart),
          show_progress_(!options.quiet && !options.json),
          line_(show_progress_ && ::isatty(STDOUT_FILENO) == 1) {}

    // Every sample not yet drained; false when an output failed.
    bool take(jb_procedure *p) {
        jb_procedure_sample batch[256];
        size_t n = 0;
        // Goes on until a drain comes back empty, so a backlog of 600 samples takes batches of
        // 256, 256 and 88 and then an empty one.
        while (jb_procedure_drain(p, batch, 256, &n) == 0 && n > 0) {
            // Fetched once for the batch, so rows from the same batch share one progress state,
            // which may be newer than the sample beside it.
            jb_procedure_progress progress{};
            jb_procedure_get_progress(p, &progress);
            for (size_t k = 0; k < n; ++k) {
                const jb_procedure_sample &s = batch[k];
                // The chart gets the sample before the schedule is asked, so its resolution does
                // not depend on the row interval.
                chart_.push_back({static_cast<double>(s.elapsed_ms) / 1000.0, s.voltage_mv, s.current_ma});
                last_ = s;
                has_last_ = true;
                // Remembered beyond the loop because end() must know whether the last sample has
                // been written already; otherwise it could appear twice.
                last_was_row_ = schedule_.due(steady_clock::time_point(microseconds(s.time_us)));
                if (last_was_row_ && !row(s, progress)) return false;
            }
        }
        return true;
    }

    // The sample the run ended on is always a row.
    bool end(jb_procedure *p) {
        // Meant to be called once, after the procedure has stopped running, since it drains what
        // arrived after the loop's last take().
        if (!take(p)) return false;
        bool ok = true;
        if (has_last_ && !last_was_row_) {
            jb_procedure_progress progress{};
            jb_procedure_get_progress(p, &progress);
            ok = row(last_, progress);
        }
        line_.end();
        return ok;
    }

    const std::string &write_error() const { return write_error_; }

private:
    bool row(const jb_procedure_sample &s, const jb_procedure_progress &progress) {
        const SampleContext context{iso_time(wall_time(s.time_us)), true, step_column_};
        // The CSV comes first and its error text is kept. A false result with an empty
        // write_error() therefore means that stdout failed, and run() tells the two apart that
        // way.
        if (csv_ != nullptr && !csv_->row(sample_row(s, context))) {
            write_error_ = csv_->error();
            return false;
        }
        if (options_.json && !options_.quiet) {
            JsonObject o("progress");
            print_json_line(add_sample(o, s, context));
        }
        if (show_progress_ && display_.progress) line_.show(display_.progress(s, progress));
        return stdout_error() == 0;
    }

    const CommonOptions &options_;
    CsvLog *csv_;
    const RunDisplay &display_;
    bool step_column_;
    RowSchedule schedule_;
    std::vector<ChartPoint> &chart_;
    // Must stay declared before line_, whose initializer reads it; members are initialized in the
    // order of declaration.
    bool show_progress_;
    ProgressLine line_;
    jb_procedure_sample last_{};
    bool has_last_ = false;
    bool last_was_row_ = false;
    std::string write_error_;
};

}  // namespace

// The cause counts only for a cancel. If the procedure reached its cut-off just as Ctrl-C came,
// the reason is the cut-off and the library's name is returned. A cancel without a cause also
// falls back to the library's name.
const char *RunEnd::code() const {
    if (reason == JB_END_CANCELLED) {
        switch (cause) {
        case StopCause::interrupted: return "interrupted";
        case StopCause::terminated: return "terminated";
        case StopCause::hung_up: return "hung_up";
        case StopCause::quit: return "quit";
        case StopCause::output_closed: return "output_closed";
        case StopCause::write_failed: return "write_failed";
        case StopCause::none: break;
        }
    }
    return jb_end_reason_name(reason);
}

const char *RunEnd::text() const {
    if (reason == JB_END_CANCELLED) {
        switch (cause) {
        case StopCause::interrupted: return "interrupted (SIGINT)";
        case StopCause::terminated: return "terminated (SIGTERM)";
        case StopCause::hung_up: return "hung up (SIGHUP)";
        case StopCause::quit: return "quit (SIGQUIT)";
        case StopCause::output_closed: return "output closed by its reader";
        case StopCause::write_failed: return "a write failed";
        case StopCause::none: break;
        }
    }
    return jb_end_reason_text(reason);
}

bool RunEnd::silent() const {
    return reason == JB_END_LOAD_STOPPED || reason == JB_END_LOAD_PROTECTION || reason == JB_END_SOURCE_GONE;
}

// A cancel by a signal or by a closed output is not a failure, so Ctrl-C can still end with exit
// status 0. The default branch leaves the other reasons to silent().
bool RunEnd::failed() const {
    switch (reason) {
    case JB_END_LINK_LOST:
    case JB_END_FAILED: return true;
    case JB_END_CANCELLED: return cause == StopCause::write_failed;
    default: return silent();
    }
}

// Both voltage modes share one key, and a mode without a case of its own is reported as a current.
std::string mode_key(jb_mode mode) {
    switch (mode) {
    case JB_MODE_POWER: return "power_w";
    case JB_MODE_RESISTANCE: return "resistance_ohm";
    case JB_MODE_VOLTAGE:
    case JB_MODE_VOLTAGE_INVERTED: return "voltage_v";
    default: return "current_a";
    }
}

namespace {

// The chart's path, and that no server owns the port: a procedure measures
// every report itself, and a server that owns the port runs its own.
bool check_before_opening(const CommonOptions &options, const std::string &plot_path) {
    // The result is always true; a refusal leaves through fail(). The value exists so that the
    // check can initialize checked_ and thereby run at a fixed place among the constructor's
    // members.
    if (!plot_path.empty()) check_output_file(plot_path);
    if (const std::optional<ServerLoad> server = ServerLoad::find(options))
        fail(options.port + " belongs to joulebrake serve (" + server->where() +
             "): start the procedure from its dashboard or API");
    return true;
}

}  // namespace

// The order of the members in the class does the work here: csv_ and checked_ come before
// session_, so a bad path or a port owned by a server stops construction before the session
// exists. signals_ must also precede session_, which is handed a reference to it.
ProcedureRun::ProcedureRun(const CommonOptions &options, const RunFiles &files, bool step_column,
                           uint32_t poll_ms)
    : options_(options),
      files_(files),
      step_column_(step_column),
      csv_(files.csv_path.empty()
               ? std::nullopt
               : std::optional<CsvLog>(std::in_place, files.csv_path, sample_columns({std::string(), true, step_column}))),
      checked_(check_before_opening(options, files.plot_path)),
      signals_(),
      session_(options, poll_ms, signals_) {}

ProcedureRun::~ProcedureRun() = default;

bool ProcedureRun::connect() {
    // The first report is awaited only once the connection stands. False from either step means a
    // stop request, and the caller should leave without starting a procedure.
    if (session_.connect() && session_.first_report()) return true;
    if (!options_.quiet && !options_.json) print_line("stopped before the load answered");
    return false;
}

// Refers into the session's snapshot rather than to a copy of its own, and is meant for use after
// connect() has returned true.
const jb_capabilities &ProcedureRun::capabilities() const {
    return session_.snapshot().app_state.capabilities;
}

const jb_report &ProcedureRun::first_report() const {
    return session_.snapshot().app_state.last_report;
}

void ProcedureRun::check_target(jb_mode mode, uint32_t value) const {
    const std::string refusal = target_refusal(capabilities(), mode, value);
    if (!refusal.empty()) fail(refusal);
}

void ProcedureRun::check(const jb_procedure_description &description) const {
    // The library writes its reason into this buffer, and fail() passes it on unchanged.
    char error[JB_ERROR_TEXT_SIZE] = "";
    if (jb_procedure_check(&description, &capabilities(), nullptr, nullptr, error, sizeof error) != 0)
        fail(error);
}

RunOutcome ProcedureRun::run(const jb_procedure_description &given, const RunDisplay &display) {
    // Copied so that the safe timeout can be replaced; a value the caller set in that field is
    // overridden.
    jb_procedure_description d = given;
    d.safe_timeout_ms = kProcedureSafeTimeoutMs;
    jb_procedure *raw = nullptr;
    char error[JB_ERROR_TEXT_SIZE] = "";
    if (jb_procedure_start(&raw, session_.controller(), &d, nullptr, error, sizeof error) != 0) fail(error);
    // Owns the procedure from here on, so it is closed on the normal return and also when an
    // exception leaves the function. It is taken only after a successful start.
    const std::unique_ptr<jb_procedure, decltype(&jb_procedure_close)> p(raw, jb_procedure_close);

    if (!display.start_line.empty() && !options_.quiet && !options_.json) print_line(display.start_line);
    // Declared before rows, which holds a reference to out.chart and fills it during the run.
    RunOutcome out;
    Rows rows(options_, csv_ ? &*csv_ : nullptr, display, step_column_, files_.interval_ms, out.chart);
    StopCause cause = StopCause::none;
    // Only the first cause is kept and only one cancel is sent. If Ctrl-C is followed by a broken
    // pipe while the procedure winds down, the run is still reported as interrupted.
    const auto stop = [&](StopCause why) {
        if (cause != StopCause::none) return;
        cause = why;
        jb_procedure_cancel(p.get());
    };
    // A stop request does not leave this loop; the only way out is a procedure that no longer
    // runs. Samples taken while it switches the load off are therefore still drained.
    for (;;) {
        if (!rows.take(p.get())) stop(rows.write_error().empty() ? stdout_cause() : StopCause::write_failed);
        jb_procedure_progress progress{};
        jb_procedure_get_progress(p.get(), &progress);
        if (!progress.running) break;
        if (const int signal_number = signals_.received(); signal_number != 0)
            stop(cause_for_signal(signal_number));
        // Asked on each pass as well, because a stretch without a due row would otherwise not
        // notice a closed stdout.
        if (const StopCause closed = stdout_cause(); closed != StopCause::none) stop(closed);
        // Waits from the update number just read, for at most kQuickPollMs, so signals and stdout
        // are looked at again even when no update comes.
        jb_procedure_wait(p.get(), progress.update_seq, static_cast<int32_t>(kQuickPollMs), nullptr);
    }
    // A failure in the last rows comes too late for a cancel, so it is only recorded, and only if
    // no earlier cause is set.
    if (!rows.end(p.get()) && cause == StopCause::none)
        cause = rows.write_error().empty() ? stdout_cause() : StopCause::write_failed;
    jb_procedure_get_result(p.get(), &out.result);
    out.end = {out.result.end_reason, cause};
    out.write_error = rows.write_error();
    // Has to happen before p closes the procedure at the end of this function.
    out.tables = read_procedure_tables(p.get());
    if (out.result.end_reason == JB_END_LINK_LOST) notice_link_lost(options_, out.result.error);
    // The procedure made the load safe if it could; when it could not (the
    // link is down), the session waits for the load and says so.
    out.load = out.result.load_safe ? Session::SafeOutcome::safe : session_.make_safe();
    return out;
}

// The chart is attempted first but its error is printed last, so a failed chart does not hide how
// the run ended. chart_svg is called only when a plot path was given.
int ProcedureRun::finish(const RunOutcome &outcome, const std::function<std::string()> &chart_svg) {
    std::string chart_error;
    if (!files_.plot_path.empty())
        chart_error = write_output_file(files_.plot_path, chart_svg(), "the chart");
    if (outcome.load != Session::SafeOutcome::safe)
        std::fprintf(stderr, "joulebrake: %s\n", session_.unsafe_message(outcome.load).c_str());
    // A lost link is not repeated here because run() has already given notice of it.
    if (outcome.end.reason == JB_END_FAILED) std::fprintf(stderr, "joulebrake: %s\n", outcome.result.error);
    if (outcome.end.silent())
        notice_error(options_, std::string(outcome.end.text()) + ": " + outcome.result.error, kExitFailure);
    if (!outcome.write_error.empty()) std::fprintf(stderr, "joulebrake: %s\n", outcome.write_error.c_str());
    if (outcome.end.cause == StopCause::write_failed && outcome.write_error.empty())
        std::fprintf(stderr, "joulebrake: stdout: write failed: %s\n", std::strerror(stdout_error()));
    if (!chart_error.empty()) std::fprintf(stderr, "joulebrake: %s\n", chart_error.c_str());
    // An unconfirmed safe load or a missing chart makes the status a failure even when the
    // procedure itself ended well.
    const bool failed =
        outcome.end.failed() || outcome.load != Session::SafeOutcome::safe || !chart_error.empty();
    return failed ? kExitFailure : 0;
}

}  // namespace jb::cli
