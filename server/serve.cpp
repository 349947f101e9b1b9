// The server's life: loads, then front-ends, then a stop signal, then the
// front-ends stop, then the loads are made safe and stop.
#include "serve.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front_end.h"
#include "port_watch.h"
#include "stop_signals.h"

namespace jb::serve {

int run_serve(const ServeOptions &options) {
    // Before any thread starts, so that every thread has the stop signals blocked.
    host::StopSignals signals;
    // A client that goes away mid-reply is the front-end's error, not the process's end.
    std::signal(SIGPIPE, SIG_IGN);
    // The command line's own mistakes first, before anything is opened.
    check_load_settings(options.loads);
    for (const FrontEnd &front_end : front_ends()) front_end.check(options);
    const std::string db_path =
        options.history.db_path.empty() ? History::default_path() : options.history.db_path;
    History history(db_path);
    Loads loads(options.loads, options.roots);
    // Stops before the loads do.
    std::optional<PortWatch> watch;
    if (wants_port_watch(loads)) watch.emplace(loads, options.roots.dev);
    // A run cut short by a crash may have left its load drawing: safe first,
    // as soon as the load answers (the command waits for the connection).
    // Marked only now that the loads are there: a start that stopped before
    // would have left the next one nothing to make safe.
    const History::Interrupted interrupted = history.mark_interrupted();
    if (interrupted.runs > 0)
        std::fprintf(stderr, "joulebrake: %d run(s) in %s were interrupted last time; marked so\n",
                     interrupted.runs, db_path.c_str());
    for (const std::string &name : interrupted.loads) {
        Load *load = loads.find(name);
        if (load == nullptr) continue;
        jb_command_request safe{};
        safe.kind = JB_CMD_SAFE;
        const Admission admission = load->queue(safe);
        if (admission.admitted)
            std::fprintf(stderr,
                         "joulebrake: load %s: its run was interrupted last time; it is made safe (load off, "
                         "then remote off) as soon as it answers\n",
                         name.c_str());
        else
            std::fprintf(stderr, "joulebrake: load %s: its run was interrupted last time, and it cannot be made "
                         "safe: %s\n", name.c_str(), admission.error.c_str());
    }
    std::mutex failure_mutex;
    std::string failure;
    const auto fail = [&](const std::string &reason) {
        {
            std::lock_guard lock(failure_mutex);
            if (failure.empty()) failure = reason;
        }
        ::kill(::getpid(), SIGTERM);  // ends the wait below like any stop signal
    };
    // Ends (every run cancelled, safe and recorded) before the loads stop.
    ProcedureRuns procedures(history);
    metrics::Counters counters(loads, mqtt::node_name(options.mqtt));
    ServeContext context{loads, options, history, procedures, counters, fail, {}};
    {
        std::vector<RunningFrontEnd> running;
        for (const FrontEnd &front_end : front_ends())
            if (RunningFrontEnd started = front_end.start(context)) running.push_back(std::move(started));
        std::fflush(stdout);
        while (signals.wait(-1) == 0) {
        }
        while (!running.empty()) running.pop_back();
    }
    std::lock_guard lock(failure_mutex);
    if (!failure.empty()) {
        std::fprintf(stderr, "joulebrake: %s\n", failure.c_str());
        return 1;
    }
    return 0;  // the loads are made safe and stop on the way out
}

}  // namespace jb::serve
