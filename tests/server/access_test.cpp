// Who the HTTP front-end lets in: Host names, origins, tokens and listen
// addresses, case by case.
#include "http/access.h"

#include <gtest/gtest.h>

namespace jb::serve::http {
namespace {

TEST(ListenAddress, ParsesHostAndPort) {
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
    };
    // An IPv6 address needs its brackets, which are stripped from the host; without them "::1:80"
    // could be read two ways. Port 0 is accepted, 65535 is the last that fits and 65536 is
    // refused.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:80", true, "::1", 80},
        {"localhost:0", true, "localhost", 0},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1", false, "", 0},
        {"::1:80", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
    };
    for (const Case &c : cases) {
        const auto parsed = parse_listen(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        // A refused text has no value to look into, so the host and port are compared only for
        // accepted ones.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

TEST(LoopbackHost, KnowsTheNamesThatNeverLeaveTheHost) {
    for (const char *host : {"localhost", "LOCALHOST", "dash.localhost", "127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char *host : {"localhost.example.com", "128.0.0.1", "10.0.0.1", "::2", "example.com", ""})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

class Rules : public ::testing::Test {
protected:
    // The allowed name is in mixed case on purpose: the host test writes it in lower and upper
    // case, so both sides must be compared without regard to case.
    AccessRules rules_{"0123456789abcdef", ListenAddress{"127.0.0.1", 8080}, {"Bench.Lab"}};
};

// The checks return an empty string for yes and the reason for no. The port may be left out, as in
// "BENCH.LAB", but an allowed name must match as a whole and not just as a beginning.
TEST_F(Rules, HostMustBeLoopbackOrAllowed) {
    for (const char *host : {"127.0.0.1:8080", "localhost:8080", "[::1]:8080", "bench.lab:8080", "BENCH.LAB"})
        EXPECT_EQ(rules_.check_host(host), "") << host;
    for (const char *host : {"evil.example:8080", "attacker.com", "", "[::1", "bench.lab.evil.com"})
        EXPECT_NE(rules_.check_host(host), "") << host;
}

// The origin must agree with the request's own Host in scheme, name and port. Two loopback names
// do not stand in for each other: localhost is refused when the Host is 127.0.0.1.
TEST_F(Rules, ForeignOriginIsRefused) {
    EXPECT_EQ(rules_.check_origin("", "127.0.0.1:8080"), "");  // not from a page
    EXPECT_EQ(rules_.check_origin("http://127.0.0.1:8080", "127.0.0.1:8080"), "");
    EXPECT_EQ(rules_.check_origin("http://LOCALHOST:8080", "localhost:8080"), "");
    for (const char *origin : {"http://evil.example", "http://127.0.0.1:9999", "null",
                               "https://127.0.0.1:8080", "http://localhost:8080"})
        EXPECT_NE(rules_.check_origin(origin, "127.0.0.1:8080"), "") << origin;
}

// The scheme's name in any case (RFC 7235), the token itself exactly.
TEST_F(Rules, TokenMustMatchExactly) {
    for (const char *header : {"Bearer 0123456789abcdef", "bearer 0123456789abcdef",
                               "BEARER 0123456789abcdef", "bEaReR 0123456789abcdef"})
        EXPECT_EQ(rules_.check_token(header), "") << header;
    // A missing header gets a message of its own that tells the user what to send; a wrong one is
    // not told what was wrong with it.
    EXPECT_EQ(rules_.check_token(""), "the access token is required (Authorization: Bearer ...)");
    // Among these are a token one character short, one too long, one that differs only in case,
    // and a header without the space after the scheme.
    for (const char *header : {"Bearer 0123456789abcdeF", "Bearer 0123456789abcde", "bearer 0123456789ABCDEF",
                               "Basic 0123456789abcdef", "Bearer 0123456789abcdef0", "bearer0123456789abcdef",
                               "bearer", "Bearer", "Bearers 0123456789abcdef"})
        EXPECT_EQ(rules_.check_token(header), "wrong access token") << header;
}

}  // namespace
}  // namespace jb::serve::http
