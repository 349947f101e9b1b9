// Event stream clients.
#include "event_stream.h"

#include <algorithm>

namespace jb::serve::http {

void EventClient::offer(const LoadEvent &event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (event.kind != LoadEvent::Kind::outcome) {
            // Snapshots and progress: the latest of each per load, since each holds all before it.
            auto &latest = event.kind == LoadEvent::Kind::snapshot ? snapshots_ : procedures_;
            auto slot = std::find_if(latest.begin(), latest.end(),
                                     [&](const auto &entry) { return entry.first == event.load; });
            if (slot == latest.end())
                latest.emplace_back(event.load, event.json);
            else
                slot->second = event.json;
        } else if (outcomes_.size() < outcome_capacity_) {
            outcomes_.push_back(event.json);
        } else {
            closed_ = true;  // fell behind: it would miss an outcome
        }
    }
    ready_.notify_one();
}

std::optional<std::string> EventClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !snapshots_.empty() || !outcomes_.empty() ||
                                              !procedures_.empty(); });
    if (closed_) return std::nullopt;
    std::string text;
    // Outcomes first: the snapshot waiting may already show their effect.
    for (const auto &outcome : outcomes_)
        text.append("event: outcome\ndata: ").append(*outcome).append("\n\n");
    outcomes_.clear();
    for (const auto &[load, snapshot] : snapshots_)
        text.append("event: snapshot\ndata: ").append(*snapshot).append("\n\n");
    snapshots_.clear();
    for (const auto &[load, progress] : procedures_)
        text.append("event: procedure\ndata: ").append(*progress).append("\n\n");
    procedures_.clear();
    return text;
}

void EventClient::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::shared_ptr<EventClient> EventClients::open(std::size_t outcome_capacity) {
    std::lock_guard lock(mutex_);
    if (closed_ || clients_.size() >= capacity_) return nullptr;
    auto client = std::make_shared<EventClient>(outcome_capacity);
    clients_.insert(client);
    return client;
}

void EventClients::remove(const std::shared_ptr<EventClient> &client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
}

void EventClients::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto &client : clients_) client->close();
}

}  // namespace jb::serve::http
