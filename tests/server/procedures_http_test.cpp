// Procedures through the server's HTTP API, against simulated batteries that
// run faster than real time: a discharge to its cut-off recorded with its
// samples and CSV, its progress as events, a cancel that leaves the load
// safe, refused descriptions that send nothing, and a server killed during a
// run whose next start keeps the samples up to its last second.
#include <sqlite3.h>

#include <functional>
#include <set>

#include "event_reader.h"
#include "server_fixture.h"

namespace jb::test {
namespace {

// 500 mAh from 12 V down to 9 V, 600 times faster than real time: at 1 A
// the voltage reaches 10.5 V after about 1.5 s.
constexpr double kTimeScale = 600;

// The last commands that changed the load were load off, then remote off
// (the controller's polls may follow them).
bool left_safe_last(const Bytes &wire) {
    // The two commands are matched only as the tail of the filtered list, so earlier traffic does
    // not matter. The size check comes first because size() - 2 is unsigned and would wrap round
    // on a shorter list.
    const std::vector<Bytes> commands = load_commands(wire);
    return commands.size() >= 2 && commands[commands.size() - 2] == Bytes{0xC0, 0x00, 0x00} &&
           commands.back() == Bytes{0xBD, 0x00};
}

// Gives each test simulated batteries that run down within seconds. A test calls start() itself,
// then start_discharge() for a run id, and follows the run through progress() and ended(). The id
// is also the key to the run's record in the history, which outlives the server process.
class Procedures : public ServerTest {
protected:
    // At 1 A the 500 mAh last half an hour, 1800 s, which the time scale of 600 cuts to 3 s. The
    // simulators are replaced here, before a test body can call start().
    Procedures() {
        sim::SourceModel battery;
        battery.battery_capacity_mah = 500;
        battery.time_scale = kTimeScale;
        replace_sims(sims_, battery);
    }

    // Builds the request body by joining text, so the cutoff must need no JSON escaping. The time
    // scale sent is the one the battery runs at, so the server's reckoning of charge and the
    // simulator's go at the same pace.
    static std::string discharge(const std::string &cutoff) {
        return R"({"procedure":"discharge","current":"1A","cutoff":")" + cutoff + R"(","time_scale":)" +
               std::to_string(kTimeScale) + "}";
    }

    // Starts one and returns its run id; 0 (with a failure) when refused.
    int64_t start_discharge(const std::string &cutoff) {
        // The checks in here are EXPECT because an ASSERT cannot be used in a function that
        // returns a value. Callers therefore have to test the id with ASSERT_GT(id, 0) before they
        // go on.
        const httplib::Result r = post("/api/loads/left/procedures", discharge(cutoff));
        EXPECT_TRUE(r);
        if (!r) return 0;
        EXPECT_EQ(r->status, 202) << r->body;
        // Parsing with exceptions off turns a body that is not JSON into a discarded value. That
        // has no "run", so the helper returns 0 instead of throwing.
        const Json reply = Json::parse(r->body, nullptr, false);
        return reply.contains("run") ? reply["run"].get<int64_t>() : 0;
    }

    // Goes on answering after the run has ended, then with its result. Before a load's first
    // procedure the same address replies 404.
    Json progress() const { return get_json("/api/loads/left/procedures/current"); }

