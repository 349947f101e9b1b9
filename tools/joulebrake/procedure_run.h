// The tool's side of a procedure from the library's procedures layer: the
// output paths checked and the load connected before anything is switched
// on, the description checked against the load's limits, the run followed
// with its rows (CSV, JSON, the progress line) and chart points, Ctrl-C,
// Ctrl-\, SIGTERM, SIGHUP, a closed output or a failed write cancelling it, and the
// load made safe however it ends. discharge, dcir, run, ocp and sweep are
// each a description and a summary around this.
#ifndef JOULEBRAKE_TOOLS_PROCEDURE_RUN_H
#define JOULEBRAKE_TOOLS_PROCEDURE_RUN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv_log.h"
#include "discharge_chart.h"
#include "joulebrake/procedures.h"
#include "options.h"
#include "procedure_tables.h"
#include "report_format.h"
#include "session.h"
#include "stop_signals.h"

namespace jb::cli {

// What asked a procedure to stop, when the tool did.
enum class StopCause { none, interrupted, terminated, hung_up, quit, output_closed, write_failed };

// How a run ended for its user: the library's reason, or for a cancel the
// tool's cause.
struct RunEnd {
    jb_end_reason reason = JB_END_NONE;
    StopCause cause = StopCause::none;

    const char *code() const;  // for JSON: "cutoff", "interrupted", ...
    const char *text() const;  // for people: "cut-off reached", ...
    // The load or the source ended it: load_stopped, load_protection,
    // source_gone. Nothing failed on the link, so the run's own end is all
    // that tells the user.
    bool silent() const;
    // The endings that make the exit status 1: a lost link, a failed command
    // or write, and the silent endings.
    bool failed() const;
};

struct RunOutcome {
    RunEnd end;
    jb_procedure_result result{};
    ProcedureTables tables;
    std::vector<ChartPoint> chart;  // every sample
    Session::SafeOutcome load = Session::SafeOutcome::not_confirmed;
    std::string write_error;  // the CSV's, when it failed
};

// How rows look while it runs.
struct RunDisplay {
    std::string start_line;  // before the run, unless --quiet or --json
    // The progress line of a sample (the procedure's progress beside it).
    std::function<std::string(const jb_procedure_sample &, const jb_procedure_progress &)> progress;
};

struct RunFiles {
    std::string csv_path;
    std::string plot_path;
    uint32_t interval_ms = 1000;  // between rows
};

class ProcedureRun {
public:
    // Checks the output paths (CSV with its columns, the chart) before the
    // port is opened, then starts the controller polling every poll_ms. With
    // step_column the CSV rows and the JSON progress objects carry the
    // sample's step.
    ProcedureRun(const CommonOptions &options, const RunFiles &files, bool step_column, uint32_t poll_ms);
    ~ProcedureRun();
    ProcedureRun(const ProcedureRun &) = delete;
    ProcedureRun &operator=(const ProcedureRun &) = delete;

    // Connected and with a first report: true; false when a stop signal came
    // first (it has said so). Throws Failure when the load does not answer.
    bool connect();
    const jb_capabilities &capabilities() const;
    const jb_report &first_report() const;

    // Refuses, before anything is sent, a target beyond the load's limits
    // (with the units of the tool's other commands), then a description that
    // does not fit the load: Failure with the reason.
    void check_target(jb_mode mode, uint32_t value) const;
    void check(const jb_procedure_description &description) const;

    // Runs it to its end and makes the load safe.
    RunOutcome run(const jb_procedure_description &description, const RunDisplay &display);

    // After the summary: the chart (when asked for), the messages of what
    // went wrong, and the exit status.
    int finish(const RunOutcome &outcome, const std::function<std::string()> &chart_svg);

    const CommonOptions &options() const { return options_; }

private:
    const CommonOptions &options_;
    RunFiles files_;
    bool step_column_;
    std::optional<CsvLog> csv_;
    bool checked_;  // the chart's path and the port, before the port is opened
    StopSignals signals_;
    Session session_;
};

// The JSON key of a target in the mode: "current_a", "power_w", "resistance_ohm", "voltage_v".
std::string mode_key(jb_mode mode);

}  // namespace jb::cli

#endif
