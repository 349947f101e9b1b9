// The run history on SQLite.
#include "history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "csv_log.h"
#include "failure.h"
#include "sample_shape.h"
#include "units.h"

namespace jb::serve {
namespace {

using host::JsonObject;
using namespace std::chrono;

// Records procedure runs and their samples in SQLite and reads them back as JSON or CSV. Samples
// and run endings are queued under pending_mutex_; a writer thread commits what waits about once a
// second, so adding a sample does not wait for the disk, while end_run writes at once. Samples
// that cannot be written are counted and dropped, but endings stay queued for another try. Where
// locks nest, the order is flush_mutex_, db_mutex_, pending_mutex_. mark_interrupted has to come
// before the first begin_run, because it marks every run still called running.
constexpr seconds kCommitInterval{1};

// Each step brings the schema from its index to the next version; a new
// version appends a step and never edits an old one.
constexpr const char *kMigrations[] = {
    // 0 -> 1
    R"(CREATE TABLE runs (
         id INTEGER PRIMARY KEY,
         load TEXT NOT NULL,
         port TEXT NOT NULL,
         procedure TEXT NOT NULL,
         parameters TEXT NOT NULL,  -- JSON
         device TEXT NOT NULL,      -- JSON: identity and limits
         started_ms INTEGER NOT NULL,  -- Unix time
         ended_ms INTEGER,
         status TEXT NOT NULL,      -- running, done, cancelled, failed, interrupted
         result TEXT                -- JSON
       );
       CREATE TABLE samples (
         run_id INTEGER NOT NULL REFERENCES runs(id),
         seq INTEGER NOT NULL,
         elapsed_ms INTEGER NOT NULL,
         current_ma INTEGER NOT NULL,
         voltage_mv INTEGER NOT NULL,
         power_mw INTEGER NOT NULL,
         status INTEGER NOT NULL,
         step INTEGER NOT NULL,
         charge_mah REAL NOT NULL,
         energy_wh REAL NOT NULL,
         PRIMARY KEY (run_id, seq)
       ) WITHOUT ROWID;)",
};
// A step added without raising kSchemaVersion, or the reverse, does not compile. With the one step
// above the version is 1.
static_assert(std::size(kMigrations) == History::kSchemaVersion);

// The handle is null only when SQLite could not allocate it, so there is no connection to ask for
// a message.
[[noreturn]] void sqlite_failed(sqlite3 *db, const std::string &what) {
    host::fail("history: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before sqlite3_free, because host::fail does not return and the buffer would
        // leak.
        const std::string text = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        host::fail(std::string("history: ") + text);
    }
}

