// A front-end of the server (HTTP, SCPI, MQTT, ...): a thin adapter that
// turns what its clients send into requests for the loads and their events
// into what its clients read. Each is started once the loads run and stopped,
// in the reverse order of starting, before the loads stop.
#ifndef JOULEBRAKE_SERVE_FRONT_END_H
#define JOULEBRAKE_SERVE_FRONT_END_H

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "history/history.h"
#include "loads.h"
#include "metrics/counters.h"
#include "procedure_runs.h"
#include "serve_options.h"

namespace jb::serve {

struct ServeContext {
    Loads &loads;
    const ServeOptions &options;
    History &history;
    ProcedureRuns &procedures;
    metrics::Counters &counters;  // what the front-ends count for /metrics
    // Stops the server with this reason on stderr and exit status 1, for a
    // front-end that cannot go on (a broker that refuses our credentials).
    // Any thread, once or more.
    std::function<void(const std::string &reason)> fail;
    // The dashboard's address for other hosts, set by the HTTP front-end as
    // it starts: empty when it listens on loopback only.
    std::string dashboard_url;
};

// A started front-end: the object it runs in, whose destruction stops it.
// Type-erased, so the server core knows no front-end's type.
using RunningFrontEnd = std::shared_ptr<void>;

struct FrontEnd {
    const char *name;
    // Refuses its settings (host::Failure) before any load is touched: what
    // can be checked without the loads, such as addresses and files.
    void (*check)(const ServeOptions &options);
    // Starts it and prints where clients reach it on stdout; null when the
    // options do not ask for it. Throws host::Failure when it cannot start.
    RunningFrontEnd (*start)(ServeContext &context);
};

// Every front-end, in the order they start.
std::span<const FrontEnd> front_ends();

}  // namespace jb::serve

#endif
