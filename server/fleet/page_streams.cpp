// Coalescing event streams for the fleet page.
#include "page_streams.h"

namespace jb::serve::fleet {

void PageStream::offer(const FleetEvent &event) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        first = waiting_.empty();
        const auto [slot, fresh] = index_.try_emplace({event.subject, event.kind}, waiting_.size());
        if (fresh)
            waiting_.push_back(event.text);
        else
            waiting_[slot->second] = event.text;
    }
    // Only the batch's first event wakes the stream: the rest join it while
    // it waits out the interval (a wake per report would cost more than the report).
    if (first) ready_.notify_one();
}

std::optional<std::string> PageStream::next(std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    if (!first_.empty()) return std::exchange(first_, {});
    if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !waiting_.empty(); })) return "";
    // What comes within the interval joins this batch.
    ready_.wait_until(lock, last_sent_ + interval, [&] { return closed_; });
    if (closed_) return std::nullopt;
    std::string out;
    for (const auto &text : waiting_) out += *text;
    waiting_.clear();
    index_.clear();
    last_sent_ = std::chrono::steady_clock::now();
    return out;
}

void PageStream::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::shared_ptr<PageStream> PageStreams::open(std::string first) {
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.size() >= capacity_) return nullptr;
    auto stream = std::make_shared<PageStream>(std::move(first));
    streams_.insert(stream);
    return stream;
}

void PageStreams::remove(const std::shared_ptr<PageStream> &stream) {
    std::lock_guard lock(mutex_);
    streams_.erase(stream);
}

void PageStreams::offer(const FleetEvent &event) {
    std::lock_guard lock(mutex_);
    for (const auto &stream : streams_) stream->offer(event);
}

void PageStreams::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto &stream : streams_) stream->close();
    streams_.clear();
}

}  // namespace jb::serve::fleet
