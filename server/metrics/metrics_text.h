// The server's metrics as text for Prometheus: OpenMetrics 1.0 for a scraper
// that asks for it (Prometheus does), Prometheus's text format 0.0.4
// otherwise (what promtool and plain clients read). Names follow Prometheus's
// conventions: the base unit in the name, counters ending in _total, and
// every load's series labelled with load and node.
#ifndef JOULEBRAKE_SERVE_METRICS_METRICS_TEXT_H
#define JOULEBRAKE_SERVE_METRICS_METRICS_TEXT_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../procedure_runs.h"
#include "counters.h"

namespace jb::serve::metrics {

enum class Dialect { openmetrics, text };

// OpenMetrics when the Accept header names it, else the text format.
Dialect dialect_for(std::string_view accept_header);
const char *content_type(Dialect dialect);

// Everything the text shows, taken at one moment.
struct LoadReading {
    std::string name;
    int32_t poll_interval_ms = 0;
    jb_controller_snapshot snapshot{};
    LoadCounts counts;
    std::array<uint64_t, kErrorKinds> refusals{};
    std::optional<RunningProcedure> procedure;
};

struct Reading {
    std::string node;
    std::vector<LoadReading> loads;
    ServerCounts server;
};

Reading read(const Loads &loads, ProcedureRuns &procedures, const Counters &counters);
std::string format(const Reading &reading, Dialect dialect);

}  // namespace jb::serve::metrics

#endif
