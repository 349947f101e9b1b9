// Coalescing event streams for the fleet page.
#include "page_streams.h"

namespace jb::serve::fleet {

// Keeps, for an open page, the newest event per subject and kind until the page asks for it.
// PageStreams::offer passes an event to the open streams, PageStream::offer files it and rings
// bell_ if nothing was waiting, and take later hands over the batch. PageStreams locks its own
// mutex before a stream's, and bell_ runs with the stream's lock released, so it may call take.
void PageStream::offer(const FleetEvent &event) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        first = waiting_.empty();
        // The index is the place push_back fills: with two events waiting a new key gets 2, and
        // its next event overwrites waiting_[2], keeping its place in the batch.
        const auto [slot, fresh] = index_.try_emplace({event.subject, event.kind}, waiting_.size());
        if (fresh)
            waiting_.push_back(event.text);
        else
            waiting_[slot->second] = event.text;
    }
    // Only the batch's first event rings: the rest join it while it waits
    // out the interval (a wake per report would cost more than the report).
    if (first) bell_();
}

bool PageStream::take(std::string &out, Clock::time_point &again, std::chrono::milliseconds interval,
                      std::chrono::milliseconds keepalive) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const Clock::time_point now = Clock::now();
    if (!first_.empty()) {
        out = std::exchange(first_, {});
    } else if (waiting_.empty()) {
        if (now < last_sent_ + keepalive) {
            again = last_sent_ + keepalive;
            return true;
        }
        out = ": keepalive\n\n";
    } else {
        // What comes within the interval joins this batch.
        if (now < last_sent_ + interval) {
            // With a batch sent at 0 ms and an interval of 100 ms, a take at 30 ms sets again to
            // 100 ms.
            again = last_sent_ + interval;
            return true;
        }
        for (const auto &text : waiting_) out += *text;
        waiting_.clear();
        index_.clear();
    }
    last_sent_ = now;
    return true;
}

void PageStream::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    bell_();
}

std::shared_ptr<PageStream> PageStreams::open(std::string first, std::function<void()> bell) {
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.size() >= capacity_) return nullptr;
    auto stream = std::make_shared<PageStream>(std::move(first), std::move(bell));
    streams_.insert(stream);
    return stream;
}

void PageStreams::remove(const std::shared_ptr<PageStream> &stream) {
    std::lock_guard lock(mutex_);
    streams_.erase(stream);
}

void PageStreams::offer(const FleetEvent &event) {
    std::lock_guard lock(mutex_);
    // A bell may ring here with this mutex held, so it must not call back into PageStreams.
    for (const auto &stream : streams_) stream->offer(event);
}

void PageStreams::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto &stream : streams_) stream->close();
    streams_.clear();
}

}  // namespace jb::serve::fleet
