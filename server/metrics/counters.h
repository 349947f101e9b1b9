// What the metrics show that no snapshot holds: per load, the commands that
// ran by kind and outcome (from the load's events, whichever front-end or
// procedure queued them) and the poll rate actually kept; for the server,
// its HTTP requests by status, its open event streams and its MQTT
// connection. Front-ends report into it from any thread.
#ifndef JOULEBRAKE_SERVE_METRICS_COUNTERS_H
#define JOULEBRAKE_SERVE_METRICS_COUNTERS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../loads.h"

namespace jb::serve::metrics {

// The outcomes a command that left the queue can have.
enum class Outcome { ok, failed, dropped };
inline constexpr std::size_t kOutcomes = 3;
// jb_command_kind runs from JB_CMD_NONE to JB_CMD_GET_REPORT.
inline constexpr std::size_t kCommandKinds = JB_CMD_GET_REPORT + 1;

const char *outcome_name(Outcome outcome);

// One load's counts at one moment.
struct LoadCounts {
    std::array<std::array<uint64_t, kOutcomes>, kCommandKinds> commands{};  // [kind][outcome]
    double poll_rate_hz = 0;  // polls answered a second over the latest window
};

struct ServerCounts {
    std::map<int, uint64_t> http_requests;  // by status code
    uint64_t event_streams = 0;             // open now
    bool mqtt_configured = false;
    bool mqtt_connected = false;
};

class Counters {
public:
    // Follows every load's events until destroyed, which must happen before
    // the loads stop. node names this server in the metrics' labels.
    Counters(const Loads &loads, std::string node);
    ~Counters();
    Counters(const Counters &) = delete;
    Counters &operator=(const Counters &) = delete;

    const std::string &node() const { return node_; }

    void count_http_request(int status);
    void event_stream_opened() { ++event_streams_; }
    void event_stream_closed() { --event_streams_; }
    void mqtt_configured() { mqtt_configured_ = true; }
    void set_mqtt_connected(bool connected) { mqtt_connected_ = connected; }

    // Zeros for a load it does not follow.
    LoadCounts load(const Load &load) const;
    ServerCounts server() const;

private:
    struct Followed;

    std::string node_;
    std::vector<std::unique_ptr<Followed>> followed_;
    mutable std::mutex mutex_;  // http_requests_
    std::map<int, uint64_t> http_requests_;
    std::atomic<uint64_t> event_streams_{0};
    std::atomic<bool> mqtt_configured_{false};
    std::atomic<bool> mqtt_connected_{false};
};

}  // namespace jb::serve::metrics

#endif
