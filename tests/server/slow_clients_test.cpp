// Clients without a token that send their requests slowly, against the
// server as a process: each request has a deadline for its head and body, a
// refused one is closed before its body is read, one address holds at most
// its share of the connections, and a server at its limit makes room for a
// newcomer, so that another client's requests keep succeeding throughout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "server_fixture.h"

namespace jb::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kSlowHead = "GET /api/loads HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kSlowBody =
    "POST /api/loads/left/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 60000\r\n\r\n";

// A non-blocking TCP connection to the server from the given loopback address.
int open_from(const std::string &source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that each send opening at once, then one piece of trickle
// every interval, and are opened again when the server closes them; until
// the time is up.
struct SlowClients {
    SlowClients(std::vector<std::string> from, std::string first, std::string then)
        : sources(std::move(from)), opening(std::move(first)), trickle(std::move(then)) {}

    std::vector<std::string> sources;  // one connection per entry
    std::string opening, trickle;
    std::chrono::milliseconds interval{2000};

    // What they saw.
    int opened = 0, closed_by_server = 0;
    std::map<std::string, int> replies;  // by status line
    int refused_before_body = 0;         // a reply before anything of the trickle was sent

    void run_for(int port, Clock::duration time) {
        struct Slot {
            int fd = -1;
            bool sent = false, trickled = false, replied = false;
            Clock::time_point next{};  // the next piece, or the next opening
        };
        std::vector<Slot> slots(sources.size());
        const Clock::time_point end = Clock::now() + time;
        while (Clock::now() < end) {
            const Clock::time_point now = Clock::now();
            std::vector<pollfd> fds;
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot &s = slots[i];
                if (s.fd < 0 && now >= s.next) {
                    s = Slot{open_from(sources[i], port)};
                    if (s.fd >= 0) ++opened;
                }
                if (s.fd >= 0 && !s.sent && ::send(s.fd, opening.data(), opening.size(), MSG_NOSIGNAL) > 0) {
                    s.sent = true;
                    s.next = now + interval;
                }
                if (s.fd >= 0 && s.sent && now >= s.next) {
                    ::send(s.fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
                    s.trickled = true;
                    s.next = now + interval;
                }
                fds.push_back({s.fd, static_cast<short>(s.sent ? POLLIN : POLLOUT), 0});
            }
            ::poll(fds.data(), fds.size(), 50);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot &s = slots[i];
                if (s.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[512];
                const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    const std::string text(buffer, static_cast<std::size_t>(n));
                    if (!s.replied && text.starts_with("HTTP/1.1 ")) {
                        s.replied = true;
                        ++replies[text.substr(0, text.find('\r'))];
                        if (!s.trickled) ++refused_before_body;
                    }
                    continue;
                }
                if (n < 0 && errno == EAGAIN) continue;
                ::close(s.fd);
                ++closed_by_server;
                s = Slot{};
                s.next = Clock::now() + std::chrono::milliseconds(100);  // then again
            }
        }
        for (Slot &s : slots)
            if (s.fd >= 0) ::close(s.fd);
    }
};

// How one connection that sends opening, then a piece of trickle every
// interval, ends: the first status line it read (if any), and when the
// server closed it (nullopt: not within limit).
struct Ending {
    std::string reply;
    std::optional<Clock::duration> closed_after;
};

Ending send_slowly(int port, const std::string &opening, const std::string &trickle,
                   std::chrono::milliseconds interval, Clock::duration limit) {
    Ending out;
    const int fd = open_from("127.0.0.1", port);
    if (fd < 0) return out;
    const Clock::time_point begin = Clock::now();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 5000);
    ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    Clock::time_point next = Clock::now() + interval;
    std::string got;
    while (Clock::now() - begin < limit) {
        p = {fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        if (p.revents != 0) {
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                out.closed_after = Clock::now() - begin;
                break;
            }
        }
        if (Clock::now() >= next) {
            ::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
            next += interval;
        }
    }
    ::close(fd);
    out.reply = got.substr(0, got.find('\r'));
    return out;
}

class SlowClientsTest : public ServerTest {};

// One slow client alone: the server ends its request, and its connection,
// within the deadline (a few seconds), however steadily it sends.
TEST_F(SlowClientsTest, ASlowRequestIsEndedWithinItsDeadline) {
    start();
    struct Case {
        const char *name;
        std::string opening, trickle;
        const char *reply;  // its status line; empty: any or none
        Clock::duration closed_within;
    };
    const Case cases[] = {
        {"HeadALinePerHalfSecond", kSlowHead, "X-Slow: 1\r\n", "", 8s},
        // Refused on its head: its body is never waited for.
        {"BodyWithoutTheToken", kSlowBody, "x", "HTTP/1.1 401 Unauthorized", 3s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Ending ending = send_slowly(port_, c.opening, c.trickle, 500ms, 15s);
        ASSERT_TRUE(ending.closed_after) << "still open after 15 s";
        EXPECT_LT(*ending.closed_after, c.closed_within)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*ending.closed_after).count() << " ms";
        if (c.reply[0] != '\0') {
            EXPECT_EQ(ending.reply, c.reply);
        }
    }
}

