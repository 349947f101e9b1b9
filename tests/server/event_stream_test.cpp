// The buffer between a load's watch thread and one event-stream client:
// never blocking the thread that offers, coalescing snapshots, closing a
// client that falls behind on outcomes.
#include "http/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace jb::serve::http {
namespace {

using namespace std::chrono_literals;

LoadEvent event(LoadEvent::Kind kind, const std::string &json) {
    LoadEvent e;
    e.kind = kind;
    e.json = std::make_shared<const std::string>(json);
    return e;
}

// What the stream writes: its events' text in order; nullopt once it is closed.
std::optional<std::string> sent(EventClient &client, std::chrono::milliseconds timeout) {
    const std::optional<std::vector<EventClient::Frame>> frames = client.next(timeout);
    if (!frames) return std::nullopt;
    std::string text;
    for (const EventClient::Frame &frame : *frames) text += *frame;
    return text;
}

TEST(EventClient, SnapshotsCoalesceToTheLatestAndOutcomesKeepTheirOrder) {
    EventClient client(8);
    for (int i = 0; i < 1000; ++i)
        client.offer(event(LoadEvent::Kind::snapshot, "{\"n\":" + std::to_string(i) + "}"));
    client.offer(event(LoadEvent::Kind::outcome, "{\"id\":1}"));
    client.offer(event(LoadEvent::Kind::outcome, "{\"id\":2}"));
    EXPECT_EQ(sent(client, 0ms),
              "event: outcome\ndata: {\"id\":1}\n\n"
              "event: outcome\ndata: {\"id\":2}\n\n"
              "event: snapshot\ndata: {\"n\":999}\n\n");
    EXPECT_EQ(sent(client, 10ms), "");  // nothing new: time for a keepalive
}

TEST(EventClient, AnEventsTextIsMadeOnceForEveryClient) {
    EventClient a(8), b(8);
    const LoadEvent snapshot = event(LoadEvent::Kind::snapshot, "{\"n\":1}");
    a.offer(snapshot);
    b.offer(snapshot);
    const auto from_a = a.next(0ms), from_b = b.next(0ms);
    ASSERT_TRUE(from_a && from_b);
    ASSERT_EQ(from_a->size(), 1u);
    ASSERT_EQ(from_b->size(), 1u);
    EXPECT_EQ(from_a->front(), from_b->front());  // the same text, not a copy
    EXPECT_EQ(*from_a->front(), "event: snapshot\ndata: {\"n\":1}\n\n");
}

TEST(EventClient, FallingBehindOnOutcomesClosesIt) {
    EventClient client(3);
    for (int i = 0; i < 4; ++i) client.offer(event(LoadEvent::Kind::outcome, "{}"));
    EXPECT_EQ(sent(client, 0ms), std::nullopt);
}

TEST(EventClient, CloseWakesAWaitingReader) {
    EventClient client(3);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        client.close();
    });
    EXPECT_EQ(sent(client, 60s), std::nullopt);
    closer.join();
}

// Every offer to a reader that waits wakes it with that event: none is lost
// between a wait and the next, none left for a keepalive.
TEST(EventClient, EachOfferWakesAWaitingReaderWithIt) {
    constexpr int kOffers = 200;
    EventClient client(kOffers);
    std::atomic<int> taken{0};
    std::thread offerer([&] {
        for (int i = 0; i < kOffers; ++i) {
            client.offer(event(LoadEvent::Kind::outcome, std::to_string(i)));
            // The reader takes it before the next comes, so that each next() waits anew.
            for (const auto until = std::chrono::steady_clock::now() + 30s;
                 taken.load() <= i && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < kOffers; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<std::string> text = sent(client, 10s);
        // Woken by the offer, not by the end of the wait.
        if (std::chrono::steady_clock::now() - asked >= 10s ||
            text != "event: outcome\ndata: " + std::to_string(i) + "\n\n") {
            ADD_FAILURE() << "offer " << i << ": " << text.value_or("(closed)");
            break;
        }
        taken = i + 1;
    }
    taken = kOffers;  // the offerer waits no more
    offerer.join();
}

TEST(EventClients, CapacityIsEnforcedAndCloseAllClosesEveryone) {
    EventClients clients(2);
    auto a = clients.open(4), b = clients.open(4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(clients.open(4), nullptr);
    clients.remove(a);
    auto c = clients.open(4);
    ASSERT_TRUE(c);
    clients.close_all();
    EXPECT_EQ(sent(*b, 0ms), std::nullopt);
    EXPECT_EQ(sent(*c, 0ms), std::nullopt);
    EXPECT_EQ(clients.open(4), nullptr);
}

}  // namespace
}  // namespace jb::serve::http
