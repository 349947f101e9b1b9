// The server's life: loads, then front-ends, then a stop signal, then the
// front-ends stop, then the loads are made safe and stop.
#include "serve.h"

#include <csignal>
#include <cstdio>
#include <vector>

#include "front_end.h"
#include "stop_signals.h"

namespace jb::serve {

int run_serve(const ServeOptions &options) {
    // Before any thread starts, so that every thread has the stop signals blocked.
    cli::StopSignals signals;
    // A client that goes away mid-reply is the front-end's error, not the process's end.
    std::signal(SIGPIPE, SIG_IGN);
    for (const FrontEnd &front_end : front_ends()) front_end.check(options);
    Loads loads(options.loads);
    ServeContext context{loads, options};
    {
        std::vector<RunningFrontEnd> running;
        for (const FrontEnd &front_end : front_ends())
            if (RunningFrontEnd started = front_end.start(context)) running.push_back(std::move(started));
        std::fflush(stdout);
        while (signals.wait(-1) == 0) {
        }
        while (!running.empty()) running.pop_back();
    }
    return 0;  // the loads are made safe and stop on the way out
}

}  // namespace jb::serve
