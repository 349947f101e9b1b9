// The procedures the server runs on its loads: one at a time per load,
// started from a parsed description, followed by one thread per run that
// drains its samples into the history (committed within a second), publishes
// its progress as the load's events and records its result. Every ending
// (done, cancelled, a lost link, the server stopping) leaves the load safe:
// the procedures layer sends the safe pair itself.
#ifndef JOULEBRAKE_SERVE_PROCEDURE_RUNS_H
#define JOULEBRAKE_SERVE_PROCEDURE_RUNS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "history/history.h"
#include "loads.h"
#include "procedure_json.h"

namespace jb::serve {

// What a start gave: the run's id, or why it was refused (nothing was sent).
// A procedure running now, as the metrics show it.
struct RunningProcedure {
    int64_t run = 0;
    std::string procedure;
    jb_procedure_progress progress{};
};

struct ProcedureStart {
    bool started = false;
    int64_t run = 0;
    bool busy = false;  // another procedure runs on the load
    bool history_failed = false;  // the history cannot record it (a full disk)
    jb_error_kind error_kind = JB_ERR_NONE;
    std::string error;  // the library's text when refused
};

class ProcedureRuns {
public:
    explicit ProcedureRuns(History &history) : history_(history) {}
    // Cancels every run, waits for each to end safe and be recorded.
    ~ProcedureRuns();
    ProcedureRuns(const ProcedureRuns &) = delete;
    ProcedureRuns &operator=(const ProcedureRuns &) = delete;

    // Any thread. While it runs the load takes no other command but safe.
    ProcedureStart start(Load &load, const ParsedProcedure &procedure);
    // The latest run's progress on the load (and its result once ended) as
    // JSON; nullopt when none ran since the server started.
    std::optional<std::string> progress(const Load &load);
    // false when nothing runs on the load.
    bool cancel(const Load &load);
    // The procedure running on the load; nullopt when none runs.
    std::optional<RunningProcedure> running(const Load &load);

private:
    struct Run;
    void follow(Run &run);

    History &history_;
    std::mutex mutex_;
    std::map<const Load *, std::shared_ptr<Run>> runs_;  // the latest per load
};

}  // namespace jb::serve

#endif
