// watch: a live view of the measurements, one line (or JSON object, or CSV
// row) per report, until Ctrl-C or SIGTERM. The controller rides through a
// lost link by reconnecting; the view says so on stderr.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "commands.h"
#include "csv_log.h"
#include "failure.h"
#include "report_format.h"
#include "session.h"
#include "stop_signals.h"
#include "units.h"

namespace jb::cli {
namespace {

using namespace std::chrono;

std::string local_time_of_day(system_clock::time_point time) {
    const std::time_t t = system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

int run_watch(const CommonOptions &options, const WatchArgs &args) {
    std::optional<CsvLog> csv;
    if (!args.csv_path.empty())
        csv.emplace(args.csv_path, std::vector<std::string>{"time_iso", "elapsed_s", "current_a", "voltage_v",
                                                            "power_w", "remote", "status"});
    StopSignals signals;
    Session session(options, args.interval_ms, signals);
    if (!session.connect()) {
        if (!options.quiet && !options.json) print_line("stopped before the load answered");
        return 0;
    }
    if (!options.quiet && !options.json)
        print_line("watching " + options.port + " every " + format_milli(args.interval_ms) +
                   " s; Ctrl-C stops and switches the load off");

    const auto start = steady_clock::now();
    // Short waits keep a stop signal from waiting for a long poll interval.
    const milliseconds wait = std::min(milliseconds(args.interval_ms), milliseconds(100));
    uint64_t seen_polls = session.snapshot().polls_ok;
    bool connected = true;
    while (signals.received() == 0) {
        const jb_controller_snapshot &s = session.next(wait);
        if (s.connected != connected) {
            connected = s.connected;
            if (connected)
                std::fprintf(stderr, "joulebrake: %s: connected again\n", options.port.c_str());
            else
                std::fprintf(stderr, "joulebrake: %s: link lost (%s); reconnecting\n", options.port.c_str(),
                             s.last_error);
        }
        if (s.polls_ok == seen_polls || !s.has_app_state || !s.app_state.has_report) continue;
        seen_polls = s.polls_ok;
        const jb_report &report = s.app_state.last_report;
        const auto now = system_clock::now();
        const double elapsed_s = duration<double>(steady_clock::now() - start).count();
        if (csv)
            csv->row({iso_time(now), seconds_text(elapsed_s), format_milli(report.current_ma),
                      format_milli(report.voltage_mv), format_milli(jb_report_power_mw(&report)),
                      report.remote ? "1" : "0", status_text(report.status)});
        if (options.quiet) continue;
        if (options.json) {
            Json object = {{"type", "report"}, {"time", iso_time(now)}, {"elapsed_s", elapsed_s}};
            object.update(report_json(report));
            print_json_line(object);
        } else {
            print_line(local_time_of_day(now) + "  " + report_line(report));
        }
    }
    if (!session.make_safe()) fail("the load could not be made safe: " + session.last_failure());
    if (!options.quiet && !options.json) print_line("stopped: load off, remote released");
    return 0;
}

}  // namespace jb::cli
