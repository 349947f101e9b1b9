// Event stream clients.
#include "event_stream.h"

#include <algorithm>
#include <utility>

namespace jb::serve::http {
namespace {

// The event's text, made by the first client that takes it: the listeners of
// an event are called one at a time, with the same event.
const EventClient::Frame &frame_of(const LoadEvent &event) {
    if (!event.sse) {
        const char *name = event.kind == LoadEvent::Kind::snapshot  ? "snapshot"
                           : event.kind == LoadEvent::Kind::outcome ? "outcome"
                                                                    : "procedure";
        event.sse = std::make_shared<const std::string>(std::string("event: ") + name +
                                                        "\ndata: " + *event.json + "\n\n");
    }
    return event.sse;
}

}  // namespace

EventClient::EventClient(std::size_t outcome_capacity, std::function<void()> bell)
    : bell_(std::move(bell)), outcome_capacity_(outcome_capacity) {}

void EventClient::offer(const LoadEvent &event) {
    bool ring = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (event.kind != LoadEvent::Kind::outcome) {
            // Snapshots and progress: the latest of each per load, since each holds all before it.
            auto &latest = event.kind == LoadEvent::Kind::snapshot ? snapshots_ : procedures_;
            auto slot = std::find_if(latest.begin(), latest.end(),
                                     [&](const auto &entry) { return entry.first == event.load; });
            if (slot == latest.end())
                latest.emplace_back(event.load, frame_of(event));
            else
                slot->second = frame_of(event);
        } else if (outcomes_.size() < outcome_capacity_) {
            outcomes_.push_back(frame_of(event));
        } else {
            closed_ = true;  // fell behind: it would miss an outcome
        }
        ring = !std::exchange(rung_, true);
    }
    if (ring) bell_();
}

std::optional<std::vector<EventClient::Frame>> EventClient::take() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    rung_ = false;
    std::vector<Frame> frames;
    frames.reserve(outcomes_.size() + snapshots_.size() + procedures_.size());
    // Outcomes first: the snapshot waiting may already show their effect.
    frames.insert(frames.end(), std::make_move_iterator(outcomes_.begin()),
                  std::make_move_iterator(outcomes_.end()));
    outcomes_.clear();
    for (auto &[load, snapshot] : snapshots_) frames.push_back(std::move(snapshot));
    snapshots_.clear();
    for (auto &[load, progress] : procedures_) frames.push_back(std::move(progress));
    procedures_.clear();
    return frames;
}

void EventClient::close() {
    bool ring = false;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ring = !std::exchange(rung_, true);
    }
    if (ring) bell_();
}

std::shared_ptr<EventClient> EventClients::open(std::size_t outcome_capacity, std::function<void()> bell) {
    std::lock_guard lock(mutex_);
    if (closed_ || clients_.size() >= capacity_) return nullptr;
    auto client = std::make_shared<EventClient>(outcome_capacity, std::move(bell));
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
