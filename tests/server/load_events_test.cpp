// The loads' event loop and their events, in this process on a simulated
// load: a source of a front-end's own without a descriptor, and a snapshot's
// JSON formatted only for the listeners that read it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "loads.h"
#include "simulator.h"
#include "wait_until.h"

namespace jb::serve {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, ASourceWithoutADescriptorRunsAtOnceThenWhenPokedOrDue) {
    EventLoop loop;
    std::atomic<int> runs{0};
    std::atomic<bool> again_soon{false};
    EventLoop::Source source = loop.add(-1, [&] {
        ++runs;
        return again_soon.exchange(false) ? EventLoop::Clock::now() + 20ms : EventLoop::Clock::time_point::max();
    });
    ASSERT_TRUE(test::wait_until([&] { return runs == 1; })) << "it runs once when added";
    source.poke();
    ASSERT_TRUE(test::wait_until([&] { return runs == 2; })) << "a poke runs it";
    again_soon = true;
    source.poke();
    EXPECT_TRUE(test::wait_until([&] { return runs == 4; })) << "the deadline it returned runs it again";
    // Its own poke, from the handler, runs it again with no one else to wake the loop.
    EventLoop::Source self;
    std::atomic<bool> armed{false};  // set once self is assigned
    std::atomic<int> self_runs{0};
    self = loop.add(-1, [&] {
        if (armed && ++self_runs < 3) self.poke();
        return EventLoop::Clock::time_point::max();
    });
    armed = true;
    self.poke();
    EXPECT_TRUE(test::wait_until([&] { return self_runs >= 3; }));
    self.reset();
    source.reset();
    const int after = runs;
    source.poke();  // reset: nothing to poke
    EXPECT_EQ(runs, after);
}

// What the listeners of one load got: whether each snapshot carried JSON.
struct Seen {
    std::mutex mutex;
    std::vector<bool> with_json;
    void take(const LoadEvent &event) {
        if (event.kind != LoadEvent::Kind::snapshot) return;
        std::lock_guard lock(mutex);
        with_json.push_back(event.json != nullptr);
    }
    std::vector<bool> got() {
        std::lock_guard lock(mutex);
        return with_json;
    }
};

TEST(LoadEvents, SnapshotJsonIsFormattedOnlyForListenersThatReadIt) {
    sim::Simulator sim;
    LoadSettings settings;
    settings.name = "a";
    settings.port = sim.path();
    settings.open_delay_ms = 0;
    settings.poll_interval_ms = 20;
    Loads loads({settings}, {});
    Load &load = *loads.all().front();

    Seen unread, read;
    LoadEvents::Subscription quiet = load.events().subscribe([&](const LoadEvent &e) { unread.take(e); }, 0ms,
                                                             LoadEvents::SnapshotJson::unread);
    ASSERT_TRUE(test::wait_until([&] { return unread.got().size() >= 5; }));
    for (const bool with_json : unread.got()) EXPECT_FALSE(with_json);

    LoadEvents::Subscription reading = load.events().subscribe([&](const LoadEvent &e) { read.take(e); }, 0ms);
    ASSERT_TRUE(test::wait_until([&] { return read.got().size() >= 5; }));
    for (const bool with_json : read.got()) EXPECT_TRUE(with_json);
}

}  // namespace
}  // namespace jb::serve
