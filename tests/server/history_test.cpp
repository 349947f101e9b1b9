// The run history in a real SQLite file: runs with their samples, the schema
// version and its migration, a file another server holds, and runs left
// running by a server that was killed.
#include "history/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "failure.h"
#include "temp_dir.h"

namespace jb::serve {
namespace {

using Json = nlohmann::json;

RunStart discharge_start() {
    return {"left", "/dev/ttyACM0", "discharge",
            host::JsonObject().add_milli("current_a", 1000).add_milli("cutoff_v", 9500),
            host::JsonObject().add_text("info_line_1", "JB-150 electronic load")};
}

jb_procedure_sample sample(uint64_t elapsed_ms, uint32_t voltage_mv) {
    jb_procedure_sample s{};
    s.elapsed_ms = elapsed_ms;
    s.current_ma = 1000;
    s.voltage_mv = voltage_mv;
    s.power_mw = voltage_mv;
    s.charge_mah = static_cast<double>(elapsed_ms) / 3600.0;
    s.energy_wh = s.charge_mah * voltage_mv / 1e6;
    return s;
}

// Runs SQL on the file directly, as another program would.
int64_t query_integer(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    const int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

void execute(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class HistoryTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("nested/dir/history.db"); }
    test::TempDir dir_;
};

TEST_F(HistoryTest, RunKeepsItsParametersDeviceResultAndSamples) {
    History history(path());  // the directory is made
    const int64_t id = history.begin_run(discharge_start());
    for (uint64_t t = 0; t < 5; ++t)
        history.add_sample(id, sample(t * 1000, 12000 - static_cast<uint32_t>(t) * 100));
    Json runs = Json::parse(history.list_runs());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "running");
    EXPECT_TRUE(runs[0]["ended"].is_null());
    history.end_run(id, "done",
                    host::JsonObject().add_text("end_reason", "cutoff").add_fixed("charge_mah", 1.1, 1));

    runs = Json::parse(history.list_runs());
    EXPECT_EQ(runs[0]["id"], id);
    EXPECT_EQ(runs[0]["load"], "left");
    EXPECT_EQ(runs[0]["procedure"], "discharge");
    EXPECT_EQ(runs[0]["status"], "done");
    EXPECT_EQ(runs[0]["result"]["end_reason"], "cutoff");
    const Json run = Json::parse(*history.run(id));
    EXPECT_EQ(run["parameters"]["cutoff_v"], 9.5);
    EXPECT_EQ(run["device"]["info_line_1"], "JB-150 electronic load");
    EXPECT_EQ(run["port"], "/dev/ttyACM0");
    ASSERT_EQ(run["samples"].size(), 5u);
    EXPECT_EQ(run["samples"][4]["elapsed_s"], 4.0);
    EXPECT_EQ(run["samples"][4]["voltage_v"], 11.6);
    EXPECT_EQ(run["samples"][4]["current_a"], 1.0);
    EXPECT_EQ(run["samples"][4]["status"], "READY");
    EXPECT_FALSE(run["ended"].is_null());

    const std::string csv = *history.run_csv(id);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "elapsed_s,step,current_a,voltage_v,power_w,status,charge_mah,energy_wh");
    EXPECT_NE(csv.find("\n4.000,1,1.000,11.600,11.600,READY,1.111,0.012889\n"), std::string::npos) << csv;
    EXPECT_EQ(history.run(id + 1), std::nullopt);
    EXPECT_EQ(history.run_csv(id + 1), std::nullopt);
}

TEST_F(HistoryTest, SamplesAreCommittedWithinAboutASecond) {
    History history(path());
    const int64_t id = history.begin_run(discharge_start());
    history.add_sample(id, sample(0, 12000));
    // Seen by another connection: on disk, not only in this process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (query_integer(path(), "SELECT count(*) FROM samples") < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(query_integer(path(), "SELECT count(*) FROM samples"), 1);
}

TEST_F(HistoryTest, RunsLeftRunningAreMarkedInterruptedAtTheNextOpen) {
    int64_t id = 0;
    {
        History history(path());
        id = history.begin_run(discharge_start());
        history.add_sample(id, sample(0, 12000));
        history.flush();
    }  // as after a kill: the run was never ended
    History again(path());
    const History::Interrupted interrupted = again.mark_interrupted();
    EXPECT_EQ(interrupted.runs, 1);
    EXPECT_EQ(interrupted.loads, std::vector<std::string>{"left"});
    const Json run = Json::parse(*again.run(id));
    EXPECT_EQ(run["status"], "interrupted");
    EXPECT_EQ(run["samples"].size(), 1u);
    EXPECT_NE(run["result"]["error"].get<std::string>().find("samples up to its last second kept"),
              std::string::npos);
}

TEST_F(HistoryTest, SchemaIsVersionedAndAnOlderFileIsBroughtForward) {
    { History created(path()); }
    EXPECT_EQ(query_integer(path(), "PRAGMA user_version"), History::kSchemaVersion);
    // A file from before any schema: an empty database.
    const std::string old_path = dir_.file("old.db");
    execute(old_path, "CREATE TABLE unrelated (x); PRAGMA user_version = 0;");
    { History migrated(old_path); }
    EXPECT_EQ(query_integer(old_path, "PRAGMA user_version"), History::kSchemaVersion);
    EXPECT_EQ(query_integer(old_path, "SELECT count(*) FROM runs"), 0);
}

TEST_F(HistoryTest, RefusesAFileFromANewerProgramAndOneInUseAndSaysWhyItCannotOpenOne) {
    const std::string newer = dir_.file("newer.db");
    execute(newer, "PRAGMA user_version = 99;");
    try {
        History refused(newer);
        FAIL() << "opened a schema it does not know";
    } catch (const host::Failure &failure) {
        EXPECT_STREQ(failure.what(), "history: written by a newer joulebrake (schema 99; this one knows 1)");
    }
    History first(path());
    try {
        History second(path());
        FAIL() << "two servers on one history";
    } catch (const host::Failure &failure) {
        EXPECT_STREQ(failure.what(),
                     ("history " + path() + " is in use by another joulebrake serve").c_str());
    }
    // A file where its folder should be: the folder's reason, not "in use".
    const std::string blocked = dir_.file("plain-file");
    std::ofstream(blocked) << "not a folder\n";
    try {
        History refused(blocked + "/history.db");
        FAIL() << "opened a history under a file";
    } catch (const host::Failure &failure) {
        EXPECT_EQ(std::string(failure.what())
                      .rfind("history: cannot open " + blocked + "/history.db.lock: " + blocked + ": ", 0),
                  0u)
            << failure.what();
    }
}

}  // namespace
}  // namespace jb::serve
