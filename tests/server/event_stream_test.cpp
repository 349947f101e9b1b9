// The buffer between a load's events and one event-stream client: never
// blocking the thread that offers, coalescing snapshots, closing a client
// that falls behind on outcomes, ringing its bell once per batch.
#include "http/event_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

void no_bell() {}

// What the stream writes: its events' text in order; nullopt once it is closed.
std::optional<std::string> sent(EventClient &client) {
    const std::optional<std::vector<EventClient::Frame>> frames = client.take();
    if (!frames) return std::nullopt;
    std::string text;
    for (const EventClient::Frame &frame : *frames) text += *frame;
    return text;
}

TEST(EventClient, SnapshotsCoalesceToTheLatestAndOutcomesKeepTheirOrder) {
    EventClient client(8, no_bell);
    for (int i = 0; i < 1000; ++i)
        client.offer(event(LoadEvent::Kind::snapshot, "{\"n\":" + std::to_string(i) + "}"));
    client.offer(event(LoadEvent::Kind::outcome, "{\"id\":1}"));
    client.offer(event(LoadEvent::Kind::outcome, "{\"id\":2}"));
    EXPECT_EQ(sent(client),
              "event: outcome\ndata: {\"id\":1}\n\n"
              "event: outcome\ndata: {\"id\":2}\n\n"
              "event: snapshot\ndata: {\"n\":999}\n\n");
    EXPECT_EQ(sent(client), "");  // nothing new
}

TEST(EventClient, AnEventsTextIsMadeOnceForEveryClient) {
    EventClient a(8, no_bell), b(8, no_bell);
    const LoadEvent snapshot = event(LoadEvent::Kind::snapshot, "{\"n\":1}");
    a.offer(snapshot);
    b.offer(snapshot);
    const auto from_a = a.take(), from_b = b.take();
    ASSERT_TRUE(from_a && from_b);
    ASSERT_EQ(from_a->size(), 1u);
    ASSERT_EQ(from_b->size(), 1u);
    EXPECT_EQ(from_a->front(), from_b->front());  // the same text, not a copy
    EXPECT_EQ(*from_a->front(), "event: snapshot\ndata: {\"n\":1}\n\n");
}

TEST(EventClient, FallingBehindOnOutcomesClosesIt) {
    EventClient client(3, no_bell);
    for (int i = 0; i < 4; ++i) client.offer(event(LoadEvent::Kind::outcome, "{}"));
    EXPECT_EQ(sent(client), std::nullopt);
}

// A reader that takes only when the bell rings gets every offer, from
// another thread, and close: no ring is lost between a take and the next
// offer, and offers into a buffer that holds something ring no more.
TEST(EventClient, TheBellRingsForEachBatchAndForTheClose) {
    constexpr int kOffers = 2000;
    std::mutex mutex;
    std::condition_variable rung;
    int rings = 0;
    EventClient client(kOffers, [&] {
        std::lock_guard lock(mutex);
        ++rings;
        rung.notify_one();
    });
    std::thread offerer([&] {
        for (int i = 0; i < kOffers; ++i) client.offer(event(LoadEvent::Kind::outcome, std::to_string(i)));
    });
    std::string got, expected;
    for (int i = 0; i < kOffers; ++i) expected += "event: outcome\ndata: " + std::to_string(i) + "\n\n";
    int taken_rings = 0;
    const auto wait_for_ring = [&] {
        std::unique_lock lock(mutex);
        const bool came = rung.wait_for(lock, 30s, [&] { return rings > taken_rings; });
        taken_rings = rings;
        return came;
    };
    while (got.size() < expected.size()) {
        ASSERT_TRUE(wait_for_ring()) << "no ring after " << got.size() << " bytes";
        const std::optional<std::string> text = sent(client);
        ASSERT_TRUE(text);
        got += *text;
    }
    offerer.join();
    EXPECT_EQ(got, expected);
    EXPECT_LE(rings, kOffers);
    client.close();
    EXPECT_TRUE(wait_for_ring());
    EXPECT_EQ(sent(client), std::nullopt);
}

TEST(EventClients, CapacityIsEnforcedAndCloseAllClosesEveryone) {
    EventClients clients(2);
    auto a = clients.open(4, no_bell), b = clients.open(4, no_bell);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(clients.open(4, no_bell), nullptr);
    clients.remove(a);
    auto c = clients.open(4, no_bell);
    ASSERT_TRUE(c);
    clients.close_all();
    EXPECT_EQ(sent(*b), std::nullopt);
    EXPECT_EQ(sent(*c), std::nullopt);
    EXPECT_EQ(clients.open(4, no_bell), nullptr);
}

}  // namespace
}  // namespace jb::serve::http
