// The metrics' names, help and units, and the two dialects' differences:
// OpenMetrics names a counter's family without _total, gives units on a line
// of their own and ends with # EOF; the text format names the family with
// _total and has neither.
#include "metrics_text.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <utility>

namespace jb::serve::metrics {
namespace {

// Decides both the word on the TYPE line and whether the sample name gets _total.
enum class Type { gauge, counter };

struct Label {
    // A view, so the text must outlive the label; the callers pass literals. The value is owned
    // because it is often built on the spot.
    std::string_view name;
    std::string value;
};
using Labels = std::vector<Label>;

struct StatusBit {
    uint8_t bit;
    const char *name;
};
constexpr std::array<StatusBit, 4> kStatusBits = {{{JB_STATUS_CURRENT_OVERLOAD, "current_overload"},
                                                   {JB_STATUS_VOLTAGE_OVERLOAD, "voltage_overload"},
                                                   {JB_STATUS_POWER_OVERLOAD, "power_overload"},
                                                   {JB_STATUS_OVERHEAT, "overheat"}}};

// The unit of a target in each mode, by jb_mode; the value is in thousandths of it.
constexpr std::array<const char *, 5> kTargetUnits = {"amperes", "volts", "watts", "ohms", "volts"};

// Turns thousandths into a decimal by integer arithmetic, so no digit is lost to rounding: 12345
// gives 12.345 and 5 gives 0.005, the padding keeping the zeros. The longest uint64_t result has
// 21 characters, well within the buffer.
std::string milli(uint64_t thousandths) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, thousandths / 1000, thousandths % 1000);
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string count(uint64_t value) {
    return std::to_string(value);
}

// Label values stand between double quotes on one line, so a backslash, a quote or a line break
// must be escaped or it would end the value or the line early. A load named a"b comes out as a\"b.
void append_escaped(std::string &out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// Writes families in turn; a family's metadata goes out with its first
// sample, so a family without any leaves nothing.
class Writer {
public:
    explicit Writer(Dialect dialect) : dialect_(dialect) {}

    // Starts a family but writes nothing yet: the metadata waits in header_ for the first sample.
    // If none came for the previous family, its header is discarded here.
    void family(std::string_view name, Type type, std::string_view unit, std::string_view help) {
        // Samples of a counter end in _total in both dialects; only the name in the metadata
        // differs. joulebrake_load_reports is written as joulebrake_load_reports_total on each
        // sample line, and OpenMetrics has the short name on its TYPE line.
        sample_name_ = std::string(name) + (type == Type::counter ? "_total" : "");
        header_.clear();
        const std::string &family_name = dialect_ == Dialect::openmetrics ? std::string(name) : sample_name_;
        const char *type_name = type == Type::counter ? "counter" : "gauge";
        header_ += "# TYPE " + family_name + " " + type_name + "\n";
        // OpenMetrics requires the unit to be the ending of the family's name, so a unit passed
        // here must match the name, as amperes does in joulebrake_load_current_amperes.
        if (dialect_ == Dialect::openmetrics && !unit.empty())
            header_ += "# UNIT " + family_name + " " + std::string(unit) + "\n";
        header_ += "# HELP " + family_name + " " + std::string(help) + "\n";
    }

    void sample(const Labels &labels, const std::string &value) {
        // Takes the pending metadata and leaves header_ empty, so the family's later samples do
        // not repeat it.
        out_ += std::exchange(header_, {});
        out_ += sample_name_;
        if (!labels.empty()) {
            out_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) out_ += ',';
                out_ += labels[i].name;
                out_ += "=\"";
                append_escaped(out_, labels[i].value);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

    std::string finish() {
        // OpenMetrics takes a text without this last line as cut short, so nothing may be written
        // after it.
        if (dialect_ == Dialect::openmetrics) out_ += "# EOF\n";
        // Moves the text out, so this is the last call on a writer.
        return std::move(out_);
    }

private:
    Dialect dialect_;
    // The current family's sample name, its metadata still to be written, and the text so far.
    std::string sample_name_, header_, out_;
};

using Each = std::function<void(const LoadReading &, const Labels &)>;

// One family over every load, each sample labelled with the load and node.
void per_load(Writer &writer, const Reading &reading, std::string_view name, Type type, std::string_view unit,
              std::string_view help, const Each &each) {
    // The family is the outer step and the loads the inner one, because both formats want all
    // samples of a family together under one header. The callback may skip a load by writing no
    // sample for it.
    writer.family(name, type, unit, help);
    for (const LoadReading &load : reading.loads) each(load, {{"load", load.name}, {"node", reading.node}});
}

// Takes the labels by value, so the caller's set stays as it was and can be extended differently
// for the next sample.
Labels with(Labels labels, std::string_view name, std::string value) {
    labels.push_back({name, std::move(value)});
    return labels;
}

// Null when the load is disconnected or has no report yet, and the callers then write no sample.
// The pointer leads into the reading itself, so it is valid only as long as that is.
const jb_report *live_report(const LoadReading &load) {
    const jb_controller_snapshot &s = load.snapshot;
    return s.connected && s.has_app_state && s.app_state.has_report ? &s.app_state.last_report : nullptr;
}

void write_readings(Writer &w, const Reading &r) {
    per_load(w, r, "joulebrake_load_connected", Type::gauge, "", "1 while the server has a link to the load.",
             [&](const LoadReading &l, const Labels &labels) {
                 // Written for every load, unlike the readings below, so a lost link shows as 0
                 // and not as a missing series.
                 w.sample(labels, l.snapshot.connected ? "1" : "0");
             });
    // Readings only while connected: a stale one would look live.
    per_load(w, r, "joulebrake_load_current_amperes", Type::gauge, "amperes",
             "The current of the latest report.", [&](const LoadReading &l, const Labels &labels) {
                 if (const jb_report *report = live_report(l)) w.sample(labels, milli(report->current_ma));
             });
    per_load(w, r, "joulebrake_load_voltage_volts", Type::gauge, "volts", "The voltage of the latest report.",
             [&](const LoadReading &l, const Labels &labels) {
                 if (const jb_report *report = live_report(l)) w.sample(labels, milli(report->voltage_mv));
             });
    per_load(w, r, "joulebrake_load_power_watts", Type::gauge, "watts",
             "The power of the latest report (current times voltage).",
             [&](const LoadReading &l, const Labels &labels) {
                 // Already in milliwatts, so milli gives watts just as it gives amperes from
                 // milliamperes.
                 if (const jb_report *report = live_report(l))
                     w.sample(labels, milli(jb_report_power_mw(report)));
             });
    per_load(w, r, "joulebrake_load_remote", Type::gauge, "", "1 while the load is under remote control.",
             [&](const LoadReading &l, const Labels &labels) {
                 if (const jb_report *report = live_report(l)) w.sample(labels, report->remote ? "1" : "0");
             });
    per_load(w, r, "joulebrake_load_status", Type::gauge, "",
             "The status bits of the latest report, 1 while set.",
             [&](const LoadReading &l, const Labels &labels) {
                 const jb_report *report = live_report(l);
                 if (report == nullptr) return;
                 // Clear bits are written as 0 too, so a load with a report has one series per bit
                 // and an alert can see it go back to 0.
                 for (const StatusBit &bit : kStatusBits)
                     w.sample(with(labels, "bit", bit.name), (report->status & bit.bit) != 0 ? "1" : "0");
             });
}

// Unlike the readings, the target does not depend on the connection: while the snapshot holds one,
// it is shown for a disconnected load as well.
void write_target(Writer &w, const Reading &r) {
    // The bound on the mode comes with the check because the mode indexes kTargetUnits below; a
    // mode outside the table counts as no target.
    const auto has_target = [](const LoadReading &l) {
        return l.snapshot.has_app_state && l.snapshot.app_state.has_target &&
               l.snapshot.app_state.target_mode < kTargetUnits.size();
    };
    per_load(w, r, "joulebrake_load_target_mode", Type::gauge, "",
             "1 for the mode of the latest target set (a load switched off reads as current 0).",
             [&](const LoadReading &l, const Labels &labels) {
                 // Only the current mode gets a sample. The other modes' series are absent, not 0.
                 if (has_target(l))
                     w.sample(with(labels, "mode", jb_mode_name(l.snapshot.app_state.target_mode)), "1");
             });
    // One family per unit: the target of the modes measured in it.
    for (const char *unit : {"amperes", "volts", "watts", "ohms"}) {
        // per_load takes views, so the name and the help are kept in locals that last through the
        // call.
        const std::string name = std::string("joulebrake_load_target_") + unit;
        const std::string help =
            std::string("The latest target set, in ") + unit + ", for the modes measured so.";
        per_load(w, r, name, Type::gauge, unit, help, [&](const LoadReading &l, const Labels &labels) {
            if (!has_target(l)) return;
            const jb_app_state &app = l.snapshot.app_state;
            // Compares the text, not the pointers. Mode 2 with a value of 50000 matches only watts
            // and gives 50.000 there; the two modes measured in volts share a family and differ in
            // their mode label.
            if (std::string_view(kTargetUnits[app.target_mode]) == unit)
                w.sample(with(labels, "mode", jb_mode_name(app.target_mode)), milli(app.target_value));
        });
    }
}

void write_link(Writer &w, const Reading &r) {
    per_load(w, r, "joulebrake_load_poll_interval_seconds", Type::gauge, "seconds",
             "The interval between polls the server was configured with.",
             [&](const LoadReading &l, const Labels &labels) {
                 // Milliseconds are thousandths of a second, so an interval of 250 reads 0.250.
                 w.sample(labels, milli(static_cast<uint64_t>(l.poll_interval_ms)));
             });
    per_load(
        w, r, "joulebrake_load_poll_rate_hertz", Type::gauge, "hertz",
        "Polls the load answered a second, over about the latest second.",
        [&](const LoadReading &l, const Labels &labels) { w.sample(labels, number(l.counts.poll_rate_hz)); });
    per_load(w, r, "joulebrake_load_queued_commands", Type::gauge, "", "Commands admitted and not yet run.",
             [&](const LoadReading &l, const Labels &labels) {
                 w.sample(labels, count(l.snapshot.pending_commands));
             });
    // Counters are named without _total here and below; Writer adds it where the dialect needs it.
    per_load(
        w, r, "joulebrake_load_reports", Type::counter, "", "Report frames received from the load.",
        [&](const LoadReading &l, const Labels &labels) { w.sample(labels, count(l.snapshot.report_seq)); });
    per_load(w, r, "joulebrake_load_connect_attempts", Type::counter, "",
             "Attempts to open and identify the load, the first one included.",
             [&](const LoadReading &l, const Labels &labels) {
                 w.sample(labels, count(l.snapshot.connect_attempts));
             });
    per_load(
        w, r, "joulebrake_load_reconnections", Type::counter, "",
        "Times a connected load's link was lost, each followed by attempts to reconnect.",
        [&](const LoadReading &l, const Labels &labels) { w.sample(labels, count(l.snapshot.disconnects)); });
    per_load(w, r, "joulebrake_load_link_errors", Type::counter, "",
             "Polls that failed on the link (a silence, a bad frame, a port gone).",
             [&](const LoadReading &l, const Labels &labels) {
                 w.sample(labels, count(l.snapshot.polls_failed));
             });
    per_load(w, r, "joulebrake_load_commands", Type::counter, "",
             "Commands that left the queue, by kind and outcome (ok, failed, or dropped at a stop).",
             [&](const LoadReading &l, const Labels &labels) {
                 // Starts after JB_CMD_NONE, so what Counters files there for unknown kinds is not
                 // shown. Every other kind is written with each outcome, zeros included, so a rate
                 // can be taken from a command's first run on.
                 for (jb_command_kind kind = JB_CMD_NONE + 1; kind < kCommandKinds; ++kind)
                     for (std::size_t o = 0; o < kOutcomes; ++o)
                         w.sample(with(with(labels, "kind", jb_controller_command_kind_name(kind)), "outcome",
                                       outcome_name(static_cast<Outcome>(o))),
                                  count(l.counts.commands[kind][o]));
             });
    per_load(w, r, "joulebrake_load_refusals", Type::counter, "",
             "Commands refused at admission, by the kind of refusal; nothing was sent for them.",
             [&](const LoadReading &l, const Labels &labels) {
                 // JB_ERR_NONE is no refusal and is skipped, though read fills its slot too.
                 for (jb_error_kind kind = JB_ERR_NONE + 1; kind < kErrorKinds; ++kind)
                     w.sample(with(labels, "kind", jb_error_kind_name(kind)), count(l.refusals[kind]));
             });
}

void write_procedure(Writer &w, const Reading &r) {
    // Written for idle loads as 0, while the families below have a sample only for a load with a
    // procedure running.
    per_load(w, r, "joulebrake_load_procedure_running", Type::gauge, "",
             "1 while a procedure runs on the load.",
             [&](const LoadReading &l, const Labels &labels) { w.sample(labels, l.procedure ? "1" : "0"); });
    // The remaining families differ only in name, unit, help and value, so they are rows of a
    // table and one loop writes them.
    struct Field {
        const char *name, *unit, *help;
        std::function<std::string(const RunningProcedure &)> value;
    };
    // Charge and energy are converted to base units: 1 mAh is 3.6 coulombs, so 1000 mAh reads
    // 3600, and 1 Wh is 3600 joules, so 0.5 Wh reads 1800.
    const Field fields[] = {
        {"joulebrake_load_procedure_run", "", "The history's id of the running procedure's run.",
         [](const RunningProcedure &p) { return count(static_cast<uint64_t>(p.run)); }},
        {"joulebrake_load_procedure_elapsed_seconds", "seconds",
         "Time since the running procedure's first set-point.",
         [](const RunningProcedure &p) { return milli(p.progress.elapsed_ms); }},
        {"joulebrake_load_procedure_charge_coulombs", "coulombs",
         "Charge the running procedure has drawn so far.",
         [](const RunningProcedure &p) { return number(p.progress.charge_mah * 3.6); }},
        {"joulebrake_load_procedure_energy_joules", "joules",
         "Energy the running procedure has drawn so far.",
         [](const RunningProcedure &p) { return number(p.progress.energy_wh * 3600.0); }},
    };
    for (const Field &field : fields)
        per_load(w, r, field.name, Type::gauge, field.unit, field.help,
                 [&](const LoadReading &l, const Labels &labels) {
                     // The check also guards the dereference of the optional in both lines that
                     // follow.
                     if (l.procedure)
                         w.sample(with(labels, "procedure", l.procedure->procedure),
                                  field.value(*l.procedure));
                 });
}

void write_server(Writer &w, const Reading &r) {
    // These families describe the server as a whole, so they carry the node but no load label.
    const Labels node = {{"node", r.node}};
    w.family("joulebrake_http_requests", Type::counter, "", "HTTP requests answered, by status code.");
    // The map yields the codes in ascending order. Before the first counted request it is empty,
    // and the whole family is left out.
    for (const auto &[code, n] : r.server.http_requests)
        w.sample(with(node, "code", std::to_string(code)), count(n));
    w.family("joulebrake_http_event_streams", Type::gauge, "", "Event streams open now.");
    w.sample(node, count(r.server.event_streams));
    // Without MQTT configured the family is absent, so a 0 means a connection that is down and not
    // one that nobody asked for.
    if (r.server.mqtt_configured) {
        w.family("joulebrake_mqtt_connected", Type::gauge, "",
                 "1 while the MQTT front-end is connected to its broker.");
        w.sample(node, r.server.mqtt_connected ? "1" : "0");
    }
}

}  // namespace

// Looks for the media type anywhere in the header, whatever other types or parameters stand around
// it. An empty header gives the text format.
Dialect dialect_for(std::string_view accept_header) {
    return accept_header.find("application/openmetrics-text") != std::string_view::npos ? Dialect::openmetrics
                                                                                        : Dialect::text;
}

// The versions named here must agree with what Writer produces, since a scraper picks its parser
// by this header.
const char *content_type(Dialect dialect) {
    return dialect == Dialect::openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                           : "text/plain; version=0.0.4; charset=utf-8";
}

// Copies everything into a Reading first, so that format works on plain data and holds no lock.
// The sources are read one after another, so a command that finishes in between may show in the
// counts and not yet in the snapshot.
Reading read(const Loads &loads, ProcedureRuns &procedures, const Counters &counters) {
    Reading reading;
    reading.node = counters.node();
    reading.server = counters.server();
    for (const auto &load : loads.all()) {
        LoadReading l;
        l.name = load->name();
        l.poll_interval_ms = load->settings().poll_interval_ms;
        l.snapshot = load->snapshot();
        // Looked up by the load's address, so it must be the same object that the counters were
        // built with; another one would read as zeros.
        l.counts = counters.load(*load);
        for (jb_error_kind kind = JB_ERR_NONE; kind < kErrorKinds; ++kind)
            l.refusals[kind] = load->refusals(kind);
        l.procedure = procedures.running(*load);
        reading.loads.push_back(std::move(l));
    }
    return reading;
}

// Depends on nothing but its arguments, so the same reading can be written in either dialect. The
// order of the calls is the order of the families in the text, and finish must come last.
std::string format(const Reading &reading, Dialect dialect) {
    Writer writer(dialect);
    write_readings(writer, reading);
    write_target(writer, reading);
    write_link(writer, reading);
    write_procedure(writer, reading);
    write_server(writer, reading);
    return writer.finish();
}

}  // namespace jb::serve::metrics