// 200 slow clients of each kind for 10 s, half of them from one address
// (its share is bounded) and half from an address each (the deadline and the
// room made at the limit must do), while a page's client asks again and
// again: each of its requests must succeed, and soon.
void expect_nobody_locked_out(int port, const std::string &slow_post, const std::function<bool()> &ask) {
    std::vector<std::string> one_address(100, "127.0.0.2"), many_addresses;
    for (int i = 1; i <= 100; ++i) many_addresses.push_back("127.0.1." + std::to_string(i));
    struct Case {
        const char *name;
        std::string opening, trickle;
        const char *crowd_reply;  // what the one address's connections read
    };
    const Case cases[] = {
        // Past its share, an address's connections are turned away at once.
        {"HeadsALineEveryTwoSeconds", kSlowHead, "X-Slow: 1\r\n", "HTTP/1.1 503 Service Unavailable"},
        // Refused on their heads, closed before their bodies.
        {"BodiesAByteEveryTwoSeconds", slow_post, "x", "HTTP/1.1 401 Unauthorized"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlowClients crowd{one_address, c.opening, c.trickle};
        SlowClients spread{many_addresses, c.opening, c.trickle};
        std::thread crowd_thread([&] { crowd.run_for(port, 10s); });
        std::thread spread_thread([&] { spread.run_for(port, 10s); });
        // Once they hold what they can, the page's client asks again and again.
        std::this_thread::sleep_for(2s);
        int succeeded = 0;
        std::vector<int64_t> slow_ms;
        const Clock::time_point end = Clock::now() + 7s;
        for (int i = 0; i < 1000 && Clock::now() < end; ++i) {
            const Clock::time_point sent = Clock::now();
            const bool ok = ask();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
            if (ok) ++succeeded;
            else ADD_FAILURE() << "request " << i << " failed after " << took.count() << " ms";
            if (took > 2s) slow_ms.push_back(took.count());
        }
        crowd_thread.join();
        spread_thread.join();
        EXPECT_GE(succeeded, 7);
        EXPECT_TRUE(slow_ms.empty()) << slow_ms.size() << " requests took over 2 s, the first " << slow_ms.front()
                                     << " ms";
        EXPECT_GT(crowd.replies[c.crowd_reply], 0);
        EXPECT_GT(spread.closed_by_server, 0);
        if (c.opening == slow_post) {
            EXPECT_GT(spread.refused_before_body, 0);
        }
    }
}

TEST_F(SlowClientsTest, TwoHundredSlowClientsLockNobodyOut) {
    start();
    expect_nobody_locked_out(port_, kSlowBody, [&] {
        const httplib::Result r = client()->Get("/api/loads");
        return r && r->status == 200;
    });
}

// The fleet page's server has the same guard (it needs no broker for that).
TEST_F(SlowClientsTest, TwoHundredSlowClientsLockNobodyOutOfTheFleetPage) {
    const std::string token_file = dir_.file("fleet-token");
    std::ofstream(token_file) << "fleet-token-of-the-bench\n";
    ::chmod(token_file.c_str(), 0600);
    Process fleet({kTool, "fleet", "--mqtt", "mqtt://127.0.0.1:1", "--listen", "127.0.0.1:0", "--token-file",
                   token_file});
    const std::regex address(R"(fleet page at http://127\.0\.0\.1:(\d+)/)");
    std::smatch match;
    std::string out;
    ASSERT_TRUE(wait_until([&] {
        out = fleet.out();
        return std::regex_search(out, match, address);
    })) << fleet.err();
    const int port = std::stoi(match[1].str());
    httplib::Client page("127.0.0.1", port);
    page.set_connection_timeout(5, 0);
    page.set_read_timeout(5, 0);
    page.set_default_headers({{"Authorization", "Bearer fleet-token-of-the-bench"}});
    const std::string slow_post =
        "POST /api/nodes/n/loads/l/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 60000\r\n\r\n";
    expect_nobody_locked_out(port, slow_post, [&] {
        const httplib::Result r = page.Get("/api/fleet");
        return r && r->status == 200;
    });
    fleet.signal(SIGTERM);
    EXPECT_EQ(fleet.wait().status, 0) << fleet.err();
}

}  // namespace
}  // namespace jb::test
