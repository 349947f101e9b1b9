// The HTTP API of `joulebrake serve` through a real HTTP client, against the
// server as a separate process on simulated loads: every endpoint, the bytes
// a command puts on the wire, every refusal (and that it sends nothing), the
// event stream, two loads at once, and the safe stop.
#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "event_reader.h"
#include "server_fixture.h"
#include "tcp_client.h"

namespace jb::test {
namespace {

const Bytes kCurrent1500 = {0xC0, 0x05, 0xDC};  // current target 1500 mA
const Bytes kRemoteOn = {0xBD, 0x01};

class HttpApi : public ServerTest {};

TEST_F(HttpApi, ListsEveryLoadAndGivesEachSnapshot) {
    start();
    const Json list = get_json("/api/loads");
    ASSERT_EQ(list["loads"].size(), 2u);
    EXPECT_EQ(list["loads"][0]["name"], "left");
    EXPECT_EQ(list["loads"][0]["port"], left().path());
    EXPECT_EQ(list["loads"][1]["name"], "right");
    EXPECT_EQ(list["loads"][1]["state"], "connected");
    EXPECT_EQ(list["loads"][1]["report"]["voltage_v"], 12.0);

    const Json s = get_json("/api/loads/right");
    EXPECT_EQ(s["name"], "right");
    EXPECT_EQ(s["state"], "connected");
    EXPECT_EQ(s["capabilities"]["current_limit_2_a"], 10.0);
    EXPECT_EQ(s["capabilities"]["info_line_1"], "JB-150 electronic load");
    EXPECT_EQ(s["report"]["current_a"], 0.0);
    EXPECT_EQ(s["report"]["status"], "READY");
    EXPECT_EQ(s["load_on"], false);
    EXPECT_GE(s["counters"]["polls_ok"].get<int>(), 1);
    EXPECT_EQ(s["last_error"], "");

    for (const char *path :
         {"/api/loads/middle", "/api/loads/middle/events", "/api/nothing", "/api/loads/left/x"}) {
        const httplib::Result r = client()->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_TRUE(Json::parse(r->body).contains("error")) << path;
    }
}

TEST_F(HttpApi, CommandReachesTheWireAndWaitGivesItsOwnOutcome) {
    start();
    left().clear_received();
    const httplib::Result r =
        post("/api/loads/left/commands?wait=5", R"({"kind":"load_on","mode":"current","value":"1.5A"})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json outcome = Json::parse(r->body);
    EXPECT_EQ(outcome["name"], "left");
    EXPECT_EQ(outcome["kind"], "load_on");
    EXPECT_EQ(outcome["status"], "done");
    EXPECT_EQ(outcome["ok"], true);
    EXPECT_EQ(outcome["report"]["current_a"], 1.5);
    EXPECT_EQ(outcome["report"]["voltage_v"], 11.85);
    EXPECT_TRUE(contains(left().received(), kCurrent1500));
    EXPECT_EQ(left().state().target, 1500u);

    // Without wait: 202 and the id, then it runs.
    const httplib::Result queued =
        post("/api/loads/left/commands", R"({"kind":"load_on","mode":"current","value":2000})");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, 202);
    const uint64_t id = Json::parse(queued->body)["id"].get<uint64_t>();
    EXPECT_GT(id, outcome["id"].get<uint64_t>());
    ASSERT_TRUE(completed("left", id));
    EXPECT_EQ(left().state().target, 2000u);
    const Json s = get_json("/api/loads/left");
    EXPECT_EQ(s["mode"], "current");
    EXPECT_EQ(s["target"], 2.0);
    EXPECT_EQ(s["load_on"], true);
}

TEST_F(HttpApi, TwoLoadsAtOnceEachGetOnlyTheirOwnCommands) {
    start();
    left().clear_received();
    right().clear_received();
    std::thread other([&] {
        const httplib::Result r =
            post("/api/loads/right/commands?wait=5", R"({"kind":"set_remote","remote":true})");
        EXPECT_TRUE(r && r->status == 200);
    });
    const httplib::Result r =
        post("/api/loads/left/commands?wait=5", R"({"kind":"load_on","mode":"current","value":1500})");
    other.join();
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_TRUE(contains(left().received(), kCurrent1500));
    EXPECT_FALSE(contains(left().received(), kRemoteOn));
    EXPECT_TRUE(contains(right().received(), kRemoteOn));
    EXPECT_FALSE(contains(right().received(), kCurrent1500));
    EXPECT_TRUE(right().state().remote);
    EXPECT_FALSE(left().state().remote);
}

struct Refusal {
    const char *name;
    const char *method;
    std::string path;
    httplib::Headers headers;  // besides the token, unless token is false
    bool token;
    std::string body;
    int status;
    const char *message_part;
};

TEST_F(HttpApi, EveryRefusalSaysWhyAndSendsNothingToTheLoad) {
    start();
    const std::string load_on = R"({"kind":"load_on","mode":"current","value":1500})";
    const std::string path = "/api/loads/left/commands?wait=2";
    const Refusal refusals[] = {
        {"NoToken", "POST", path, {}, false, load_on, 401, "access token is required"},
        {"WrongToken",
         "POST",
         path,
         {{"Authorization", "Bearer 00000000000000000000000000000000"}},
         false,
         load_on,
         401,
         "wrong access token"},
        {"WrongTokenLowerCaseScheme",
         "GET",
         "/api/loads",
         {{"Authorization", "bearer 00000000000000000000000000000000"}},
         false,
         "",
         401,
         "wrong access token"},
        {"TokenOnGetToo", "GET", "/api/loads", {}, false, "", 401, "access token is required"},
        {"ForeignHost",
         "POST",
         path,
         {{"Host", "rebound.example:8080"}},
         true,
         load_on,
         403,
         "host 'rebound.example' is not served here"},
        {"ForeignHostOnGet",
         "GET",
         "/api/loads",
         {{"Host", "rebound.example"}},
         true,
         "",
         403,
         "not served here"},
        {"ForeignOrigin",
         "POST",
         path,
         {{"Origin", "http://evil.example"}},
         true,
         load_on,
         403,
         "requests from another site"},
        {"MalformedJson", "POST", path, {}, true, R"({"kind": "load_on", )", 400, "malformed JSON"},
        {"NumberBeyondADouble",
         "POST",
         path,
         {},
         true,
         R"({"kind":"load_on","mode":"current","value":1e400})",
         400,
         "unreadable JSON: number overflow parsing '1e400'"},
        {"KindTwice",
         "POST",
         path,
         {},
         true,
         R"({"kind":"get_report","kind":"load_on","mode":"current","value":1500})",
         400,
         "duplicate key \"kind\""},
        {"MissingField",
         "POST",
         path,
         {},
         true,
         R"({"kind":"load_on","mode":"current"})",
         400,
         "missing field \"value\""},
        {"BadWait", "POST", "/api/loads/left/commands?wait=soon", {}, true, load_on, 400, "wait:"},
        {"UnknownLoad",
         "POST",
         "/api/loads/middle/commands",
         {},
         true,
         load_on,
         404,
         "no load called 'middle'"},
        {"BodyOver64KiB", "POST", path, {}, true, std::string(64 * 1024 + 1, ' ') + load_on, 413, "64 KiB"},
        {"BeyondTheLimit",
         "POST",
         path,
         {},
         true,
         R"({"kind":"load_on","mode":"current","value":"10.5A"})",
         422,
         "current target 10.500 exceeds device limit 10.000"},
    };
    left().clear_received();
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.name);
        auto http = client(c.token);
        const httplib::Result r = std::string(c.method) == "GET"
                                      ? http->Get(c.path, c.headers)
                                      : http->Post(c.path, c.headers, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        const Json body = Json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r->body;
        EXPECT_NE(body.value("error", "").find(c.message_part), std::string::npos) << r->body;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        if (c.status == 422) {
            EXPECT_EQ(body["error_kind"], "limit");
        }
    }
    // Everything the refusals could have sent would have been queued before
    // this command, which is waited for.
    ASSERT_EQ(post("/api/loads/left/commands?wait=5", R"({"kind":"set_remote","remote":true})")->status, 200);
    Bytes wire = left().received();
    const auto marker = std::search(wire.begin(), wire.end(), kRemoteOn.begin(), kRemoteOn.end());
    ASSERT_NE(marker, wire.end());
    EXPECT_TRUE(only_queries(Bytes(wire.begin(), marker)));
    EXPECT_EQ(left().state().target, 0u);
}

// A POST without Content-Length or Transfer-Encoding (what `curl -X POST`
// sends) has no body: every endpoint answers it at once, as it answers an
// empty body, instead of waiting for a body that never comes.
// A kept-alive client that delays its ACKs, as Linux does by default once a
// connection is past its first segments: a reply held back by Nagle's
// algorithm until the client ACKs its first part waits some 40 ms each time.
TEST_F(HttpApi, AKeptAliveConnectionStaysOpenAndItsRepliesAreNotHeldForTheClientsAck) {
    start();
    // A client opens a new connection when the server closes one; this one need not.
    const auto open = [this] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    int fd = open();
    const std::string request =
        "GET /api/loads/left HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
    std::vector<double> ms;
    std::string in;
    int reopened = 0;
    for (int i = 0; i < 40; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // One whole reply: its head, then Content-Length bytes of body.
        std::size_t end = std::string::npos, length = 0;
        for (;;) {
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                const std::size_t at = in.find("Content-Length: ");
                ASSERT_LT(at, end) << in;
                length = std::stoul(in.substr(at + 16));
                end += 4;
            }
            if (end != std::string::npos && in.size() >= end + length) break;
            char buffer[8192];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "reply " << i << " incomplete: " << in;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
        const bool closing = in.substr(0, end).find("Connection: close") != std::string::npos;
        in.erase(0, end + length);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        if (closing) {
            ++reopened;
            ::close(fd);
            fd = open();
        }
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 20.0)
        << "median of " << ms.size() << " round trips, slowest " << ms.back() << " ms";
    EXPECT_EQ(reopened, 0) << "the server closed a kept-alive connection after a few requests";
}

TEST_F(HttpApi, PostWithoutContentLengthHasNoBody) {
    start();
    const httplib::Result sweep =
        post("/api/loads/left/procedures", R"({"procedure":"sweep","currents":["1A"],"dwell":"30s"})");
    ASSERT_TRUE(sweep);
    ASSERT_EQ(sweep->status, 202) << sweep->body;
    ASSERT_TRUE(wait_until([&] { return left().state().target == 1000u; }));
    struct Case {
        const char *name;
        const char *path;
        int status;
        const char *body_part;
    };
    const Case cases[] = {
        {"CancelsTheRun", "/api/loads/left/procedures/current/cancel", 202, R"("cancelled":true)"},
        {"CancelWithNoRun", "/api/loads/right/procedures/current/cancel", 409, "no procedure runs on right"},
        {"CommandNeedsABody", "/api/loads/right/commands", 400, "malformed JSON"},
        {"ProcedureNeedsABody", "/api/loads/right/procedures", 400, "malformed JSON"},
        {"UnknownLoad", "/api/loads/middle/commands", 404, "no load called 'middle'"},
        {"UnknownResource", "/api/nothing", 404, "no such resource: POST /api/nothing"},
        {"OutsideTheApi", "/nothing", 404, "no such resource: POST /nothing"},
    };
    right().clear_received();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient http(static_cast<uint16_t>(port_));
        ASSERT_TRUE(http.send(std::string("POST ") + c.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                              "\r\nConnection: close\r\n\r\n"));
        // Longer than a request's deadline (5 s): a server waiting for a body answers within it.
        const std::optional<std::string> reply = http.read_until_closed(20s);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << *reply;
        EXPECT_NE(reply->find(c.body_part), std::string::npos) << *reply;
    }
    ASSERT_TRUE(wait_until([&] {
        const Json p = get_json("/api/loads/left/procedures/current");
        return p.is_object() && !p["running"].get<bool>();
    }));
    EXPECT_EQ(get_json("/api/loads/left/procedures/current")["result"]["end_reason"], "cancelled");
    EXPECT_EQ(left().state().target, 0u);
    EXPECT_TRUE(only_queries(right().received()));
}

