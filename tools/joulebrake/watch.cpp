// watch: a live view of the measurements, one line (or JSON object, or CSV
// row) per interval on stdout, the first as soon as the load answers, until Ctrl-C,
// Ctrl-\, SIGTERM, SIGHUP, a closed output, --count rows or --duration. The
// controller rides through a lost link by reconnecting; the view says so.
// Its header and how it ended go to stderr, so stdout holds the rows alone.
// While `joulebrake serve` owns the port, the rows come from its event
// stream and the safe end goes through it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "commands.h"
#include "csv_log.h"
#include "failure.h"
#include "notices.h"
#include "report_format.h"
#include "row_schedule.h"
#include "server_route.h"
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

// One row on stdout and in the CSV file; false when a write failed.
bool print_row(const CommonOptions &options, std::optional<CsvLog> &csv, const jb_report &report,
               double elapsed_s) {
    const auto now = system_clock::now();
    if (csv && !csv->row({iso_time(now), fixed(elapsed_s, 3), format_milli(report.current_ma),
                          format_milli(report.voltage_mv), format_milli(jb_report_power_mw(&report)),
                          report.remote ? "1" : "0", status_text(report.status), std::to_string(report.aux)}))
        return false;
    if (options.quiet) return true;
    if (options.json)
        return print_json_line(JsonObject("report")
                                   .add_text("time", iso_time(now))
                                   .add_fixed("elapsed_s", elapsed_s, 3)
                                   .append(report_json(report)));
    return print_line(local_time_of_day(now) + "  " + report_line(report));
}

// Tells the user when the link went down or came back since it was last seen.
void notice_link_change(const CommonOptions &options, bool &connected, bool now_connected,
                        const char *reason) {
    if (now_connected == connected) return;
    connected = now_connected;
    if (connected)
        notice_link_back(options);
    else
        notice_link_lost(options, reason);
}

}  // namespace

namespace {

// The end of a watch, safe or not, as every way of watching ends it.
void finish_watch(const std::optional<CsvLog> &csv, bool safe, const std::string &unsafe_message,
                  const CommonOptions &options) {
    const int out_error = stdout_error();
    if (safe && !options.quiet && !options.json) print_notice("stopped: load off, remote released");
    std::string failure;
    if (csv && !csv->error().empty()) failure = csv->error();
    if (out_error != 0 && out_error != EPIPE)
        failure = std::string("stdout: write failed: ") + std::strerror(out_error);
    if (!safe)
        failure += (failure.empty() ? "" : "; ") + unsafe_message;
    else if (!failure.empty())
        failure += "; load off, remote released";
    if (!failure.empty()) fail(failure);
}

int watch_through_server(const CommonOptions &options, const WatchArgs &args, ServerLoad &server,
                         std::optional<CsvLog> &csv, StopSignals &signals) {
    if (!options.quiet && !options.json)
        print_notice("watching " + options.port + " through joulebrake serve (" + server.where() + ") every " +
                   format_milli(args.interval_ms) + " s; Ctrl-C stops and switches the load off");
    const auto start = steady_clock::now();
    RowSchedule schedule(args.interval_ms);
    uint64_t rows = 0;
    bool connected = true;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        server.follow([&](bool now_connected, const jb_report *report, const std::string &error) {
            notice_link_change(options, connected, now_connected, error.c_str());
            const auto now = steady_clock::now();
            if ((args.count && rows >= *args.count) ||
                (args.duration_ms && now - start >= milliseconds(*args.duration_ms)))
                return false;
            if (report == nullptr || !schedule.due(now)) return true;
            ++rows;
            return print_row(options, csv, *report, duration<double>(now - start).count());
        });
        ended = true;
    });
    while (!ended && signals.received() == 0) {
        signals.wait(100);
        if (args.duration_ms && steady_clock::now() - start >= milliseconds(*args.duration_ms)) break;
    }
    server.stop();
    reader.join();
    std::string unsafe;
    try {
        jb_command_request safe{};
        safe.kind = JB_CMD_SAFE;
        server.run_ok(safe);
    } catch (const Failure &failure) {
        unsafe = std::string("the load could not be made safe: ") + failure.what();
    }
    finish_watch(csv, unsafe.empty(), unsafe, options);
    return 0;
}

}  // namespace

int run_watch(const CommonOptions &options, const WatchArgs &args) {
    std::optional<CsvLog> csv;
    if (!args.csv_path.empty())
        csv.emplace(args.csv_path, std::vector<std::string>{"time_iso", "elapsed_s", "current_a", "voltage_v",
                                                            "power_w", "remote", "status", "aux"});
    StopSignals signals;
    if (std::optional<ServerLoad> server = ServerLoad::find(options))
        return watch_through_server(options, args, *server, csv, signals);
    Session session(options, quick_poll_ms(args.interval_ms), signals);
    if (!session.connect()) {
        if (!options.quiet && !options.json) print_notice("stopped before the load answered");
        return 0;
    }
    if (!options.quiet && !options.json)
        print_notice("watching " + options.port + " every " + format_milli(args.interval_ms) +
                   " s; Ctrl-C stops and switches the load off");

    const auto start = steady_clock::now();
    RowSchedule schedule(args.interval_ms);
    uint64_t seen_polls = session.snapshot().polls_ok, rows = 0;
    bool connected = true, write_failed = false;
    const auto finished = [&] {
        if (args.count && rows >= *args.count) return true;
        return args.duration_ms && steady_clock::now() - start >= milliseconds(*args.duration_ms);
    };
    while (signals.received() == 0 && !write_failed && !finished()) {
        const jb_controller_snapshot &s = session.next(milliseconds(kQuickPollMs));
        notice_link_change(options, connected, s.connected, s.last_error);
        if (s.polls_ok == seen_polls || !s.has_app_state || !s.app_state.has_report) continue;
        seen_polls = s.polls_ok;
        const auto now = steady_clock::now();
        if (finished() || !schedule.due(now)) continue;
        ++rows;
        write_failed =
            !print_row(options, csv, s.app_state.last_report, duration<double>(now - start).count());
    }
    const Session::SafeOutcome outcome = session.make_safe();
    const bool safe = outcome == Session::SafeOutcome::safe;
    finish_watch(csv, safe, safe ? "" : session.unsafe_message(outcome), options);
    return 0;
}

}  // namespace jb::cli
