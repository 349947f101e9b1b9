// One load's events, stepped by the server's event loop.
#include "load_events.h"

#include <algorithm>
#include <utility>

#include "controller_json.h"
#include "loads.h"

namespace jb::serve {

using Clock = EventLoop::Clock;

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

LoadEvents::LoadEvents(const Load &load, EventLoop &loop) : load_(load) {
    source_ = loop.add(jb_controller_event_fd(load_.controller()), [this] { return step(); });
}

LoadEvents::~LoadEvents() {
    source_.reset();  // after this no step runs
}

LoadEvents::Subscription LoadEvents::subscribe(Listener listener, std::chrono::milliseconds snapshot_interval,
                                               SnapshotJson json) {
    std::lock_guard lock(mutex_);
    if (listeners_.empty()) {
        // Nobody listened: what ran before is nobody's news.
        latest_.reset();
        completed_ = load_.snapshot().last_completed_id;
    }
    listeners_.push_back({std::move(listener), snapshot_interval, json});
    Subscription subscription(this, std::prev(listeners_.end()));
    if (latest_) deliver_locked(latest_);  // the newcomer gets the current snapshot at once
    source_.poke();
    return subscription;
}

void LoadEvents::publish_procedure(std::shared_ptr<const std::string> json, bool ended) {
    LoadEvent event;
    event.kind = LoadEvent::Kind::procedure;
    event.procedure_ended = ended;
    event.load = &load_;
    event.json = std::move(json);
    std::lock_guard lock(mutex_);
    for (auto &entry : listeners_) entry.listener(event);
}

void LoadEvents::resend() {
    resend_.store(true);
    source_.poke();
}

void WaitStop::request() {
    requested_.store(true);
    std::lock_guard lock(mutex_);
    for (auto &[mutex, changed] : waits_) {
        std::lock_guard wait_lock(*mutex);
        changed->notify_all();
    }
}

void WaitStop::enter(Wait wait) {
    std::lock_guard lock(mutex_);
    waits_.push_back(wait);
}

void WaitStop::leave(Wait wait) {
    std::lock_guard lock(mutex_);
    waits_.erase(std::find(waits_.begin(), waits_.end(), wait));
}

int LoadEvents::wait_command(uint64_t id, std::chrono::milliseconds timeout, jb_command_outcome &outcome,
                             WaitStop *stop) {
    const auto deadline = Clock::now() + timeout;
    const WaitStop::Wait wait{&waits_mutex_, &waits_changed_};
    if (stop != nullptr) stop->enter(wait);  // before our lock: the stop's comes first
    int rc;
    {
        std::unique_lock lock(waits_mutex_);
        ++waiters_;
        // Checked under the lock the loop and the stop notify under: nothing
        // slips between a check and the wait.
        while ((rc = jb_controller_wait_command(load_.controller(), id, 0, &outcome)) == 1 &&
               !(stop != nullptr && stop->requested()) && Clock::now() < deadline)
            waits_changed_.wait_until(lock, deadline);
        --waiters_;
    }
    if (stop != nullptr) stop->leave(wait);
    return rc;
}

// On the event loop's thread: what changed since the last step goes out.
Clock::time_point LoadEvents::step() {
    jb_controller *controller = load_.controller();
    jb_controller_event_ack(controller, nullptr);  // first: a publication after it wakes us again
    jb_controller_snapshot now{};
    jb_controller_get_snapshot(controller, &now);
    {
        // A waiter's command can only have ended when a command did. The
        // waiters are woken once the lock is let go, which they take first.
        std::unique_lock lock(waits_mutex_);
        const bool wake = waiters_ > 0 && waits_completed_ != now.last_completed_id;
        waits_completed_ = now.last_completed_id;
        lock.unlock();
        if (wake) waits_changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    if (resend_.exchange(false))
        for (auto &entry : listeners_) entry.fresh = true;
    if (listeners_.empty()) return Clock::time_point::max();
    auto snapshot = std::make_shared<LoadEvent>();
    snapshot->load = &load_;
    snapshot->snapshot = now;
    for (uint64_t id = completed_ + 1; id <= snapshot->snapshot.last_completed_id; ++id) {
        LoadEvent event;
        event.kind = LoadEvent::Kind::outcome;
        event.load = &load_;
        if (jb_controller_wait_command(controller, id, 0, &event.outcome) != 0) continue;  // too old
        event.json = std::make_shared<const std::string>(Load::outcome_json(load_.name(), event.outcome).text());
        for (auto &entry : listeners_) entry.listener(event);
    }
    completed_ = std::max(completed_, snapshot->snapshot.last_completed_id);
    if (!latest_ || snapshot->snapshot.update_seq != latest_->snapshot.update_seq)
        latest_ = std::move(snapshot);
    return deliver_locked(latest_);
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
        if (entry.json == SnapshotJson::read && !snapshot->json)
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
