// What happens on a load, as events for the front-ends that stream it (the
// HTTP event stream, MQTT): every new snapshot, no more often than each
// listener asked for, and the outcome of every command that ran, whichever
// front-end queued it. The server's one event loop watches every load's
// controller through its event descriptor and serializes each event once for
// all its listeners.
#ifndef JOULEBRAKE_SERVE_LOAD_EVENTS_H
#define JOULEBRAKE_SERVE_LOAD_EVENTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "joulebrake/controller.h"

namespace jb::serve {

class Load;

// A front-end's own stop for the waits it is in: request() ends them all at
// once, on every load.
class WaitStop {
public:
    void request();
    bool requested() const { return requested_.load(); }

private:
    friend class LoadEvents;
    using Wait = std::pair<std::mutex *, std::condition_variable *>;
    void enter(Wait wait);
    void leave(Wait wait);

    std::atomic<bool> requested_{false};
    std::mutex mutex_;  // taken before a wait's own mutex, never after
    std::vector<Wait> waits_;
};

struct LoadEvent {
    enum class Kind { snapshot, outcome, procedure };
    Kind kind = Kind::snapshot;
    const Load *load = nullptr;
    jb_controller_snapshot snapshot{};  // for Kind::snapshot
    jb_command_outcome outcome{};       // for Kind::outcome
    bool procedure_ended = false;       // for Kind::procedure: the progress carries the result
    // The event as JSON: Load::snapshot_json, {"name", outcome_json...}, or
    // a procedure's progress. A snapshot's is formatted once, for the
    // listeners that read it: null for one subscribed with SnapshotJson::unread
    // when no other listener has wanted it.
    std::shared_ptr<const std::string> json;
    // The same as a Server-Sent Event, made once for all the HTTP streams
    // that take it (they are called one at a time).
    mutable std::shared_ptr<const std::string> sse;
};

class LoadEvents {
public:
    // Called on the event loop's thread (a procedure's progress: on the
    // procedure's; a newcomer's first snapshot: on the subscriber's). A listener must return quickly and
    // never block on a client (hand the event to a buffer of its own), and
    // must not subscribe or unsubscribe from inside the call.
    using Listener = std::function<void(const LoadEvent &)>;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept;
        Subscription &operator=(Subscription &&other) noexcept;
        ~Subscription();  // after it returns the listener is never called again
        void reset();

    private:
        friend class LoadEvents;
        struct Entry;
        Subscription(LoadEvents *events, std::list<Entry>::iterator entry) : events_(events), entry_(entry) {}
        LoadEvents *events_ = nullptr;
        std::list<Entry>::iterator entry_{};
    };

    LoadEvents(const Load &load, EventLoop &loop);
    ~LoadEvents();  // leaves the event loop; every Subscription must be gone
    LoadEvents(const LoadEvents &) = delete;
    LoadEvents &operator=(const LoadEvents &) = delete;

    // Whether a listener reads a snapshot's JSON or the record alone.
    enum class SnapshotJson { read, unread };

    // Snapshots reach the listener at most once per snapshot_interval (the
    // latest one when the interval has passed, so the last change is never
    // held back for good); outcomes always, at once. The first call brings
    // the current snapshot.
    Subscription subscribe(Listener listener, std::chrono::milliseconds snapshot_interval,
                           SnapshotJson json = SnapshotJson::read);

    // A procedure's progress on this load, to every listener at once (on the
    // caller's thread); ended with the last, which carries the result. Any thread.
    void publish_procedure(std::shared_ptr<const std::string> json, bool ended);

    // Waits at most timeout for command id's outcome, or until stop is
    // requested: 0 with it, 1 not yet (or stopped), -1 no longer known. Woken
    // by the event loop on each of the controller's publications, so it
    // waits in no slices.
    int wait_command(uint64_t id, std::chrono::milliseconds timeout, jb_command_outcome &outcome,
                     WaitStop *stop);

    // Every listener gets the latest snapshot again, soon, whatever its
    // interval (a front-end that must publish everything again). Any thread;
    // never waits for a listener.
    void resend();

private:
    EventLoop::Clock::time_point step();
    EventLoop::Clock::time_point deliver_locked(const std::shared_ptr<LoadEvent> &snapshot);

    const Load &load_;
    std::mutex mutex_;
    std::list<Subscription::Entry> listeners_;
    std::shared_ptr<LoadEvent> latest_;  // the latest snapshot seen, shared by the listeners
    uint64_t completed_ = 0;             // the latest command whose outcome went out
    std::atomic<bool> resend_{false};    // set without the lock, which a listener may hold us up on
    std::mutex waits_mutex_;             // waiters_ and the waits' checks
    std::condition_variable waits_changed_;
    int waiters_ = 0;
    uint64_t waits_completed_ = 0;  // last_completed_id when the waits were last woken
    EventLoop::Source source_;      // last: gone first
};

struct LoadEvents::Subscription::Entry {
    Listener listener;
    std::chrono::milliseconds interval;
    SnapshotJson json = SnapshotJson::read;
    uint64_t delivered_seq = 0;  // update_seq of the latest snapshot it got
    std::chrono::steady_clock::time_point delivered_at{};
    bool fresh = true;  // no snapshot yet
};

}  // namespace jb::serve

#endif