    // Polls until the progress says the run is no longer running, and gives up after 20 s. It
    // tells nothing about how the run ended, so tests read end_reason afterwards.
    bool ended() const {
        return wait_until(
            [&] {
                // One reply serves both checks, and the type is checked first because "running"
                // can only be looked up in an object.
                const Json p = progress();
                return p.is_object() && !p["running"].get<bool>();
            },
            20s);
    }
};

TEST_F(Procedures, DischargeRunsToItsCutoffAndIsRecordedWithSamplesAndCsv) {
    start();
    // The reader is opened before the run starts, so that the first progress events are not
    // missed.
    EventReader reader(client(), "/api/loads/left/events");
    const int64_t id = start_discharge("10.5V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(ended()) << server_->err();
    const Json p = progress();
    EXPECT_EQ(p["run"], id);
    EXPECT_EQ(p["result"]["end_reason"], "cutoff");
    EXPECT_EQ(p["result"]["load_safe"], true);
    // Half the voltage range is about half the charge, some 250 mAh, so 100 leaves wide room for
    // timing while still showing that the charge was scaled with the time.
    EXPECT_GT(p["result"]["charge_mah"].get<double>(), 100.0);
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_EQ(left().state().target, 0u);

    // Its progress came as events, the last with the result.
    ASSERT_TRUE(wait_until([&] {
        // Events arrive on their own connection and may trail the progress reply, so the end seen
        // by ended() is not enough. The result is null in an event until the run is over.
        const std::vector<Json> events = reader.events("procedure");
        return !events.empty() && !events.back()["result"].is_null();
    })) << reader.text();
    const std::vector<Json> events = reader.events("procedure");
    EXPECT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["name"], "left");
    EXPECT_EQ(events.back()["result"]["end_reason"], "cutoff");

    const Json runs = get_json("/api/runs");
    // An ASSERT, since the lines below index the first run.
    ASSERT_EQ(runs["runs"].size(), 1u);
    EXPECT_EQ(runs["runs"][0]["id"], id);
    EXPECT_EQ(runs["runs"][0]["load"], "left");
    EXPECT_EQ(runs["runs"][0]["status"], "done");
    const Json run = get_json("/api/runs/" + std::to_string(id));
    // The history holds the parameters as numbers in base units: "10.5V" in the request is 10.5
    // here, and "1A" is 1.0.
    EXPECT_EQ(run["parameters"]["cutoff_v"], 10.5);
    EXPECT_EQ(run["parameters"]["value"], 1.0);
    EXPECT_EQ(run["device"]["info_line_1"], "JB-150 electronic load");
    EXPECT_EQ(run["result"]["end_reason"], "cutoff");
    const Json &samples = run["samples"];
    ASSERT_GE(samples.size(), 10u);
    // The history must hold as many samples as the procedure counted, so the last ones before the
    // cut-off were written too.
    EXPECT_EQ(samples.size(), p["samples"].get<std::size_t>());
    EXPECT_EQ(samples.back()["current_a"], 1.0);
    // The sample that met the cut-off is itself recorded, so the last voltage lies at or below
    // 10.5 V, while the first is still near the full 12 V.
    EXPECT_LE(samples.back()["voltage_v"].get<double>(), 10.5);
    EXPECT_GT(samples.front()["voltage_v"].get<double>(), 11.5);

    const httplib::Result csv = client()->Get("/api/runs/" + std::to_string(id) + ".csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    // One line for the header and one for each sample. Counting newlines also requires the last
    // row to end with one.
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv->body.begin(), csv->body.end(), '\n')),
              samples.size() + 1);
    // The tool's columns, less what the history does not keep (the wall-clock
    // time, the remote flag, the aux byte); energy with six decimals everywhere.
    const std::string header = csv->body.substr(0, csv->body.find('\n'));
    EXPECT_EQ(header, "elapsed_s,step,current_a,voltage_v,power_w,status,charge_mah,energy_wh");
    // Cuts out the second line: it starts one past the header's newline, and its length is the
    // distance to the next newline.
    const std::string first_row =
        csv->body.substr(header.size() + 1, csv->body.find('\n', header.size() + 1) - header.size() - 1);
    // Counts the characters after the last point in the row, which belong to energy_wh, the last
    // column. For a row ending in "0.001234" that is 6.
    EXPECT_EQ(first_row.size() - first_row.rfind('.') - 1, 6u) << first_row;
    EXPECT_EQ(first_row.substr(first_row.find(',') + 1, 2), "1,")
        << "steps are counted from 1: " << first_row;
}

