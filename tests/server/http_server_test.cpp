// The HTTP server alone, on an event loop of the test's own and with small
// limits: at its connection limit a newcomer is let in by closing the
// connection whose request has been on its way longest, past the grace; when
// none has been that long, the newcomer is refused. A body that grows past
// the largest is refused as soon as it does.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "tcp_client.h"

namespace jb::serve::http {
namespace {

using namespace std::chrono_literals;
using test::TcpClient;

class HttpServerTest : public ::testing::Test {
protected:
    void start(const ServerLimits &limits) {
        Routes routes;
        routes.handle = [](const Request &, const std::shared_ptr<Exchange> &exchange) {
            exchange->reply(json_reply(200, R"({"ok":true})"));
        };
        const int fd = listen_tcp("127.0.0.1", 0, port_);
        server_.emplace(loop_, fd, limits, std::move(routes));
    }

    EventLoop loop_;
    std::optional<Server> server_;  // stops before the loop
    int port_ = 0;
};

TEST_F(HttpServerTest, AtTheLimitTheLongestWaitingRequestGivesWayToANewcomer) {
    struct Case {
        const char *name;
        std::chrono::milliseconds grace;
        const char *newcomer_reads;
        int slow_closed;
    };
    for (const Case &c : {Case{"PastTheGrace", 0ms, "HTTP/1.1 200", 1},
                          Case{"WithinTheGrace", 60000ms, "too many connections now", 0}}) {
        SCOPED_TRACE(c.name);
        start({.request_deadline = 60s, .per_peer = 0, .connections = 4, .grace = c.grace});
        // Four clients whose heads never end: the server's every connection.
        std::vector<std::unique_ptr<TcpClient>> slow;
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<TcpClient>(static_cast<uint16_t>(port_)));
            ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        }
        // Accepted after them (the listening socket's queue keeps their order).
        TcpClient newcomer(static_cast<uint16_t>(port_));
        ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const std::optional<std::string> reply = newcomer.read_until_closed(20s);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find(c.newcomer_reads), std::string::npos) << *reply;
        int closed = 0;
        for (const auto &client : slow) closed += client->closed_by_server(1s) ? 1 : 0;
        EXPECT_EQ(closed, c.slow_closed);
        server_.reset();
    }
}

// A chunked body says its size only as it comes: the 413 leaves once it is
// past the largest, not when the client ends it or its deadline comes.
TEST_F(HttpServerTest, AChunkedBodyPastTheLargestIsRefusedAtOnce) {
    start({.request_deadline = 60s, .largest_body = 1024});
    TcpClient client(static_cast<uint16_t>(port_));
    const std::string chunk(2000, 'x');
    ASSERT_TRUE(
        client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                    chunk + "\r\n"));  // and never the last chunk
    const std::optional<std::string> reply = client.read_until_closed(20s);
    ASSERT_TRUE(reply) << "the server waited for the rest of the body";
    EXPECT_NE(reply->find("HTTP/1.1 413"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace jb::serve::http
