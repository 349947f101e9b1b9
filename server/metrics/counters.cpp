// The counts the metrics take from events.
#include "counters.h"

namespace jb::serve::metrics {
namespace {

using namespace std::chrono;

// The poll rate is measured over windows of at least this long, so that
// it reads the same whoever scrapes and how often.
constexpr milliseconds kRateWindow{1000};

// Indexed by the value of Outcome, so the order must follow the enum's; these texts become the
// outcome label in the metrics.
constexpr std::array<const char *, kOutcomes> kOutcomeNames = {"ok", "failed", "dropped"};

Outcome outcome_of(const jb_command_outcome &outcome) {
    // Tested before the result, so a dropped command counts as dropped whatever its result field
    // holds.
    if (outcome.status == JB_COMMAND_DROPPED) return Outcome::dropped;
    return outcome.result == 0 ? Outcome::ok : Outcome::failed;
}

}  // namespace

const char *outcome_name(Outcome outcome) {
    const auto index = static_cast<std::size_t>(outcome);
    return index < kOutcomeNames.size() ? kOutcomeNames[index] : "unknown";
}

// One load's counts, written on its watch thread.
struct Counters::Followed {
    const Load *load = nullptr;
    mutable std::mutex mutex;
    LoadCounts counts;
    uint64_t window_polls = 0;  // polls_ok at the window's start
    steady_clock::time_point window_start{};
    bool window_open = false;
    LoadEvents::Subscription subscription;  // last: gone before the rest

    void take(const LoadEvent &event) {
        std::lock_guard lock(mutex);
        if (event.kind == LoadEvent::Kind::outcome) {
            // An out-of-range kind would index past the array, so it is counted in the JB_CMD_NONE
            // row, which write_link leaves out.
            const jb_command_kind kind =
                event.outcome.kind < kCommandKinds ? event.outcome.kind : jb_command_kind{JB_CMD_NONE};
            ++counts.commands[kind][static_cast<std::size_t>(outcome_of(event.outcome))];
        } else if (event.kind == LoadEvent::Kind::snapshot) {
            const auto now = steady_clock::now();
            const uint64_t polls = event.snapshot.polls_ok;
            // The first snapshot only opens a window, so the rate stays 0 until the second one
            // closes it.
            if (window_open) {
                const double seconds = duration<double>(now - window_start).count();
                // With 1000 polls at the start and 1010 after 1.25 s, the rate is 8 Hz. A window
                // of no length gives 0 rather than a division by zero.
                counts.poll_rate_hz = seconds > 0 ? static_cast<double>(polls - window_polls) / seconds : 0;
            }
            window_polls = polls;
            window_start = now;
            window_open = true;
        }
    }
};

Counters::Counters(const Loads &loads, std::string node) : node_(std::move(node)) {
    for (const auto &load : loads.all()) {
        auto followed = std::make_unique<Followed>();
        followed->load = load.get();
        // The callback keeps this pointer. It stays valid while followed_ grows, since only the
        // unique_ptr moves and not the object.
        Followed *raw = followed.get();
        followed->subscription =
            load->events().subscribe([raw](const LoadEvent &event) { raw->take(event); }, kRateWindow,
                                     LoadEvents::SnapshotJson::unread);
        followed_.push_back(std::move(followed));
    }
}

// Defined here because destroying followed_ needs the complete Followed, which the header only
// declares.
Counters::~Counters() = default;

void Counters::count_http_request(int status) {
    std::lock_guard lock(mutex_);
    ++http_requests_[status];
}

LoadCounts Counters::load(const Load &load) const {
    // followed_ is filled in the constructor and not changed afterwards, so the search needs no
    // lock; only the counts do.
    for (const auto &followed : followed_) {
        if (followed->load != &load) continue;
        std::lock_guard lock(followed->mutex);
        return followed->counts;
    }
    return {};
}

ServerCounts Counters::server() const {
    ServerCounts counts;
    {
        std::lock_guard lock(mutex_);
        counts.http_requests = http_requests_;
    }
    counts.event_streams = event_streams_;
    counts.mqtt_configured = mqtt_configured_;
    counts.mqtt_connected = mqtt_connected_;
    return counts;
}

}  // namespace jb::serve::metrics