TEST_F(HttpApi, SameOriginAndLoopbackNamesAreAccepted) {
    start();
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    for (const httplib::Headers &headers :
         {httplib::Headers{{"Origin", "http://" + host}}, httplib::Headers{{"Host", "localhost"}}}) {
        const httplib::Result r =
            client()->Post("/api/loads/left/commands?wait=5", headers,
                           R"({"kind":"set_remote","remote":false})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
}

TEST_F(HttpApi, BearerSchemeIsTakenInAnyCase) {
    start();
    for (const char *scheme : {"bearer", "BEARER", "bEaReR"}) {
        SCOPED_TRACE(scheme);
        const httplib::Result r = client(false)->Post(
            "/api/loads/left/commands?wait=5", {{"Authorization", scheme + (" " + token_)}},
            R"({"kind":"set_remote","remote":true})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_TRUE(left().state().remote);
}

TEST_F(HttpApi, LocalSocketNeedsNoTokenAndIsForThisUserOnly) {
    start();
    struct stat info {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
    httplib::Client local(socket_path());
    local.set_address_family(AF_UNIX);
    const httplib::Result r = local.Post("/api/loads/left/commands?wait=5",
                                         R"({"kind":"set_remote","remote":true})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(left().state().remote);
    // A second server on the same socket is refused while the first runs.
    const ProcessResult second = run_process(arguments());
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another joulebrake serve runs on this host"), std::string::npos) << second.err;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait().status, 0);
    EXPECT_NE(::lstat(socket_path().c_str(), &info), 0);  // removed at stop
}

TEST_F(HttpApi, RunHistoryEndpointsAnswerFromTheDatabase) {
    start();
    EXPECT_EQ(get_json("/api/runs"), Json::parse(R"({"runs": []})"));
    for (const char *path : {"/api/runs/7", "/api/runs/7.csv", "/api/runs/x"}) {
        const httplib::Result r = client()->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
    }
}

// A history read that waits for its disk (here: another process holds the
// database's write lock, so the history's writer waits with the connection
// taken) holds up no one else: the loads' snapshots keep coming at once.
TEST_F(HttpApi, AHistoryReadWaitingForItsDiskHoldsUpNobody) {
    start();
    const httplib::Result sweep =
        post("/api/loads/left/procedures", R"({"procedure":"sweep","currents":["1A"],"dwell":"30s"})");
    ASSERT_TRUE(sweep && sweep->status == 202) << (sweep ? sweep->body : "no answer");
    ASSERT_TRUE(wait_until([&] { return left().state().target == 1000u; }));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto locked = std::chrono::steady_clock::now();
    // Past the writer's next flush (once a second), which now waits for the lock.
    std::this_thread::sleep_for(1500ms);
    std::thread reader([&] { client()->Get("/api/runs/1.csv"); });
    int64_t slowest_ms = 0;
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() - locked < 4s; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(client()->Get("/api/loads/left"));
        slowest_ms = std::max<int64_t>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    reader.join();
    EXPECT_LT(slowest_ms, 2000);
}

TEST_F(HttpApi, AllowedHostIsAccepted) {
    start({"--allow-host", "bench.lab"});
    const httplib::Result r = client()->Get("/api/loads", {{"Host", "bench.lab:8080"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(HttpApi, EventStreamCarriesCoalescedSnapshotsAndEveryOutcome) {
    start();
    EventReader reader(client(), "/api/loads/left/events");
    ASSERT_TRUE(wait_until([&] { return reader.count("snapshot") >= 1; }));
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t before = reader.count("snapshot");
    std::vector<uint64_t> ids;
    for (const char *value : {"1A", "2A"}) {
        const httplib::Result r =
            post("/api/loads/left/commands",
                 std::string(R"({"kind":"load_on","mode":"current","value":")") + value + "\"}");
        ASSERT_TRUE(r && r->status == 202);
        ids.push_back(Json::parse(r->body)["id"].get<uint64_t>());
    }
    ASSERT_TRUE(wait_until([&] { return reader.count("outcome") >= 2; })) << reader.text();
    const std::vector<Json> outcomes = reader.events("outcome");
    EXPECT_EQ(outcomes[0]["name"], "left");
    EXPECT_EQ(outcomes[0]["kind"], "load_on");
    EXPECT_EQ(outcomes[0]["ok"], true);
    EXPECT_EQ(outcomes.back()["id"], ids.back());
    EXPECT_EQ(outcomes.back()["report"]["current_a"], 2.0);
    // The snapshots follow: the latest shows the last command's target.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Json> snapshots = reader.events("snapshot");
        return !snapshots.empty() && snapshots.back()["target"] == 2.0;
    }));
    // The loads publish 50 times a second; a stream carries at most 20 of them.
    std::this_thread::sleep_until(begin + 2s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double rate = static_cast<double>(reader.count("snapshot") - before) / seconds;
    EXPECT_LE(rate, 21.0);
    EXPECT_GE(rate, 5.0);
}

// A stream whose client has gone (here: shut its sending side, as a closing
// client does) is let go at its next event, its thread and its place among
// the streams freed; a client that sends bytes while it reads keeps its stream.
TEST_F(HttpApi, AnEventStreamEndsWhenItsClientHasGoneAndOnlyThen) {
    start();
    const std::regex gauge(R"(joulebrake_http_event_streams(\{[^}]*\})? (\d+))");
    const auto streams_open = [&]() -> long {
        const httplib::Result r = client()->Get("/metrics");
        std::smatch match;
        if (!r || r->status != 200 || !std::regex_search(r->body, match, gauge)) return -1;
        return std::stol(match[2].str());
    };
    struct Case {
        const char *name;
        bool gone;
    };
    for (const Case c : {Case{"shut down", true}, Case{"sends bytes and reads on", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_until([&] { return streams_open() == 0; }));
        TcpClient stream(static_cast<uint16_t>(port_));
        ASSERT_TRUE(
            stream.send("GET /api/loads/left/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        token_ + "\r\n\r\n"));
        const auto next_snapshot = [&] {
            for (int lines = 0; lines < 100; ++lines) {
                const std::optional<std::string> line = stream.read_line();
                if (!line) return false;
                if (*line == "event: snapshot") return true;
            }
            return false;
        };
        ASSERT_TRUE(next_snapshot());
        EXPECT_EQ(streams_open(), 1);
        if (c.gone) {
            ASSERT_EQ(::shutdown(stream.fd(), SHUT_WR), 0);
            EXPECT_TRUE(stream.closed_by_server());
            EXPECT_TRUE(wait_until([&] { return streams_open() == 0; }));
        } else {
            ASSERT_TRUE(stream.send("GET /api/loads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(next_snapshot()) << i;
            EXPECT_EQ(streams_open(), 1);
        }
    }
}

TEST_F(HttpApi, StalledEventClientsDelayNeitherOtherClientsNorCommands) {
    start();
    // Clients that open a stream and never read a byte of it.
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const std::string request =
            "GET /api/loads/left/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
            "\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        stalled.push_back(fd);
    }
    EventReader live(client(), "/api/loads/left/events");
    ASSERT_TRUE(wait_until([&] { return live.count("snapshot") >= 1; }));
    for (int i = 0; i < 20; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const httplib::Result r =
            post("/api/loads/left/commands?wait=5", R"({"kind":"set_remote","remote":true})");
        ASSERT_TRUE(r && r->status == 200);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
        ASSERT_TRUE(wait_until([&] { return live.count("outcome") >= static_cast<std::size_t>(i + 1); }, 5s));
    }
    for (const int fd : stalled) ::close(fd);
}

TEST_F(HttpApi, StopSignalsLeaveEveryLoadSafe) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        start();
        ASSERT_EQ(
            post("/api/loads/left/commands?wait=5", R"({"kind":"load_on","mode":"current","value":1500})")
                ->status,
            200);
        ASSERT_EQ(post("/api/loads/right/commands?wait=5", R"({"kind":"set_remote","remote":true})")->status,
                  200);
        EventReader reader(client(),
                           "/api/loads/right/events");  // an open stream must not hold up the stop
        ASSERT_TRUE(wait_until([&] { return reader.count("snapshot") >= 1; }));
        server_->signal(signal_number);
        const ProcessResult result = server_->wait(20s);
        server_.reset();
        EXPECT_EQ(result.status, 0) << result.err;
        for (sim::Simulator *sim : {&left(), &right()}) {
            EXPECT_TRUE(ends_with(sim->received(), kSafeSequence));
            EXPECT_EQ(sim->state().target, 0u);
            EXPECT_FALSE(sim->state().remote);
        }
    }
}

// A command whose client waits for its outcome when the server stops (here
// safe, queued for a load that never connects) is answered 202 with its id
// at once: the wait holds up neither the client nor the stop.
TEST_F(HttpApi, AWaitInFlightAtTheStopIsAnsweredWithItsId) {
    loads_.insert(loads_.end(), {"--load", "ghost=" + dir_.file("no-such-port")});
    start({}, false);
    std::optional<httplib::Result> waiting;
    std::thread client_thread([&] { waiting = post("/api/loads/ghost/commands?wait=60", R"({"kind":"safe"})"); });
    ASSERT_TRUE(wait_until([&] {
        const Json s = get_json("/api/loads/ghost");
        return s.is_object() && s["counters"]["pending_commands"].get<uint64_t>() >= 1;
    }));
    const auto stopped = std::chrono::steady_clock::now();
    server_->signal(SIGTERM);
    client_thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->status, 202) << (*waiting)->body;
    EXPECT_EQ(Json::parse((*waiting)->body)["id"], 1);
    EXPECT_EQ(server_->wait(30s).status, 0);
}

// A command and a procedure for a load whose link is down get one refusal,
// and the procedure leaves no run behind.
TEST_F(HttpApi, ALoadThatIsNotConnectedRefusesCommandsAndProceduresAlike) {
    loads_.insert(loads_.end(), {"--load", "ghost=" + dir_.file("no-such-port")});
    start({}, false);
    const std::pair<std::string, std::string> requests[] = {
        {"/api/loads/ghost/commands", R"({"kind":"load_on","mode":"current","value":"1A"})"},
        {"/api/loads/ghost/procedures", R"({"procedure":"discharge","current":"1A","cutoff":"9V"})"},
    };
    for (const auto &[path, body] : requests) {
        SCOPED_TRACE(path);
        const httplib::Result r = post(path, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << r->body;
        const Json reply = Json::parse(r->body);
        EXPECT_EQ(reply["error_kind"], "not_connected");
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("load ghost is not connected: ")) << r->body;
    }
    EXPECT_TRUE(get_json("/api/runs")["runs"].empty());
}

TEST_F(HttpApi, TokenFileGivesTheTokenAndIsNeverPrinted) {
    const std::string path = dir_.file("token");
    std::ofstream(path) << "  s3cret-token-of-the-bench \n";
    ::chmod(path.c_str(), 0600);
    token_ = "s3cret-token-of-the-bench";
    start({"--token-file", path});
    EXPECT_EQ(server_->out().find("s3cret"), std::string::npos);
    EXPECT_EQ(server_->out().find("?token="), std::string::npos);
    EXPECT_EQ(get_json("/api/loads")["loads"].size(), 2u);
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait().status, 0);

    ::chmod(path.c_str(), 0644);
    const ProcessResult refused = run_process(arguments({"--token-file", path}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("readable by every user"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("s3cret"), std::string::npos);
}

TEST_F(HttpApi, TokenFileNeedsA128BitTokenThatOnlyItsOwnerCanRead) {
    const std::string path = dir_.file("token");
    const auto write_token = [&](const std::string &text, mode_t mode) {
        std::ofstream(path, std::ios::trunc) << text << "\n";
        ::chmod(path.c_str(), mode);
    };
    struct Refused {
        const char *name;
        std::string token;
        mode_t mode;
        const char *message_part;
    };
    const Refused refused[] = {
        {"OneCharacter", "x", 0600, "make one with: openssl rand -base64 32"},
        {"TwentyOneBase64", "AbCdEfGhIjKlMnOpQrStU", 0600, "at least 22 characters"},
        {"ThirtyOneHexDigits", "0123456789abcdef0123456789abcde", 0600, "or 32 hex digits"},
        {"TwentyTwoHexDigitsAreNotEnough", "0123456789abcdef012345", 0600, "128 bits"},
        {"PaddingDoesNotCount", "AbCdEfGhIjKlMnOpQrStU=", 0600, "128 bits"},
        {"OutsideTheAlphabet", "correct horse battery staple, and more", 0600, "128 bits"},
        {"GroupReadable", "AbCdEfGhIjKlMnOpQrStUvWx", 0640, "readable by its group; chmod g-r it first"},
        {"WorldReadable", "AbCdEfGhIjKlMnOpQrStUvWx", 0604, "readable by every user; chmod go-r it first"},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        write_token(c.token, c.mode);
        const ProcessResult result = run_process(arguments({"--token-file", path}));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("--token-file " + path + ": "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
        if (c.token.size() > 1) {  // "x" is in any text
            EXPECT_EQ((result.out + result.err).find(c.token), std::string::npos) << "never printed";
        }
    }
    EXPECT_TRUE(left().received().empty() && right().received().empty()) << "no load was touched";

    // Accepted: openssl's base64 with its padding, base64url, 32 hex digits,
    // and the token the server makes itself when it is given none.
    start();
    const std::string fresh = token_;
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait().status, 0);
    server_.reset();
    for (const std::string &token :
         {std::string("q0hPp+3sT7kR/JbWm2cZ1xYvN8eL5aUo9gDfH4iKr6E="), std::string("Zk3_pQ-7vT9wXb2mN4cR8y"),
          std::string("0123456789ABCDEF0123456789abcdef"), fresh}) {
        SCOPED_TRACE(token);
        write_token(token, 0400);
        token_ = token;
        start({"--token-file", path});
        EXPECT_EQ(get_json("/api/loads")["loads"].size(), 2u);
        EXPECT_EQ(server_->out().find(token), std::string::npos);
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait().status, 0);
        server_.reset();
    }
}

// The failure comes right after the listener's thread has been started: the
// server must still stop it and end, not wait for it for ever.
TEST_F(HttpApi, AUrlFileThatCannotBeWrittenEndsTheServerWithTheReason) {
    const std::string url_file = dir_.file("dashboard.url");
    ASSERT_EQ(::mkdir(url_file.c_str(), 0700), 0);  // a directory where the file belongs
    Process server(arguments());
    const ProcessResult result = server.wait(20s);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot write " + url_file + ": Is a directory"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("token="), std::string::npos) << result.out;
    for (sim::Simulator *sim : {&left(), &right()})
        EXPECT_TRUE(sim->received().empty() || ends_with(sim->received(), kSafeSequence));
}

TEST_F(HttpApi, UsageErrorsStopBeforeAnyLoadIsTouched) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message_part;
    };
    const Case cases[] = {
        {"BadListen",
         {kTool, "serve", "--load", "a=" + left().path(), "--listen", "nowhere"},
         "--listen 'nowhere'"},
        {"BadName", {kTool, "serve", "--load", "a/b=" + left().path()}, "only letters, digits"},
        {"SameName",
         {kTool, "serve", "--load", "a=" + left().path(), "--load", "a=" + right().path()},
         "two loads are called 'a'"},
        {"SamePort",
         {kTool, "serve", "--load", "a=" + left().path(), "--load", "b=" + left().path()},
         "share the port"},
        {"SamePortSpelledTwoWays",
         {kTool, "serve", "--load", "a=" + left().path(), "--load",
          "b=" + left().path().insert(left().path().rfind('/'), "/.")},
         "share the port"},
        {"NoLoad", {kTool, "serve"}, "no load"},
    };
    left().clear_received();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run_process(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    }
    EXPECT_TRUE(left().received().empty());
}

}  // namespace
}  // namespace jb::test
