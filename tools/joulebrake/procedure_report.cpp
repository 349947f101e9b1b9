// Summaries and charts of dcir, run, ocp and sweep.
#include "procedure_report.h"

#include <cstdio>

#include "discharge_chart.h"
#include "discharge_report.h"
#include "regulation_chart.h"
#include "report_format.h"
#include "sample_shape.h"
#include "units.h"

namespace jb::cli {
namespace {

// Turns the outcome of a finished run into a summary, as text or JSON, and into an SVG chart. Each
// print function handles options.json first and returns after that single object; otherwise it
// prints a headline with the reason for the end, the procedure's own rows and the common tail. The
// chart functions read the same RunOutcome and return the SVG as a string without writing it. A
// run can end before it has measured anything, so figures that need readings or points are guarded
// by the size of their table.
double seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// Counts bytes, not visible characters, and never shortens. In UTF-8 the ohm sign takes two bytes,
// so "12.345 mΩ" padded to 13 is only 12 columns wide; rows still line up because each resistance
// carries the same sign.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// "  label          value": the summary's lines line up.
void line(const std::string &label, const std::string &value) {
    // Values start after two spaces and a 15-byte label field. A label of 15 bytes or more would
    // run straight into its value, so new labels have to be shorter.
    print_result_line("  " + pad(label, 15) + value);
}

std::string mohm(double value) {
    return fixed(value, 3) + " mΩ";
}

// The summary as one JSON object: the fields every summary starts with, the
// procedure's own, its tables, and the fields every summary ends with.
void print_summary_json(const char *procedure, const RunOutcome &out, const JsonObject &own = {}) {
    JsonObject o("summary");
    o.add_text("procedure", procedure).add_text("reason", out.end.code());
    // The error text is added only for the two ends that come from a failure; for other reasons
    // the key is absent, so a reader of the JSON must not rely on it.
    if (out.end.reason == JB_END_FAILED || out.end.reason == JB_END_LINK_LOST)
        o.add_text("error", out.result.error);
    o.append(own).append(procedure_tables_json(out.result, out.tables));
    // These keys are written whatever the reason for the end. Without a final report the voltage
    // is given as 0, whereas the text summary drops its line. "safe" is true for exactly one
    // outcome, and "load" names the state in words.
    o.add_fixed("duration_s", seconds(out.result.duration_ms), 3)
        .add_fixed("charge_mah", out.result.charge_mah, 3)
        .add_fixed("energy_wh", out.result.energy_wh, kEnergyDecimals)
        .add_milli("final_voltage_v", out.result.has_final_report ? out.result.final_report.voltage_mv : 0)
        .add_bool("safe", out.load == Session::SafeOutcome::safe)
        .add_text("load", load_state_text(out.load));
    print_result_line(o.text());
}

// with_charge is set for profiles alone; the other three summaries leave out charge and energy,
// though their JSON has both.
void print_tail(const RunOutcome &out, bool with_charge) {
    line("duration", clock_text(seconds(out.result.duration_ms)));
    if (with_charge) {
        line("charge", fixed(out.result.charge_mah, 1) + " mAh");
        line("energy", fixed(out.result.energy_wh, 3) + " Wh");
    }
    if (out.result.has_final_report)
        line("final voltage", format_milli(out.result.final_report.voltage_mv) + " V");
    line("load", load_state_text(out.load));
}

// The separator appears only when there are figures, so a run without results has just its reason
// for ending as the subtitle.
std::string chart_subtitle(const RunOutcome &out, const std::string &figures) {
    return figures + (figures.empty() ? "" : "; ") + out.end.text();
}

}  // namespace

// Picks the largest unit that divides evenly: 120000 gives "2 min", 90000 gives "90 s", and 1500
// falls through to the decimal form. The lower bound in the first test keeps 0 from becoming "0
// min"; it prints as "0 s".
std::string seconds_text(uint64_t ms) {
    if (ms % 60000 == 0 && ms >= 60000) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return format_milli(ms) + " s";
}

void print_dcir_summary(const CommonOptions &options, const RunOutcome &out) {
    const jb_procedure_result &r = out.result;
    const std::vector<jb_dcir_reading> &readings = out.tables.readings;
    if (options.json) {
        print_summary_json("dcir", out);
        return;
    }
    print_result_line(std::string("internal resistance ended: ") + out.end.text());
    for (std::size_t k = 0; k < readings.size(); ++k) {
        const jb_dcir_reading &x = readings[k];
        // Each row shows the resistance beside the two voltage and current pairs it rests on, so a
        // reader can recompute it as the voltage difference over the current difference.
        line("repeat " + std::to_string(k + 1),
             pad(mohm(x.resistance_mohm), 13) + format_milli(x.low_voltage_mv) + " V at " +
                 format_milli(x.low_current_ma) + " A, " + format_milli(x.high_voltage_mv) + " V at " +
                 format_milli(x.high_current_ma) + " A");
    }
    // Mean and spread describe nothing without at least one complete reading, so a run stopped
    // during its first repeat prints neither.
    if (!readings.empty()) {
        line("mean", mohm(r.resistance_mean_mohm));
        line("spread", fixed(r.resistance_min_mohm, 3) + " to " + mohm(r.resistance_max_mohm) +
                           ", standard deviation " + mohm(r.resistance_stddev_mohm));
    }
    print_tail(out, false);
}

void print_profile_summary(const CommonOptions &options, const RunOutcome &out, const ProfileFile &file) {
    if (options.json) {
        // The temporary JsonObject lives until the end of this full expression, so it is still
        // valid while print_summary_json appends it.
        print_summary_json("profile", out,
                           JsonObject().add_text("profile", file.path).add_text("name", file.name));
        return;
    }
    print_result_line(std::string("run ended: ") + out.end.text());
    line("profile", file.path + (file.name.empty() ? "" : " (" + file.name + ")"));
    line("steps run", std::to_string(out.result.step_run_count));
    for (const jb_step_run &s : out.tables.step_runs) {
        // Steps count from 0 in the data and from 1 on screen. The iteration is added only when it
        // is above 0: step 2 in iteration 3 reads "step 3.3", and with iteration 0 just "step 3".
        std::string label = "step " + std::to_string(s.step + 1);
        if (s.iteration > 0) label += "." + std::to_string(s.iteration);
        line(label, pad("line " + std::to_string(s.line), 9) + pad(jb_step_end_name(s.end), 15) +
                        pad(clock_text(seconds(s.duration_ms)), 10) +
                        pad(fixed(s.charge_mah, 1) + " mAh", 13) + format_milli(s.final_voltage_mv) + " V");
    }
    print_tail(out, true);
}

void print_ocp_summary(const CommonOptions &options, const RunOutcome &out, uint32_t trip_mv) {
    const jb_procedure_result &r = out.result;
    const std::vector<jb_procedure_point> &points = out.tables.points;
    if (options.json) {
        print_summary_json("ocp", out, JsonObject().add_milli("trip_voltage_v", trip_mv));
        return;
    }
    print_result_line(std::string("trip search ended: ") + out.end.text());
    // The two lines are independent: a search that reached its stop without a trip prints only the
    // last held current, and one that tripped at its first current prints only the trip. A last
    // held current of 0 prints no line.
    if (r.tripped) line("tripped at", format_milli(r.trip_current_ma) + " A");
    if (r.last_held_current_ma > 0) line("last held", format_milli(r.last_held_current_ma) + " A");
    for (std::size_t k = 0; k < points.size(); ++k) {
        const jb_procedure_point &p = points[k];
        line("step " + std::to_string(k + 1), pad(format_milli(p.set_ma) + " A", 11) +
                                                  pad(format_milli(p.voltage_mv) + " V", 11) + "lowest " +
                                                  format_milli(p.min_voltage_mv) + " V");
    }
    print_tail(out, false);
}

void print_sweep_summary(const CommonOptions &options, const RunOutcome &out) {
    const jb_procedure_result &r = out.result;
    const std::vector<jb_procedure_point> &points = out.tables.points;
    if (options.json) {
        print_summary_json("sweep", out);
        return;
    }
    print_result_line(std::string("sweep ended: ") + out.end.text());
    // Rows are labelled with the current that was set, and the measured one follows in brackets
    // because the two can differ.
    for (const jb_procedure_point &p : points)
        line(format_milli(p.set_ma) + " A",
             pad(format_milli(p.voltage_mv) + " V", 11) + "(" + format_milli(p.current_ma) + " A measured)");
    // A straight line needs two points, so with fewer there is no resistance or regulation to
    // show.
    if (points.size() >= 2) {
        line("resistance", mohm(r.output_resistance_mohm) + " at the output (a line through the points)");
        line("regulation", fixed(r.regulation_percent, 3) + " %");
    }
    print_tail(out, false);
}

std::string dcir_chart(const RunOutcome &out, uint32_t low_ma, uint32_t high_ma) {
    const std::string figures = out.tables.readings.empty()
                                    ? ""
                                    : "mean " + mohm(out.result.resistance_mean_mohm) + " over " +
                                          std::to_string(out.tables.readings.size()) + " repeats";
    return discharge_chart_svg(out.chart, {"Internal resistance, " + format_milli(low_ma) + " A then " +
                                               format_milli(high_ma) + " A",
                                           chart_subtitle(out, figures), std::nullopt});
}

std::string profile_chart(const RunOutcome &out, const ProfileFile &file) {
    const std::string title = file.name.empty() ? "Profile " + file.path : file.name;
    // A cutoff of 0 in the file means none and becomes an empty optional, so the chart is not
    // given a limit of 0 V. The type is spelled out because a plain number and nullopt have no
    // common type for the conditional.
    const std::optional<uint32_t> cutoff =
        file.cutoff_mv > 0 ? std::optional<uint32_t>(file.cutoff_mv) : std::nullopt;
    return discharge_chart_svg(out.chart,
                               {title,
                                chart_subtitle(out, std::to_string(out.result.step_run_count) + " steps, " +
                                                        fixed(out.result.charge_mah, 1) + " mAh, " +
                                                        fixed(out.result.energy_wh, 2) + " Wh"),
                                cutoff});
}

std::string ocp_chart(const RunOutcome &out, uint32_t trip_mv) {
    const std::string figures =
        out.result.tripped ? "tripped at " + format_milli(out.result.trip_current_ma) + " A" : "";
    // The trip voltage takes the place that a profile's cutoff has in its chart, with its own
    // label in the fourth field.
    return discharge_chart_svg(
        out.chart, {"Over-current trip search", chart_subtitle(out, figures), trip_mv, "trip below"});
}

std::string sweep_chart(const RunOutcome &out) {
    std::vector<RegulationPoint> points;
    // The chart plots voltage against the measured current, not the set current that labels the
    // rows of the text table.
    for (const jb_procedure_point &p : out.tables.points) points.push_back({p.current_ma, p.voltage_mv});
    // Uses the same two-point threshold as the text summary, so chart and summary agree on when a
    // fit exists; regulation is rounded to two decimals here instead of three.
    const std::string figures = out.tables.points.size() >= 2
                                    ? "output resistance " + mohm(out.result.output_resistance_mohm) +
                                          ", regulation " + fixed(out.result.regulation_percent, 2) + " %"
                                    : "";
    return regulation_chart_svg(points, {"Load regulation", chart_subtitle(out, figures), std::nullopt});
}

}  // namespace jb::cli
