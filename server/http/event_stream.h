// One client of a load's event stream, between the load's watch thread and
// the client's connection: a bounded buffer, so that a client that reads
// slowly or not at all never delays the watch thread, the controller or the
// other clients. Snapshots coalesce (only the latest one waits); command
// outcomes queue up to a bound, and a client that falls behind it is closed.
#ifndef JOULEBRAKE_SERVE_HTTP_EVENT_STREAM_H
#define JOULEBRAKE_SERVE_HTTP_EVENT_STREAM_H

#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../load_events.h"

namespace jb::serve::http {

class EventClient {
public:
    // One event as Server-Sent Events text, the same for every client.
    using Frame = std::shared_ptr<const std::string>;

    explicit EventClient(std::size_t outcome_capacity);
    ~EventClient();
    EventClient(const EventClient &) = delete;
    EventClient &operator=(const EventClient &) = delete;

    // From the watch thread; never blocks on the client.
    void offer(const LoadEvent &event);

    // From the connection: waits at most timeout for events and returns them
    // in the order to send them (none when nothing came: time for a
    // keepalive); nullopt once the client is closed or fell behind.
    std::optional<std::vector<Frame>> next(std::chrono::milliseconds timeout);

    void close();

private:
    std::mutex mutex_;
    // Posted when the buffer gets something after it was emptied, or on close:
    // the connection's thread wakes once per batch, with no lock to take back
    // (glibc's condition variable leaves its mutex marked contended after a
    // wait, one more system call per event and stream).
    sem_t bell_;
    bool rung_ = false;  // posted since the buffer was last emptied
    // Per load, the latest snapshot not yet sent (a stream may follow several loads).
    std::vector<std::pair<const Load *, Frame>> snapshots_;
    std::vector<std::pair<const Load *, Frame>> procedures_;  // the same for progress
    std::deque<Frame> outcomes_;
    std::size_t outcome_capacity_;
    bool closed_ = false;
};

// The open streams, so that stopping the server closes them all.
class EventClients {
public:
    explicit EventClients(std::size_t capacity) : capacity_(capacity) {}
    // Null when capacity clients are open already, or after close_all.
    std::shared_ptr<EventClient> open(std::size_t outcome_capacity);
    void remove(const std::shared_ptr<EventClient> &client);
    void close_all();

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<EventClient>> clients_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace jb::serve::http

#endif