// Checks who may command a load during a run: a second procedure gets 409, an ordinary command
// gets 422 with the kind "busy", and a cancel is accepted. Afterwards the load has to be free
// again.
TEST_F(Procedures, CancelLeavesTheLoadSafeAndOtherCommandsWaitTheirTurn) {
    start();
    // At 1 A the battery takes nearly 3 s to fall to 9.1 V, so the requests up to the cancel have
    // to fit into that time. A slower test would see the end reason "cutoff" instead.
    const int64_t id = start_discharge("9.1V");  // far off: runs until cancelled
    ASSERT_GT(id, 0);
    // Three samples show that the load is on and being measured, so the requests below meet a run
    // in progress and not one still starting.
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 3; }));
    // One procedure per load, and no other command but safe while it runs.
    const httplib::Result second = post("/api/loads/left/procedures", discharge("9.5V"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409) << second->body;
    const httplib::Result command =
        post("/api/loads/left/commands", R"({"kind":"load_on","mode":"current","value":"2A"})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 422);
    EXPECT_EQ(Json::parse(command->body)["error_kind"], "busy");
    // The target is in milliamperes: 1000 is the 1 A of the running discharge, so the refused 2 A
    // never reached the load.
    EXPECT_EQ(left().state().target, 1000u);

    const httplib::Result cancel = post("/api/loads/left/procedures/current/cancel", "");
    ASSERT_TRUE(cancel);
    // 202 says only that the cancel was accepted. The run ends a little later, hence the wait
    // before its result is read.
    EXPECT_EQ(cancel->status, 202);
    ASSERT_TRUE(ended());
    EXPECT_EQ(progress()["result"]["end_reason"], "cancelled");
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_FALSE(left().state().remote);
    EXPECT_EQ(get_json("/api/runs/" + std::to_string(id))["status"], "cancelled");
    // With the run over there is nothing to cancel, which is a conflict and not a success.
    const httplib::Result again = post("/api/loads/left/procedures/current/cancel", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    // The load takes commands again.
    EXPECT_EQ(post("/api/loads/left/commands?wait=5", R"({"kind":"load_on","mode":"current","value":"2A"})")
                  ->status,
              200);
}

// Safe from a front-end in the middle of a sweep ends the run there, as a
// cancel does: the sweep does not switch the load on again at its next step.
TEST_F(Procedures, SafeDuringASweepEndsItAsCancelledAndNothingIsSwitchedOnAfter) {
    start();
    // The dwell of 2 s, with no time_scale in the body, leaves time to send safe while the first
    // step is still held.
    const httplib::Result started =
        post("/api/loads/left/procedures", R"({"procedure":"sweep","currents":["1A","2A"],"dwell":"2s"})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 202) << started->body;
    const int64_t id = Json::parse(started->body)["run"].get<int64_t>();
    // Waits for the 1 A of the first step to reach the simulator. Sent earlier, safe could come
    // before the sweep had switched anything on.
    ASSERT_TRUE(wait_until([&] { return left().state().target == 1000u; }));
    const httplib::Result safe = post("/api/loads/left/commands?wait=5", R"({"kind":"safe"})");
    ASSERT_TRUE(safe);
    EXPECT_EQ(safe->status, 200) << safe->body;
    ASSERT_TRUE(ended());
    EXPECT_EQ(progress()["result"]["end_reason"], "cancelled");
    EXPECT_EQ(get_json("/api/runs/" + std::to_string(id))["status"], "cancelled");
    EXPECT_TRUE(left_safe_last(left().received()));
    // 0x07D0 is 2000, the second step's 2 A in milliamperes. Looking through all the bytes
    // received finds it even if the load was switched off again afterwards.
    EXPECT_FALSE(jb::test::contains(left().received(), {0xC0, 0x07, 0xD0})) << "the second step never ran";
}

// Sends each bad description in turn to one running server and looks for the status and a piece of
// the message. The proof that nothing happened comes after the loop, from the bytes the load
// received and from an empty history.
TEST_F(Procedures, RefusedDescriptionsSayWhyAndSendNothing) {
    start();
    EXPECT_EQ(client()->Get("/api/loads/left/procedures/current")->status, 404);
    struct Case {
        const char *name;
        httplib::Headers headers;
        bool with_token;
        std::string body;
        int status;
        // Searched for in the raw reply, not in parsed JSON. Quotation marks in a message are
        // therefore expected in their escaped form, a backslash and a quote.
        const char *says;
    };
    const Case cases[] = {
        {"Malformed", {}, true, "{", 400, "malformed JSON"},
        {"TimeScaleBeyondADouble",
         {},
         true,
         R"({"procedure":"discharge","current":"1A","cutoff":"9V","time_scale":1e400})",
         400,
         "unreadable JSON: number overflow"},
        {"UnknownProcedure", {}, true, R"({"procedure":"charge"})", 400, "unknown procedure"},
        {"UnknownField",
         {},
         true,
         R"({"procedure":"discharge","current":"1A","cutof":"9V"})",
         400,
         "unknown field \\\"cutof\\\""},
        {"CutoffTwice",
         {},
         true,
         R"({"procedure":"discharge","current":"1A","cutoff":"12.5V","cutoff":"9V"})",
         400,
         "duplicate key \\\"cutoff\\\""},
        {"NoCutoff",
         {},
         true,
         R"({"procedure":"discharge","current":"1A"})",
         400,
         "missing field \\\"cutoff\\\""},
        {"VoltageMode",
         {},
         true,
         R"({"procedure":"discharge","mode":"voltage","value":"5V","cutoff":"9V"})",
         400,
         "current, power or resistance"},
        {"WrongUnit", {}, true, R"({"procedure":"discharge","current":"1V","cutoff":"9V"})", 400, "current"},
        {"OverTheLimit",
         {},
         true,
         R"({"procedure":"discharge","current":"11A","cutoff":"9V"})",
         422,
         "exceeds device limit"},
        {"CutoffAboveTheVoltage", {}, true, discharge("12.5V"), 422, "already at or below the cut-off"},
        {"DcirWithoutCurrents",
         {},
         true,
         R"({"procedure":"dcir","low":"0.2A"})",
         400,
         "\\\"capacity\\\", or \\\"low\\\" and \\\"high\\\""},
        {"DcirRepeats",
         {},
         true,
         R"({"procedure":"dcir","capacity":"1Ah","repeats":0})",
         400,
         "repeats: a whole"},
        {"DcirHighBelowLow",
         {},
         true,
         R"({"procedure":"dcir","low":"2A","high":"1A"})",
         422,
         "must lie above the low current"},
        {"OcpMissingTrip",
         {},
         true,
         R"({"procedure":"ocp","start":"1A","step":"1A","stop":"3A"})",
         400,
         "missing field \\\"trip\\\""},
        {"OcpStopBelowStart",
         {},
         true,
         R"({"procedure":"ocp","start":"3A","step":"1A","stop":"1A","trip":"6V"})",
         422,
         "above its end"},
        {"OcpTripAboveTheVoltage",
         {},
         true,
         R"({"procedure":"ocp","start":"1A","step":"1A","stop":"3A","trip":"12.5V"})",
         422,
         "already at or below the trip voltage 12.500 V"},
        {"OcpBeyondTheLimit",
         {},
         true,
         R"({"procedure":"ocp","start":"1A","step":"1A","stop":"20A","trip":"6V"})",
         422,
         "exceeds device limit"},
        {"SweepBothWays",
         {},
         true,
         R"({"procedure":"sweep","currents":["1A"],"from":"1A"})",
         400,
         "\\\"currents\\\", or"},
        {"SweepWrongUnit", {}, true, R"({"procedure":"sweep","currents":["1A","2V"]})", 400, "currents: "},
        {"SweepTooMany",
         {},
         true,
         R"({"procedure":"sweep","from":0,"to":"10A","step":1})",
         400,
         "at most 1000 currents"},
        {"ProfileNotText", {}, true, R"({"procedure":"profile","profile":{"step":[]}})", 400, "TOML text"},
        {"ProfileSyntax",
         {},
         true,
         R"({"procedure":"profile","profile":"[[step]]\ncurrent = \"1A\"\nduraton = \"1s\"\n"})",
         400,
         "profile:3: unknown key 'duraton'"},
        {"ProfileBeyondTheLimit",
         {},
         true,
         R"({"procedure":"profile","profile":"[[step]]\ncurrent = \"1A\"\nduration = \"1s\"\n)"
         R"([[step]]\ncurrent = \"20A\"\nduration = \"1s\"\n"})",
         422,
         "step 2 (line 5): "},
        {"NoToken", {}, false, discharge("9V"), 401, "access token is required"},
        {"ForeignOrigin", {{"Origin", "http://evil.example"}}, true, discharge("9V"), 403, "another site"},
    };
    // Drops what the load received during the start, so the check after the loop judges only the
    // refused requests.
    left().clear_received();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A client for each case, since having the access token or not is settled when it is made.
        auto http = client(c.with_token);
        const httplib::Result r =
            http->Post("/api/loads/left/procedures", c.headers, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
        // Goes with the same headers and token as the description. A 202 here would mean that a
        // refused description had started a run after all.
        const httplib::Result cancel =
            http->Post("/api/loads/left/procedures/current/cancel", c.headers, "", "application/json");
        ASSERT_TRUE(cancel);
        EXPECT_NE(cancel->status, 202);
    }
    EXPECT_EQ(client()->Post("/api/loads/middle/procedures", discharge("9V"), "application/json")->status,
              404);
    // The controller goes on polling, so the traffic need not be empty. It may hold queries but no
    // command that changes the load.
    EXPECT_TRUE(only_queries(left().received()));
    EXPECT_EQ(get_json("/api/runs")["runs"].size(), 0u);
}

