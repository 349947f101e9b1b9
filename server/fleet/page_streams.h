// The fleet page's event streams: each open page gets the whole view first,
// then every event, coalesced per subject and kind while it waits (a page
// that reads slowly gets each load's latest report, not a backlog), sent at
// most once per interval. Nothing here blocks the broker's thread on a page.
#ifndef JOULEBRAKE_SERVE_FLEET_PAGE_STREAMS_H
#define JOULEBRAKE_SERVE_FLEET_PAGE_STREAMS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fleet_view.h"

namespace jb::serve::fleet {

class PageStream {
public:
    using Clock = std::chrono::steady_clock;

    // bell is rung (outside the stream's lock) when an event comes to an
    // empty batch, and on close.
    PageStream(std::string first, std::function<void()> bell)
        : first_(std::move(first)), bell_(std::move(bell)) {}

    // Any thread; never waits on the page.
    void offer(const FleetEvent &event);

    // Without waiting: appends the next batch as Server-Sent Events text
    // (the whole view first), at most one per interval, or a keepalive when
    // nothing was sent for that long; when it is too soon for either it
    // appends nothing and sets again to the time to ask. False once closed.
    bool take(std::string &out, Clock::time_point &again, std::chrono::milliseconds interval,
              std::chrono::milliseconds keepalive);

    void close();

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<const void *, int> &k) const {
            return std::hash<const void *>()(k.first) ^ static_cast<std::size_t>(k.second);
        }
    };
    std::mutex mutex_;
    std::string first_;  // the whole view, before any event
    std::function<void()> bell_;
    std::vector<std::shared_ptr<const std::string>> waiting_;
    std::unordered_map<std::pair<const void *, int>, std::size_t, KeyHash> index_;  // into waiting_
    Clock::time_point last_sent_ = Clock::now();
    bool closed_ = false;
};

// The open streams.
class PageStreams {
public:
    explicit PageStreams(std::size_t capacity) : capacity_(capacity) {}
    // Null when capacity streams are open already, or after close_all.
    std::shared_ptr<PageStream> open(std::string first, std::function<void()> bell);
    void remove(const std::shared_ptr<PageStream> &stream);
    void offer(const FleetEvent &event);
    void close_all();

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<PageStream>> streams_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace jb::serve::fleet

#endif