// Rolls back the open transaction unless it was committed (done).
struct Rollback {
    sqlite3 *db;
    bool done = false;
    ~Rollback() {
        // The result is ignored: a destructor must not throw, and after some errors SQLite has
        // already rolled back, so there is nothing left to undo.
        if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// One prepared statement, finalized on every way out.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) sqlite_failed(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameter indexes count from 1, while the columns read below count from 0.
    Statement &bind(int index, int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    Statement &bind(int index, double value) {
        sqlite3_bind_double(statement_, index, value);
        return *this;
    }
    Statement &bind(int index, const std::string &value) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string may be gone
        // by the time step runs.
        sqlite3_bind_text(statement_, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // true while there is a row.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        // Everything but a row or the end is a failure, including a database still busy after the
        // timeout set at open.
        if (rc != SQLITE_DONE) sqlite_failed(db_, "step");
        return false;
    }
    void reset() {
        // A reset keeps the old bindings, so they are cleared separately and become NULL.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // A NULL column gives an empty string, which stored_json then turns into JSON null. The bytes
    // belong to SQLite and last only until the next step, so they are copied.
    std::string text(int column) const {
        const auto *bytes = sqlite3_column_text(statement_, column);
        return bytes != nullptr ? reinterpret_cast<const char *>(bytes) : "";
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

int64_t now_ms() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_ms(int64_t unix_ms) {
    return host::iso_time(system_clock::time_point(milliseconds(unix_ms)));
}

// A stored document (written by this program as JSON), or null.
std::string stored_json(const std::string &text) {
    return text.empty() ? "null" : text;
}

// The time of a row as ISO text, or null.
JsonObject &add_time(JsonObject &object, const char *key, const Statement &row, int column) {
    return row.is_null(column) ? object.add_null(key) : object.add_text(key, iso_ms(row.integer(column)));
}

// One sample row, its columns in the order the queries below select them.
// The history keeps neither the wall-clock time of a sample nor its remote
// flag and aux byte.
jb_procedure_sample sample_of(const Statement &row) {
    // Zeroed first, so the fields the table does not keep have a defined value.
    jb_procedure_sample s{};
    s.elapsed_ms = static_cast<uint64_t>(row.integer(0));
    s.current_ma = static_cast<uint32_t>(row.integer(1));
    s.voltage_mv = static_cast<uint32_t>(row.integer(2));
    s.power_mw = static_cast<uint32_t>(row.integer(3));
    s.status = static_cast<uint8_t>(row.integer(4));
    s.step = static_cast<uint32_t>(row.integer(5));
    s.charge_mah = row.real(6);
    s.energy_wh = row.real(7);
    return s;
}

// Shared by run and run_csv, so the JSON and the CSV shape a stored sample alike.
constexpr host::SampleContext kStoredSample{std::nullopt, false, true};

// The primary key is (run_id, seq) in a table without rowid, so one run's rows already lie
// together in this order. A change to the column list must be matched in sample_of, which reads by
// position.
constexpr const char *kSelectSamples =
    "SELECT elapsed_ms, current_ma, voltage_mv, power_mw, status, step, charge_mah, energy_wh "
    "FROM samples WHERE run_id = ?1 ORDER BY seq";

bool run_exists(sqlite3 *db, int64_t id) {
    Statement select(db, "SELECT 1 FROM runs WHERE id = ?1");
    select.bind(1, id);
    return select.step();
}

}  // namespace

std::string History::default_path() {
    const char *data = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset. With only HOME=/home/u the result is
    // /home/u/.local/share/joulebrake/history.db; with neither variable it lies under the working
    // directory.
    const std::filesystem::path base = data != nullptr && data[0] != '\0' ? std::filesystem::path(data)
                                       : home != nullptr ? std::filesystem::path(home) / ".local/share"
                                                         : std::filesystem::path(".");
    return (base / "joulebrake" / "history.db").string();
}

History::History(const std::string &path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code made;
    // A failure is only noted in made: if the lock file opens all the same, it does not matter.
    if (!parent.empty()) std::filesystem::create_directories(parent, made);
    // One server per history: the marking of interrupted runs at open would
    // otherwise cut another server's runs short.
    lock_fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        // The folder's own failure says more than the file's ENOENT under it.
        const std::string reason = made ? parent.string() + ": " + made.message() : std::strerror(errno);
        host::fail("history: cannot open " + path + ".lock: " + reason);
    }
    // The kernel drops this lock when the process ends, however it ends, so a lock file left
    // behind does not block the next start. LOCK_NB makes a second server fail at once instead of
    // waiting.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(lock_fd_);
        if (error == EWOULDBLOCK) host::fail("history " + path + " is in use by another joulebrake serve");
        host::fail("history: cannot lock " + path + ".lock: " + std::strerror(error));
    }
    // The file is made here, for the user alone, in the one call that creates
    // it (no umask to change under other threads); SQLite gives its -wal and
    // -shm files the database's mode. An existing file keeps its own.
    const int db_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (db_fd < 0) {
        const std::string reason = std::strerror(errno);
        ::close(lock_fd_);
        host::fail("history: cannot open " + path + ": " + reason);
    }
    ::close(db_fd);
    // The descriptor had to be closed before this point: closing it once SQLite has the file open
    // would drop the POSIX locks SQLite holds on it for the whole process.
    try {
        if (sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            sqlite_failed(db_, "cannot open " + path);
        // Another process reading or writing the file can hold its lock; a statement waits up to 5
        // s for it before it fails.
        sqlite3_busy_timeout(db_, 5000);
        // WAL with synchronous NORMAL: a commit survives the process being
        // killed; only a power loss may take the latest second or so.
        exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
        migrate();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so both handles are released
        // here. Closing the connection also rolls back a migration step that was cut short.
        sqlite3_close(db_);
        ::close(lock_fd_);
        throw;
    }
    // Started last, when the schema is in place and nothing after it can throw past a running
    // thread.
    thread_ = std::thread([this] { writer(); });
}

History::~History() {
    {
        std::lock_guard lock(pending_mutex_);
        // Set under the mutex, so the writer cannot check it, miss the change and then sleep
        // through the wake.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Only after the join, as the writer makes a last write on its way out. The lock file is
    // released after the database, so the next server finds it closed.
    sqlite3_close(db_);
    ::close(lock_fd_);
}

void History::migrate() {
    Statement version(db_, "PRAGMA user_version");
    version.step();
    // A new database file reports 0 and so runs every step.
    const int64_t found = version.integer(0);
    if (found > kSchemaVersion)
        host::fail("history: written by a newer joulebrake (schema " + std::to_string(found) +
                  "; this one knows " + std::to_string(kSchemaVersion) + ")");
    for (int64_t v = found; v < kSchemaVersion; ++v) {
        exec(db_, "BEGIN IMMEDIATE");
        exec(db_, kMigrations[v]);
        // Set inside the step's own transaction, so the tables and the version number change
        // together or not at all.
        exec(db_, ("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
        exec(db_, "COMMIT");
    }
}

History::Interrupted History::mark_interrupted() {
    std::lock_guard lock(db_mutex_);
    Interrupted out;
    exec(db_, "BEGIN IMMEDIATE");
    // Declared after BEGIN, so a BEGIN that fails rolls nothing back, and before the statements,
    // so they are finalized by the time it runs.
    Rollback rollback{db_};
    {
        // Read before the UPDATE, which leaves no run with this status to find; the block
        // finalizes the query first.
        Statement loads(db_, "SELECT DISTINCT load FROM runs WHERE status = 'running' ORDER BY load");
        while (loads.step()) out.loads.push_back(loads.text(0));
    }
    // ended_ms is left NULL, since the real end is not known; readers get null for it.
    Statement mark(db_, "UPDATE runs SET status = 'interrupted', result = ?1 WHERE status = 'running'");
    mark.bind(1, JsonObject()
                     .add_text("end_reason", "interrupted")
                     .add_text("error",
                               "the server ended without ending the run; samples up to its last second kept")
                     .text());
    mark.step();
    out.runs = sqlite3_changes(db_);
    exec(db_, "COMMIT");
    rollback.done = true;
    return out;
}

int64_t History::begin_run(const RunStart &start) {
    // Written at once rather than queued, because the caller needs the id and the samples refer to
    // the row.
    try {
        std::lock_guard lock(db_mutex_);
        Statement insert(db_,
                         "INSERT INTO runs (load, port, procedure, parameters, device, started_ms, status) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running')");
        insert.bind(1, start.load).bind(2, start.port).bind(3, start.procedure);
        insert.bind(4, start.parameters.text()).bind(5, start.device.text()).bind(6, now_ms());
        insert.step();
        // Read under the same db_mutex_ as the INSERT: the value belongs to the connection, and
        // another insert would replace it.
        const int64_t id = sqlite3_last_insert_rowid(db_);
        // This takes pending_mutex_ while db_mutex_ is held, so no code may lock the two the other
        // way round.
        wrote(nullptr);
        return id;
    } catch (const host::Failure &failure) {
        wrote(&failure);
        throw;
    }
}

void History::discard_run(int64_t run, const std::string &reason) {
    // Queued like an ending, so a delete that fails is tried again. It suits a run with no stored
    // samples: they refer to the run, and with foreign keys on SQLite refuses to delete it.
    keep_ending({run, "", JsonObject().add_text("error", reason).text(), now_ms()});
}

void History::add_sample(int64_t run, const jb_procedure_sample &sample) {
    bool first = false;
    {
        std::lock_guard lock(pending_mutex_);
        first = pending_.empty();
        pending_.push_back({run, sample});
    }
    // Only the first sample of a batch wakes the writer; later ones are picked up when it swaps
    // the queue.
    if (first) wake_.notify_one();
}

uint64_t History::samples_lost(int64_t run) {
    std::lock_guard lock(pending_mutex_);
    const auto found = lost_.find(run);
    return found != lost_.end() ? found->second : 0;
}

bool History::end_run(int64_t run, const std::string &status, const JsonObject &result) {
    try {
        // The run's last samples go in before its ending, so a run is not shown as ended while
        // they still wait.
        flush();
    } catch (const host::Failure &) {  // counted and said; the ending is tried all the same
    }
    // The end time is taken here, so an ending written by a later retry does not carry the time of
    // the retry.
    return keep_ending({run, status, result.text(), now_ms()});
}

bool History::keep_ending(Ending ending) {
    {
        std::lock_guard lock(pending_mutex_);
        // Queued before the first try, so a failure leaves it in place for the writer. False can
        // also mean that an ending queued earlier failed, since write_endings stops at the first
        // failure.
        endings_.push_back(std::move(ending));
    }
    try {
        write_endings();
        return true;
    } catch (const host::Failure &) {
        wake_.notify_one();  // the writer tries again every second
        return false;
    }
}

void History::write_endings() {
    std::vector<Ending> endings;
    {
        std::lock_guard lock(pending_mutex_);
        // Works on a copy, so add_sample is not held up while SQLite writes. Two threads may then
        // write the same ending, which only repeats the same values.
        endings = endings_;
    }
    if (endings.empty()) return;
    try {
        for (const Ending &e : endings) {
            {
                std::lock_guard lock(db_mutex_);
                // An ending with an empty status stands for a run to delete.
                if (e.status.empty()) {
                    Statement remove(db_, "DELETE FROM runs WHERE id = ?1");
                    remove.bind(1, e.run).step();
                } else {
                    Statement update(db_, "UPDATE runs SET status = ?1, result = ?2, ended_ms = ?3 WHERE id = ?4");
                    update.bind(1, e.status).bind(2, e.result).bind(3, e.ended_ms).bind(4, e.run);
                    update.step();
                }
            }
            std::lock_guard lock(pending_mutex_);
            // Removed only once its own write succeeded; a failure keeps this one and those after
            // it.
            std::erase_if(endings_, [&](const Ending &kept) { return kept.run == e.run; });
        }
        wrote(nullptr);
    } catch (const host::Failure &failure) {
        wrote(&failure);
        throw;
    }
}

void History::wrote(const host::Failure *failure) {
    std::lock_guard lock(pending_mutex_);
    // Only a change is reported: after three failed writes and a good one, the first failure and
    // the success print a line, and the two between return here.
    if ((failure != nullptr) == failing_) return;
    failing_ = failure != nullptr;
    // Said once as it starts failing, once as it writes again, never once a second.
    if (failing_)
        std::fprintf(stderr,
                     "joulebrake: %s; samples are lost and run endings kept until the history can write "
                     "again\n",
                     failure->what());
    else
        std::fprintf(stderr, "joulebrake: the history writes again\n");
}

void History::writer() {
    // Whatever fails here was counted and said; the next second tries again.
    const auto write_or_keep = [this] {
        try {
            flush();
            write_endings();
        } catch (const host::Failure &) {
        }
    };
    std::unique_lock lock(pending_mutex_);
    while (!stopping_) {
        // Asleep while nothing is recorded or kept; then one commit a second.
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || !endings_.empty(); });
        // New samples do not cut this wait short, only stopping does: a first sample at 0 s is
        // committed at about 1 s with all that came in between. An ending that keeps failing is
        // retried at the same pace.
        wake_.wait_for(lock, kCommitInterval, [&] { return stopping_; });
        // flush and write_endings lock this mutex themselves, and it is not recursive.
        lock.unlock();
        write_or_keep();
        lock.lock();
    }
    lock.unlock();
    // Takes what was queued after the loop's last write. An ending that fails even now leaves its
    // run marked running, for mark_interrupted to find at the next start.
    write_or_keep();
}

void History::flush() {
    // Held through the write, not just the swap: when end_run flushes while the writer is in the
    // middle of a batch, it waits until that batch is stored or counted as lost.
    std::lock_guard flushing(flush_mutex_);
    std::vector<Pending> batch;
    {
        std::lock_guard lock(pending_mutex_);
        batch.swap(pending_);
    }
    if (batch.empty()) return;
    try {
        write_samples(batch);
        wrote(nullptr);
    } catch (const host::Failure &failure) {
        {
            std::lock_guard lock(pending_mutex_);
            // The batch is stored whole or not at all, so each sample in it counts: three of run 7
            // and two of run 8 add 3 and 2.
            for (const Pending &p : batch) ++lost_[p.run];
        }
        wrote(&failure);
        throw;
    }
}

void History::write_samples(const std::vector<Pending> &batch) {
    std::lock_guard lock(db_mutex_);
    // IMMEDIATE takes the write lock now, so any wait for another process comes before the first
    // insert.
    exec(db_, "BEGIN IMMEDIATE");
    Rollback rollback{db_};  // a failure part way leaves no half batch behind
    // seq goes on from the run's highest stored number, and coalesce gives 0 for a run with none:
    // a first batch of three gets 1 to 3, the next starts at 4.
    Statement insert(
        db_,
        "INSERT INTO samples (run_id, seq, elapsed_ms, current_ma, voltage_mv, power_mw, status, step, "
        "charge_mah, energy_wh) VALUES (?1, (SELECT coalesce(max(seq), 0) + 1 FROM samples WHERE "
        "run_id = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const Pending &p : batch) {
        const jb_procedure_sample &s = p.sample;
        // bind has overloads for int64_t and double, and a bare uint32_t would fit both equally
        // well and not compile.
        insert.bind(1, p.run).bind(2, static_cast<int64_t>(s.elapsed_ms)).bind(3, int64_t{s.current_ma});
        insert.bind(4, int64_t{s.voltage_mv}).bind(5, int64_t{s.power_mw}).bind(6, int64_t{s.status});
        insert.bind(7, int64_t{s.step}).bind(8, s.charge_mah).bind(9, s.energy_wh);
        insert.step();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
    }
    exec(db_, "COMMIT");
    // Set only after COMMIT succeeded, so a failed commit is rolled back too.
    rollback.done = true;
}

std::string History::list_runs(std::size_t limit) {
    std::lock_guard lock(db_mutex_);
    Statement select(db_,
                     "SELECT id, load, procedure, status, started_ms, ended_ms, result FROM runs "
                     "ORDER BY id DESC LIMIT ?1");
    select.bind(1, static_cast<int64_t>(limit));
    std::vector<JsonObject> runs;
    while (select.step()) {
        JsonObject run;
        run.add_int("id", select.integer(0))
            .add_text("load", select.text(1))
            .add_text("procedure", select.text(2))
            .add_text("status", select.text(3));
        add_time(run, "started", select, 4);
        // Null for a run still going and for one marked interrupted.
        add_time(run, "ended", select, 5);
        runs.push_back(run.add_json("result", stored_json(select.text(6))));
    }
    return host::json_array(runs);
}

std::optional<std::string> History::run(int64_t id) {
    // Held over both queries, so the run and its samples come from the same moment. Samples still
    // queued are not in it, so a run in progress may lack its latest second or so.
    std::lock_guard lock(db_mutex_);
    Statement select(db_,
                     "SELECT load, port, procedure, parameters, device, started_ms, ended_ms, status, result "
                     "FROM runs WHERE id = ?1");
    select.bind(1, id);
    if (!select.step()) return std::nullopt;
    JsonObject run;
    run.add_int("id", id)
        .add_text("load", select.text(0))
        .add_text("port", select.text(1))
        .add_text("procedure", select.text(2))
        .add_json("parameters", stored_json(select.text(3)))
        .add_json("device", stored_json(select.text(4)));
    add_time(run, "started", select, 5);
    add_time(run, "ended", select, 6);
    run.add_text("status", select.text(7)).add_json("result", stored_json(select.text(8)));
    std::vector<JsonObject> samples;
    Statement rows(db_, kSelectSamples);
    rows.bind(1, id);
    while (rows.step()) {
        JsonObject sample;
        samples.push_back(std::move(host::add_sample(sample, sample_of(rows), kStoredSample)));
    }
    return run.add_objects("samples", samples).text();
}

std::optional<std::string> History::run_csv(int64_t id) {
    std::lock_guard lock(db_mutex_);
    // Tells an unknown id, which gives nullopt, from a run without samples, which gives the header
    // line alone.
    if (!run_exists(db_, id)) return std::nullopt;
    std::string csv = host::csv_line(host::sample_columns(kStoredSample)) + "\n";
    Statement rows(db_, kSelectSamples);
    rows.bind(1, id);
    while (rows.step()) csv += host::csv_line(host::sample_row(sample_of(rows), kStoredSample)) + "\n";
    return csv;
}

}  // namespace jb::serve
