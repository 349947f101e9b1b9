// Procedures through the server's HTTP API, against simulated batteries that
// run faster than real time: a discharge to its cut-off recorded with its
// samples and CSV, its progress as events, a cancel that leaves the load
// safe, refused descriptions that send nothing, and a server killed during a
// run whose next start keeps the samples up to its last second.
#include <sqlite3.h>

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
    // The size check has to come first: size() is unsigned, so with fewer than two commands size()
    // - 2 would wrap round to a huge index. Order counts as well as presence; a remote off
    // followed by a load off is not accepted.
    const std::vector<Bytes> commands = load_commands(wire);
    return commands.size() >= 2 && commands[commands.size() - 2] == Bytes{0xC0, 0x00, 0x00} &&
           commands.back() == Bytes{0xBD, 0x00};
}

// Replaces the simulators that the base fixture made with fast-draining batteries on the same
// paths. Each test calls start() itself, so the server opens its ports only after the swap.
class Procedures : public ServerTest {
protected:
    Procedures() {
        // By reference, because the slot itself is emptied and refilled; a test reaches the new
        // simulator through the same accessors as before.
        for (auto &sim : sims_) {
            const std::string path = sim->path();
            sim.reset();  // its link goes before the next takes the path
            sim::Options options;
            options.link_path = path;
            // At 1 A, 500 mAh last 1800 s, which the time scale shortens to 3 s for the whole fall
            // from 12 V to 9 V. Each volt therefore takes about 1 s, and the waits and thresholds
            // in the tests below rest on that.
            options.source.battery_capacity_mah = 500;
            options.source.time_scale = kTimeScale;
            sim = std::make_unique<sim::Simulator>(options);
        }
    }

    // The request carries the same time scale as the simulators; with a different one the charge
    // the server works out would not match what the battery gave. The cut-off is pasted in
    // unescaped, so it must hold no quote or backslash. std::to_string writes 600.000000, which is
    // a valid JSON number.
    static std::string discharge(const std::string &cutoff) {
        return R"({"procedure":"discharge","current":"1A","cutoff":")" + cutoff +
               R"(","time_scale":)" + std::to_string(kTimeScale) + "}";
    }

    // Starts one and returns its run id; 0 (with a failure) when refused.
    int64_t start_discharge(const std::string &cutoff) {
        // EXPECT with a plain return, since gtest's ASSERT macros work only in functions that
        // return void. Callers turn the 0 into a fatal failure with ASSERT_GT.
        const httplib::Result r = post("/api/loads/left/procedures", discharge(cutoff));
        EXPECT_TRUE(r);
        if (!r) return 0;
        EXPECT_EQ(r->status, 202) << r->body;
        // Parsing without exceptions gives a discarded value for a bad body; contains() is false
        // on it, so that case also ends as 0.
        const Json reply = Json::parse(r->body, nullptr, false);
        return reply.contains("run") ? reply["run"].get<int64_t>() : 0;
    }

    // The same address answers during a run and after its end, when the result is filled in.
    Json progress() const { return get_json("/api/loads/left/procedures/current"); }

    // Polls until the run is over, for at most 20 s. The is_object() test comes first so that a
    // reply of another shape counts as not ended yet instead of throwing on the lookup.
    bool ended() const {
        return wait_until([&] {
            const Json p = progress();
            return p.is_object() && !p["running"].get<bool>();
        }, 20s);
    }
};