TEST_F(Procedures, StopSignalDuringARunEndsItSafeAndRecorded) {
    start();
    const int64_t id = start_discharge("9.1V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 3; }));
    server_->signal(SIGTERM);
    // The process must end by itself with status 0 within 20 s. The load is checked after that,
    // when no server is left that could still change it.
    const ProcessResult result = server_->wait(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_EQ(left().state().target, 0u);
    EXPECT_FALSE(left().state().remote);
    // The record is read through a second server on the same history, which shows that the
    // cancelled run and its result were on disk before the first one exited.
    start();
    const Json run = get_json("/api/runs/" + std::to_string(id));
    EXPECT_EQ(run["status"], "cancelled");
    EXPECT_EQ(run["result"]["load_safe"], true);
    EXPECT_GE(run["samples"].size(), 3u);
}

// Counts a run's samples straight from the database file, so it works beside a running server and
// after a killed one. If the query cannot run, for instance because the table is missing, it
// returns -1, which is below any real count and keeps a waiting test waiting.
int64_t sample_count(const std::string &db, int64_t run) {
    sqlite3 *handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT count(*) FROM samples WHERE run_id = ?1", -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, run);
    // A failed prepare leaves the statement null. SQLite answers a step on null with an error code
    // and takes a null finalize as a no-op, so this path needs no check of its own.
    const int64_t n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return n;
}

TEST_F(Procedures, KilledDuringARunTheNextStartMarksItInterruptedWithItsSamples) {
    start();
    const int64_t id = start_discharge("9.1V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 10; }));
    // What the procedure had recorded by now is on disk a second later.
    const int64_t recorded = progress()["samples"].get<int64_t>();
    // The time limit is the point of this wait: 3 s allows for a write each second with some
    // slack, but not for samples held back until the run ends.
    ASSERT_TRUE(wait_until([&] { return sample_count(dir_.file("history.db"), id) >= recorded; }, 3s));
    server_->signal(SIGKILL);
    server_->wait();
    // Counted again once the process is gone, because more samples may have been written between
    // the wait and the kill. The next start must show this number exactly.
    const int64_t kept = sample_count(dir_.file("history.db"), id);
    EXPECT_GE(kept, recorded);
    EXPECT_EQ(left().state().target, 1000u) << "the killed server left the load drawing";
    // Both logs are emptied so that the checks below see only what the second server sends.
    left().clear_received();
    right().clear_received();

    // The next start makes that load safe as soon as it answers, and says so.
    start();
    EXPECT_NE(server_->err().find("1 run(s)"), std::string::npos) << server_->err();
    EXPECT_NE(server_->err().find("load left: its run was interrupted last time; it is made safe"),
              std::string::npos)
        << server_->err();
    // The load is made safe in the background after the start, so its state is waited for. Target
    // and remote are checked together because remote off is the last command of the sequence.
    ASSERT_TRUE(wait_until([&] { return left().state().target == 0u && !left().state().remote; }));
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_TRUE(jb::test::only_queries(right().received())) << "the other load is left as it was";
    const Json run = get_json("/api/runs/" + std::to_string(id));
    EXPECT_EQ(run["status"], "interrupted");
    EXPECT_EQ(run["result"]["end_reason"], "interrupted");
    // The restart neither drops samples nor adds any to the interrupted run.
    EXPECT_EQ(static_cast<int64_t>(run["samples"].size()), kept);
    EXPECT_EQ(get_json("/api/runs")["runs"][0]["status"], "interrupted");
}

// A restart that stops on a mistake in its loads (as a hand-edited file
// makes) must not use up what the killed server left owing: the start after
// it still makes the load safe.
TEST_F(Procedures, AStartRefusedForItsLoadsLeavesTheInterruptedRunForTheNext) {
    start();
    const int64_t id = start_discharge("9.1V");
    ASSERT_GT(id, 0);
    // One sample is enough here: the test is about the run being marked as owing, not about how
    // much of it was kept.
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 1; }));
    server_->signal(SIGKILL);
    server_->wait();
    ASSERT_EQ(left().state().target, 1000u) << "the killed server left the load drawing";

    // The usual arguments already name a load "left", so this second one clashes. run_process
    // waits for the exit, so the refused server is gone before the next start.
    const ProcessResult refused = run_process(arguments({"--load", "left=" + dir_.file("tty-other")}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("two loads are called 'left'"), std::string::npos) << refused.err;
    left().clear_received();

    start();
    // The same message as after a plain kill: the refused start must not have marked the run as
    // dealt with.
    EXPECT_NE(server_->err().find("load left: its run was interrupted last time; it is made safe"),
              std::string::npos)
        << server_->err();
    ASSERT_TRUE(wait_until([&] { return left().state().target == 0u && !left().state().remote; }));
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_EQ(get_json("/api/runs/" + std::to_string(id))["status"], "interrupted");
}

// The permission bits alone, without the file type. A missing file gives 0, which matches neither
// mode expected below and so fails the check.
mode_t file_mode(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Serial numbers, run parameters and samples are for the user alone, whatever the umask.
TEST_F(Procedures, TheHistoryAndItsLogFilesAreMadeForTheUserAlone) {
    // Under 022 a file created in the ordinary way would come out as 0644. Finding 0600 therefore
    // shows that the server sets the mode itself.
    const mode_t umask_before = ::umask(022);  // the server inherits it
    start();
    ::umask(umask_before);
    const int64_t id = start_discharge("10.5V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(ended()) << server_->err();
    const std::string db = dir_.file("history.db");
    // The -wal and -shm files are SQLite's companions to a database in write-ahead mode. SQLite
    // normally removes them on a clean close, so they are checked while the server is still
    // running.
    for (const std::string &path : {db, db + "-wal", db + "-shm"}) EXPECT_EQ(file_mode(path), 0600u) << path;
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(20s).status, 0);
    server_.reset();

    // A file an older version made keeps working, and keeps its mode.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    start();
    EXPECT_EQ(get_json("/api/runs/" + std::to_string(id))["status"], "done");
    EXPECT_EQ(file_mode(db), 0644u);
}

// A bench supply of 12 V behind 100 mΩ that folds back past 2 A.
class SupplyProcedures : public ServerTest {
protected:
    // Only the current limit is set. The 12 V and the 100 mΩ are the model's defaults, and the
    // expected figures in the cases below are worked out from them.
    SupplyProcedures() {
        sim::SourceModel supply;
        supply.current_limit_ma = 2000;
        replace_sims(sims_, supply);
    }

    // Runs body on the left load to its end: the run's record in the history.
    Json run_to_end(const std::string &body) {
        const httplib::Result r = post("/api/loads/left/procedures", body);
        if (!r || r->status != 202) {
            ADD_FAILURE() << (r ? r->body : "no reply");
            // A null value, which the caller's is_object() check turns into a stop of the test.
            return Json();
        }
        const int64_t id = Json::parse(r->body)["run"].get<int64_t>();
        Json run;
        // Waits on the history's status, not on the progress, so the record returned is the
        // finished one. After a timeout the last record read is returned all the same, and the
        // caller's check for "done" fails on it.
        EXPECT_TRUE(wait_until(
            [&] {
                run = get_json("/api/runs/" + std::to_string(id));
                return run.is_object() && run["status"] != "running";
            },
            30s))
            << server_->err();
        return run;
    }
};

// Each procedure of the tool through the API: started, run to its end with
// the load left safe, and recorded with its parameters and its own table.
TEST_F(SupplyProcedures, EveryProcedureRunsAndIsRecordedWithItsTable) {
    start();
    struct Case {
        const char *name;
        std::string body;
        const char *end_reason;
        // Checks what is particular to one procedure, while the loop below checks what they share.
        // An ASSERT in it leaves only this function, so the loop's checks after it still run.
        std::function<void(const Json &run)> check;
    };
    const Case cases[] = {
        {"Dcir",
         R"({"procedure":"dcir","low":"0.2A","high":"1A","low_time":"1s","high_time":"1s","repeats":2,)"
         R"("rest":"1s","time_scale":10})",
         "done",
         [](const Json &run) {
             EXPECT_EQ(run["parameters"]["low_current_a"], 0.2);
             EXPECT_EQ(run["parameters"]["repeats"], 2);
             // One reading for each repeat. By the model the voltage is 11.98 V at 0.2 A and 11.90
             // V at 1 A, and 0.08 V over 0.8 A is 100 mΩ.
             ASSERT_EQ(run["result"]["readings"].size(), 2u);
             // U = 12 V - I * 100 mΩ: R is the source's own resistance.
             EXPECT_NEAR(run["result"]["mean_mohm"].get<double>(), 100.0, 2.0);
         }},
        {"Ocp",
         R"({"procedure":"ocp","start":"0.5A","step":"0.5A","stop":"4A","trip":"6V","dwell":"1s","time_scale":10})",
         "tripped",
         [](const Json &run) {
             EXPECT_EQ(run["parameters"]["trip_voltage_v"], 6.0);
             EXPECT_EQ(run["result"]["tripped"], true);
             // The steps are 0.5, 1, 1.5, 2 and 2.5 A. The supply holds up to its limit of 2 A and
             // folds back at 2.5 A, so the fifth point trips and the stop at 4 A is never reached.
             EXPECT_EQ(run["result"]["trip_current_a"], 2.5);
             EXPECT_EQ(run["result"]["last_held_current_a"], 2.0);
             EXPECT_EQ(run["result"]["points"].size(), 5u);
         }},
        {"SweepList", R"({"procedure":"sweep","currents":[0,"0.5A",1000],"dwell":"1s","time_scale":10})",
         "done",
         [](const Json &run) {
             // The request mixes notations: a bare 1000 is in milliamperes and "0.5A" carries its
             // unit. The record has them all in amperes.
             EXPECT_EQ(run["parameters"]["currents_a"], Json::parse("[0.0, 0.5, 1.0]"));
             ASSERT_EQ(run["result"]["points"].size(), 3u);
             // 12 V less 1 A through 100 mΩ is 11.9 V.
             EXPECT_EQ(run["result"]["points"][2]["voltage_v"], 11.9);
             EXPECT_NEAR(run["result"]["output_resistance_mohm"].get<double>(), 100.0, 1.0);
         }},
        {"SweepRange", R"({"procedure":"sweep","from":"0.5A","to":"1.5A","step":"0.5A","time_scale":10})",
         "done",
         [](const Json &run) {
             // The end of the range is itself a step when the steps land on it.
             EXPECT_EQ(run["parameters"]["currents_a"], Json::parse("[0.5, 1.0, 1.5]"));
             EXPECT_EQ(run["result"]["points"].size(), 3u);
         }},
        {"Profile",
         R"({"procedure":"profile","time_scale":10,"profile":"name = \"two pulses\"\n[[step]]\nrepeat = 2\n)"
         R"([[step.step]]\ncurrent = \"1A\"\nduration = \"1s\"\n[[step.step]]\nrest = true\nduration = \"1s\"\n)"
         R"([[step]]\npower = \"6W\"\nduration = \"1s\"\n"})",
         "done",
         [](const Json &run) {
             EXPECT_EQ(run["parameters"]["name"], "two pulses");
             EXPECT_NE(run["parameters"]["profile"].get<std::string>().find("power = \"6W\""),
                       std::string::npos);
             // Two passes of the two inner steps and then the 6 W step: 2 * 2 + 1 = 5. Repeated
             // steps are listed once for each pass.
             EXPECT_EQ(run["result"]["steps_run"], 5);
             const Json &steps = run["result"]["steps"];
             ASSERT_EQ(steps.size(), 5u);
             EXPECT_EQ(steps[0]["line"], 5);
             // Entries 1 and 3 are the same rest step, in the first and in the second pass.
             EXPECT_EQ(steps[1]["iteration"], 1);
             EXPECT_EQ(steps[3]["iteration"], 2);
             EXPECT_EQ(steps[4]["line"], 11);
             for (const Json &step : steps) EXPECT_EQ(step["end"], "duration");
             // Samples and the table count steps alike, from 1.
             std::set<int> table_steps;
             for (const Json &step : steps) table_steps.insert(step["step"].get<int>());
             // Without samples the loop below would check nothing and pass.
             ASSERT_FALSE(run["samples"].empty());
             for (const Json &sample : run["samples"])
                 EXPECT_EQ(table_steps.count(sample["step"].get<int>()), 1u) << sample.dump();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator is shared by the cases. Cleared here, the log cannot let the safe ending
        // of one case stand in for the next.
        left().clear_received();
        const Json run = run_to_end(c.body);
        ASSERT_TRUE(run.is_object());
        EXPECT_EQ(run["status"], "done");
        EXPECT_EQ(run["result"]["end_reason"], c.end_reason);
        EXPECT_EQ(run["result"]["load_safe"], true);
        EXPECT_GT(run["samples"].size(), 2u);
        c.check(run);
        EXPECT_TRUE(left_safe_last(left().received()));
        EXPECT_FALSE(left().state().remote);
    }
    // One server ran all the cases, so the history must hold one run for each.
    EXPECT_EQ(get_json("/api/runs")["runs"].size(), std::size(cases));
}

}  // namespace
}  // namespace jb::test
