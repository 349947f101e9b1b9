// The run history: every procedure run with its parameters, the device's
// identity, its result and its samples, in one SQLite file. Crash-safe:
// write-ahead log, samples committed at least once a second, and a run
// still marked running at the next start (the server was killed) is
// marked interrupted, its samples kept. A full disk costs
// samples (counted per run), never a run's ending: that waits until the file
// takes it. The schema carries its version (PRAGMA user_version) and is
// brought forward step by step.
#ifndef JOULEBRAKE_SERVE_HISTORY_HISTORY_H
#define JOULEBRAKE_SERVE_HISTORY_HISTORY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "joulebrake/procedures.h"
#include "report_format.h"

struct sqlite3;

namespace jb::serve {

struct RunStart {
    std::string load, port, procedure;
    host::JsonObject parameters;  // the description as given
    host::JsonObject device;      // identity and limits, as capabilities_json gives them
};

class History {
public:
    // The newest schema this program knows.
    static constexpr int kSchemaVersion = 1;

    // Opens (creating it and its directory when missing) and brings the
    // schema forward. Throws host::Failure with SQLite's text, or for a
    // schema newer than this program's.
    explicit History(const std::string &path);
    ~History();  // commits what is pending
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // $XDG_DATA_HOME/joulebrake/history.db, or ~/.local/share/... without it.
    static std::string default_path();

    // Marks the runs left running (their server was killed) interrupted:
    // how many, and their loads' names (each once), which may be left
    // drawing. Called once those loads are there to be made safe, so that a
    // start that fails before leaves them for the next. Throws host::Failure.
    struct Interrupted {
        int runs = 0;
        std::vector<std::string> loads;
    };
    Interrupted mark_interrupted();

    // Commits the run's row, status running: a history that cannot write
    // (a full disk) throws host::Failure here, before the run touches its load.
    int64_t begin_run(const RunStart &start);
    // Removes a run that never started (its load refused it); one that
    // cannot be removed now is retried as an ending is.
    void discard_run(int64_t run, const std::string &reason);
    // Queued; committed within a second. Never blocks on the disk. Its
    // host time, remote and aux are not kept. A batch whose commit fails is
    // lost, and counted.
    void add_sample(int64_t run, const jb_procedure_sample &sample);
    // The run's samples that did not reach the file.
    uint64_t samples_lost(int64_t run);
    // status: done, cancelled, failed; result as JSON. Commits at once;
    // false when it cannot (a full disk): the ending is kept and written as
    // soon as the history can write again (tried every second), or the next
    // open marks the run interrupted.
    bool end_run(int64_t run, const std::string &status, const host::JsonObject &result);

    // A JSON array, newest first: id, load, procedure, status, started, ended, result.
    std::string list_runs(std::size_t limit = 200);
    // The run as a JSON object with its parameters, device, result and
    // samples; nullopt when unknown.
    std::optional<std::string> run(int64_t id);
    // Its samples as CSV with a header; nullopt when unknown.
    std::optional<std::string> run_csv(int64_t id);

    // Commits the samples queued so far.
    void flush();

private:
    struct Pending {
        int64_t run;
        jb_procedure_sample sample;
    };
    struct Ending {
        int64_t run;
        std::string status;  // empty: the run never started and is removed
        std::string result;
        int64_t ended_ms;
    };

    void migrate();
    void writer();
    void write_samples(const std::vector<Pending> &batch);
    // Keeps the ending and writes every one kept; false when that failed.
    bool keep_ending(Ending ending);
    // Writes the endings kept; throws host::Failure when one cannot be.
    void write_endings();
    // Each write's outcome: null for success.
    void wrote(const host::Failure *failure);

    int lock_fd_ = -1;
    std::mutex db_mutex_;  // the connection
    sqlite3 *db_ = nullptr;
    std::mutex flush_mutex_;  // one batch at a time: its losses are counted before the next flush returns
    std::mutex pending_mutex_;  // the members below up to stopping_, never held while the disk is written
    std::vector<Pending> pending_;
    std::vector<Ending> endings_;          // not written yet
    std::map<int64_t, uint64_t> lost_;     // samples per run
    bool failing_ = false;                 // the last write failed (said once on stderr)
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace jb::serve

#endif