TEST_F(Procedures, DischargeRunsToItsCutoffAndIsRecordedWithSamplesAndCsv) {
    start();
    // The stream is opened ahead of the run so that the early progress events have somewhere to
    // arrive.
    EventReader reader(*this, client(), "/api/loads/left/events");
    const int64_t id = start_discharge("10.5V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(ended()) << server_->err();
    const Json p = progress();
    EXPECT_EQ(p["run"], id);
    EXPECT_EQ(p["result"]["end_reason"], "cutoff");
    EXPECT_EQ(p["result"]["load_safe"], true);
    // From 12 V to 10.5 V is half the span, so about 250 mAh is expected and 100 is a loose floor.
    // It still proves the time scale is applied: 1 A for 1.5 s of real time would be only about
    // 0.4 mAh.
    EXPECT_GT(p["result"]["charge_mah"].get<double>(), 100.0);
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_EQ(left().state().target, 0u);

    // Its progress came as events, the last with the result.
    ASSERT_TRUE(wait_until([&] {
        // The result stays null while the run goes on, so a last event with one marks the end of
        // the stream's story. It is waited for because the reader's thread may receive it later
        // than the progress request shows the end.
        const std::vector<Json> events = reader.events("procedure");
        return !events.empty() && !events.back()["result"].is_null();
    })) << reader.text();
    const std::vector<Json> events = reader.events("procedure");
    EXPECT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["name"], "left");
    EXPECT_EQ(events.back()["result"]["end_reason"], "cutoff");

    // From here on the stored run is checked, not the live progress: first its line in the list,
    // then the full record.
    const Json runs = get_json("/api/runs");
    ASSERT_EQ(runs["runs"].size(), 1u);
    EXPECT_EQ(runs["runs"][0]["id"], id);
    EXPECT_EQ(runs["runs"][0]["load"], "left");
    EXPECT_EQ(runs["runs"][0]["status"], "done");
    const Json run = get_json("/api/runs/" + std::to_string(id));
    // The texts "10.5V" and "1A" are stored as plain numbers in volts and amperes.
    EXPECT_EQ(run["parameters"]["cutoff_v"], 10.5);
    EXPECT_EQ(run["parameters"]["value"], 1.0);
    EXPECT_EQ(run["device"]["info_line_1"], "JB-150 electronic load");
    EXPECT_EQ(run["result"]["end_reason"], "cutoff");
    const Json &samples = run["samples"];
    ASSERT_GE(samples.size(), 10u);
    // Nothing is lost on the way to the history: it holds as many samples as the procedure
    // counted.
    EXPECT_EQ(samples.size(), p["samples"].get<std::size_t>());
    EXPECT_EQ(samples.back()["current_a"], 1.0);
    // The reading that met the cut-off is itself recorded, so the last sample lies at or below
    // 10.5 V. The first must lie above 11.5 V, which means it was taken within about the first 0.5
    // s.
    EXPECT_LE(samples.back()["voltage_v"].get<double>(), 10.5);
    EXPECT_GT(samples.front()["voltage_v"].get<double>(), 11.5);

    const httplib::Result csv = client()->Get("/api/runs/" + std::to_string(id) + ".csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    // One header line and one line per sample, each with its newline: 10 samples make 11.
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv->body.begin(), csv->body.end(), '\n')),
              samples.size() + 1);
}

