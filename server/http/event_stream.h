// One client of a load's event stream, between the load's events and the
// client's connection: a bounded buffer, so that a client that reads slowly
// or not at all never delays the event loop, the controller or the other
// clients. Snapshots coalesce (only the latest one waits); command
// outcomes queue up to a bound, and a client that falls behind it is closed.
#ifndef JOULEBRAKE_SERVE_HTTP_EVENT_STREAM_H
#define JOULEBRAKE_SERVE_HTTP_EVENT_STREAM_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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

    // bell is rung (outside the client's lock) when the buffer gets
    // something after it was emptied, and on close: the connection takes
    // once per batch.
    EventClient(std::size_t outcome_capacity, std::function<void()> bell);
    EventClient(const EventClient &) = delete;
    EventClient &operator=(const EventClient &) = delete;

    // From the load's events; never blocks on the client.
    void offer(const LoadEvent &event);

    // From the connection, without waiting: the events in the order to send
    // them (none when nothing came); nullopt once the client is closed or
    // fell behind.
    std::optional<std::vector<Frame>> take();

    void close();

private:
    std::mutex mutex_;
    std::function<void()> bell_;
    bool rung_ = false;  // rung since the buffer was last emptied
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
    std::shared_ptr<EventClient> open(std::size_t outcome_capacity, std::function<void()> bell);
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
