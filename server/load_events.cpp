// The watch thread of one load.
#include "load_events.h"

#include <algorithm>
#include <utility>

#include "controller_json.h"
#include "loads.h"

namespace jb::serve {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// How long the watch thread waits on the controller before it looks at its
// own stop flag again; it cannot be woken from outside the controller.
constexpr milliseconds kWaitSlice{200};

}  // namespace

LoadEvents::Subscription::Subscription(Subscription &&other) noexcept
    : events_(std::exchange(other.events_, nullptr)), entry_(other.entry_) {}

LoadEvents::Subscription &LoadEvents::Subscription::operator=(Subscription &&other) noexcept {
    if (this != &other) {
        reset();
        events_ = std::exchange(other.events_, nullptr);
        entry_ = other.entry_;
    }
    return *this;
}

LoadEvents::Subscription::~Subscription() {
    reset();
}

void LoadEvents::Subscription::reset() {
    if (events_ == nullptr) return;
    std::lock_guard lock(events_->mutex_);
    events_->listeners_.erase(entry_);
    events_ = nullptr;
}

LoadEvents::LoadEvents(const Load &load) : load_(load), thread_([this] { run(); }) {}

LoadEvents::~LoadEvents() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

LoadEvents::Subscription LoadEvents::subscribe(Listener listener, milliseconds snapshot_interval) {
    std::lock_guard lock(mutex_);
    listeners_.push_back({std::move(listener), snapshot_interval});
    Subscription subscription(this, std::prev(listeners_.end()));
    if (latest_) deliver_locked(latest_);  // the newcomer gets the current snapshot at once
    changed_.notify_all();
    return subscription;
}

void LoadEvents::publish_procedure(std::shared_ptr<const std::string> json) {
    LoadEvent event;
    event.kind = LoadEvent::Kind::procedure;
    event.load = &load_;
    event.json = std::move(json);
    std::lock_guard lock(mutex_);
    for (auto &entry : listeners_) entry.listener(event);
}

void LoadEvents::run() {
    jb_controller *controller = load_.controller();
    const std::string &name = load_.name();
    uint64_t completed = load_.snapshot().last_completed_id;
    Clock::time_point next_due = Clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (listeners_.empty()) {
            changed_.wait(lock, [&] { return stopping_ || !listeners_.empty(); });
            latest_.reset();
            completed = load_.snapshot().last_completed_id;
            continue;
        }
        const bool have_latest = latest_ != nullptr;
        const uint64_t seen = have_latest ? latest_->snapshot.update_seq : 0;
        // Rounded up: a wait rounded down to 0 ms would return at once and
        // spin for the last fraction of a millisecond before the due time.
        const auto slice =
            std::clamp(ceil<milliseconds>(next_due - Clock::now()), milliseconds(0), kWaitSlice);
        lock.unlock();
        // Without a snapshot yet, one is taken at once.
        if (have_latest)
            jb_controller_wait_for_update(controller, seen, static_cast<int32_t>(slice.count()), nullptr);
        auto snapshot = std::make_shared<LoadEvent>();
        snapshot->load = &load_;
        jb_controller_get_snapshot(controller, &snapshot->snapshot);
        std::vector<std::shared_ptr<LoadEvent>> outcomes;
        for (uint64_t id = completed + 1; id <= snapshot->snapshot.last_completed_id; ++id) {
            auto event = std::make_shared<LoadEvent>();
            event->kind = LoadEvent::Kind::outcome;
            event->load = &load_;
            if (jb_controller_wait_command(controller, id, 0, &event->outcome) != 0) continue;  // too old
            event->json = std::make_shared<const std::string>(
                host::JsonObject().add_text("name", name).append(host::outcome_json(event->outcome)).text());
            outcomes.push_back(std::move(event));
        }
        completed = std::max(completed, snapshot->snapshot.last_completed_id);
        lock.lock();
        for (const auto &event : outcomes)
            for (auto &entry : listeners_) entry.listener(*event);
        if (!latest_ || snapshot->snapshot.update_seq != latest_->snapshot.update_seq)
            latest_ = std::move(snapshot);
        next_due = deliver_locked(latest_);
    }
}

// Hands the latest snapshot to every listener whose interval has passed;
// returns when the next one held back falls due.
Clock::time_point LoadEvents::deliver_locked(const std::shared_ptr<LoadEvent> &snapshot) {
    const auto now = Clock::now();
    Clock::time_point next_due = Clock::time_point::max();
    for (auto &entry : listeners_) {
        if (!entry.fresh && entry.delivered_seq == snapshot->snapshot.update_seq) continue;
        const auto due = entry.delivered_at + entry.interval;
        if (!entry.fresh && due > now) {
            next_due = std::min(next_due, due);
            continue;
        }
        if (!snapshot->json)
            snapshot->json = std::make_shared<const std::string>(
                Load::snapshot_json(load_.name(), snapshot->snapshot).text());
        entry.listener(*snapshot);
        entry.fresh = false;
        entry.delivered_seq = snapshot->snapshot.update_seq;
        entry.delivered_at = now;
    }
    return next_due;
}

}  // namespace jb::serve