TEST_F(Procedures, CancelLeavesTheLoadSafeAndOtherCommandsWaitTheirTurn) {
    start();
    // At 1 A, 9.1 V is reached after about 2.9 s, so everything up to the cancel has to fit in
    // that time.
    const int64_t id = start_discharge("9.1V");  // far off: runs until cancelled
    ASSERT_GT(id, 0);
    // Three samples show that the discharge is really under way before the competing requests are
    // sent.
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 3; }));
    // One procedure per load, and no other command but safe while it runs.
    const httplib::Result second = post("/api/loads/left/procedures", discharge("9.5V"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409) << second->body;
    // A second procedure is a conflict (409), while an ordinary command gets 422 with the error
    // kind "busy".
    const httplib::Result command =
        post("/api/loads/left/commands", R"({"kind":"load_on","mode":"current","value":"2A"})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 422);
    EXPECT_EQ(Json::parse(command->body)["error_kind"], "busy");
    // Still the discharge's own 1 A, in mA; the refused 2 A never reached the load.
    EXPECT_EQ(left().state().target, 1000u);

    const httplib::Result cancel = post("/api/loads/left/procedures/current/cancel", "");
    ASSERT_TRUE(cancel);
    // 202 says only that the cancel was accepted. The run ends afterwards, so ended() must be
    // awaited before the result or the wire is looked at.
    EXPECT_EQ(cancel->status, 202);
    ASSERT_TRUE(ended());
    EXPECT_EQ(progress()["result"]["end_reason"], "cancelled");
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_FALSE(left().state().remote);
    EXPECT_EQ(get_json("/api/runs/" + std::to_string(id))["status"], "cancelled");
    // The finished run can still be read at this address, but there is nothing left to cancel,
    // hence 409 and not 404.
    const httplib::Result again = post("/api/loads/left/procedures/current/cancel", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    // The load takes commands again.
    EXPECT_EQ(post("/api/loads/left/commands?wait=5", R"({"kind":"load_on","mode":"current","value":"2A"})")
                  ->status,
              200);
}

TEST_F(Procedures, RefusedDescriptionsSayWhyAndSendNothing) {
    start();
    // Before the first procedure there is no current one to report.
    EXPECT_EQ(client()->Get("/api/loads/left/procedures/current")->status, 404);
    struct Case {
        const char *name;
        httplib::Headers headers;
        bool with_token;
        std::string body;
        int status;
        // Searched for in the raw response body, where quotes inside the message are still
        // escaped; that is why the expected texts spell out a backslash before each quote.
        const char *says;
    };
    // 400 is for a description that is wrong in itself, 422 for one that reads well but does not
    // suit this load: 11 A is over its limit, and a cut-off of 12.5 V is above the 12 V of the
    // full battery.
    const Case cases[] = {
        {"Malformed", {}, true, "{", 400, "malformed JSON"},
        {"UnknownProcedure", {}, true, R"({"procedure":"charge"})", 400, "unknown procedure"},
        {"UnknownField", {}, true, R"({"procedure":"discharge","current":"1A","cutof":"9V"})", 400,
         "unknown field \\\"cutof\\\""},
        {"NoCutoff", {}, true, R"({"procedure":"discharge","current":"1A"})", 400, "missing field \\\"cutoff\\\""},
        {"VoltageMode", {}, true, R"({"procedure":"discharge","mode":"voltage","value":"5V","cutoff":"9V"})",
         400, "current, power or resistance"},
        {"WrongUnit", {}, true, R"({"procedure":"discharge","current":"1V","cutoff":"9V"})", 400, "current"},
        {"OverTheLimit", {}, true, R"({"procedure":"discharge","current":"11A","cutoff":"9V"})", 422,
         "exceeds device limit"},
        {"CutoffAboveTheVoltage", {}, true, discharge("12.5V"), 422, "already at or below the cut-off"},
        {"NoToken", {}, false, discharge("9V"), 401, "access token is required"},
        {"ForeignOrigin", {{"Origin", "http://evil.example"}}, true, discharge("9V"), 403, "another site"},
    };
    // Forgets what was sent at start-up, so the check at the end sees only the traffic of these
    // cases.
    left().clear_received();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto http = client(c.with_token);
        const httplib::Result r = http->Post("/api/loads/left/procedures", c.headers, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
        // With no run started, a cancel must not be accepted either, whichever headers or token it
        // comes with.
        const httplib::Result cancel =
            http->Post("/api/loads/left/procedures/current/cancel", c.headers, "", "application/json");
        ASSERT_TRUE(cancel);
        EXPECT_NE(cancel->status, 202);
    }
    EXPECT_EQ(client()->Post("/api/loads/middle/procedures", discharge("9V"), "application/json")->status, 404);
    // The controller goes on polling meanwhile, so queries are allowed on the wire but nothing
    // that changes the load.
    EXPECT_TRUE(only_queries(left().received()));
    EXPECT_EQ(get_json("/api/runs")["runs"].size(), 0u);
}

TEST_F(Procedures, StopSignalDuringARunEndsItSafeAndRecorded) {
    start();
    const int64_t id = start_discharge("9.1V");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return progress()["samples"].get<int>() >= 3; }));
    server_->signal(SIGTERM);
    // The wire is read only after the process has exited, when no further command can follow. The
    // run would take about 2.9 s by itself, so the signal has to arrive before that.
    const ProcessResult result = server_->wait(20s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(left_safe_last(left().received()));
    EXPECT_EQ(left().state().target, 0u);
    EXPECT_FALSE(left().state().remote);
    // A second server reads the run back, which proves that its end was written to disk before the
    // first one exited.
    start();
    const Json run = get_json("/api/runs/" + std::to_string(id));
    EXPECT_EQ(run["status"], "cancelled");
    EXPECT_EQ(run["result"]["load_safe"], true);
    EXPECT_GE(run["samples"].size(), 3u);
}

// Counts over a connection of its own while the server may still be writing, so it sees committed
// rows only. If the query can't be prepared, for example because the table does not exist yet, the
// statement stays null, the step fails and the count is -1, which keeps a waiting caller waiting.
// Finalizing a null statement does nothing.
int64_t sample_count(const std::string &db, int64_t run) {
    sqlite3 *handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT count(*) FROM samples WHERE run_id = ?1", -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, run);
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
    // The run goes on while this waits, so the count on disk may pass the number noted above;
    // hence at least, not equal.
    ASSERT_TRUE(wait_until([&] { return sample_count(dir_.file("history.db"), id) >= recorded; }, 3s));
    server_->signal(SIGKILL);
    // SIGKILL gives the server no chance to write anything more. Waiting for its exit makes the
    // count that follows final.
    server_->wait();
    const int64_t kept = sample_count(dir_.file("history.db"), id);
    EXPECT_GE(kept, recorded);

    start();
    // At its start the server reports how many runs it found unfinished.
    EXPECT_NE(server_->err().find("1 run(s)"), std::string::npos) << server_->err();
    const Json run = get_json("/api/runs/" + std::to_string(id));
    EXPECT_EQ(run["status"], "interrupted");
    EXPECT_EQ(run["result"]["end_reason"], "interrupted");
    // Exactly the rows counted after the kill: the restart neither drops nor adds a sample.
    EXPECT_EQ(static_cast<int64_t>(run["samples"].size()), kept);
    EXPECT_EQ(get_json("/api/runs")["runs"][0]["status"], "interrupted");
}

}  // namespace
}  // namespace jb::test
