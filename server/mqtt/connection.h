// One MQTT v5 connection to the broker, kept up by a thread of its own with
// libmosquitto: connect, reconnect with backoff, and hand what happens to the
// front-end as events. Losing the broker is an event, never a reason to stop;
// a broker that refuses our credentials or a certificate that does not verify
// is final and ends the connection's attempts.
#ifndef JOULEBRAKE_SERVE_MQTT_CONNECTION_H
#define JOULEBRAKE_SERVE_MQTT_CONNECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"

struct mosquitto;

namespace jb::serve::mqtt {

// A message as it came in, with the MQTT 5 properties the front-end reads.
struct Message {
    std::string topic;
    // libmosquitto's own copy, valid for the message event only: a payload
    // of any length costs no copy before the front-end looks at its size.
    std::string_view payload;
    int packet_id = 0;
    int qos = 0;
    bool retain = false;
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation;
    std::optional<uint32_t> expiry_s;  // what is left of its message expiry
};

// A message to send. The correlation data and response topic, when present,
// go out as the MQTT 5 properties (a reply carries its request's correlation;
// a request names where its reply goes). expiry_s, when not 0, is the
// message expiry interval.
struct Publication {
    const std::string &topic;
    std::string_view payload;
    int qos = 0;
    bool retain = false;
    const std::string *correlation = nullptr;
    const std::string *response_topic = nullptr;
    uint32_t expiry_s = 0;
    // QoS 0 only: it waits for the publisher's flush(), soon, instead of
    // waking the connection's thread, so that a batch goes as one write.
    bool held = false;
};

class Connection {
public:
    // Called on the connection's thread, one at a time; they may publish and
    // subscribe but must not block.
    struct Events {
        std::function<void(bool session_present)> connected;
        std::function<void(const Message &)> message;
        std::function<void(const std::string &reason)> lost;
        // The broker turned us away for good (credentials, a certificate);
        // nothing is tried again.
        std::function<void(const std::string &reason)> fatal;
        // The broker has been out of reach for Settings::safe_after_ms; once
        // per outage.
        std::function<void()> outage;
        std::function<void(const std::string &line)> log;
        // The broker's answer to a QoS 1 or 2 publication that carried
        // correlation data: its reason code (0 taken, 0x10 no subscriber,
        // 0x80 and above refused, such as 0x87 by the access rules) and text.
        // Only when set; a publication lost with its connection has none.
        std::function<void(const std::string &correlation, int reason, const std::string &text)> acknowledged;
    };

    // An empty topic: no will.
    struct Will {
        std::string topic;
        std::string payload;
    };

    // Nothing connects before start(). Throws Failure when libmosquitto
    // cannot be set up with the settings (a TLS file it refuses, say).
    Connection(const Settings &settings, Will will, Events events);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Starts the thread; its first attempt begins at once.
    void start();

    // Hands a message to the connection's thread; any thread, never blocks
    // on the network. QoS 1 and 2 messages are kept across a lost
    // connection and sent after the reconnection; QoS 0 ones are dropped
    // while there is none. False when it was dropped.
    bool publish(const Publication &publication);
    // Writes the held publications (and whatever else waits); the thread's
    // when the socket is busy. Any thread; never blocks on the network.
    void flush();
    // From the connected event: a subscription with MQTT 5 options.
    void subscribe(const std::string &filter, int qos, int options);

    // Ends the connection: waits up to limit for the broker to acknowledge
    // what was published so far (when connected), disconnects ending the
    // session, so that nothing queues up for a server that is gone, and
    // joins the thread. Idempotent.
    void stop(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;
    struct Handle;
    struct Outgoing {
        std::string topic, payload, correlation, response_topic;
        bool has_correlation, has_response_topic;
        int qos;
        bool retain;
        uint32_t expiry_s;
    };

    void run();
    void serve_socket(std::unique_lock<std::mutex> &lock);
    void queue_outbox();
    int send_now(const Publication &publication);
    int write_queued();
    void say_goodbye(std::unique_lock<std::mutex> &lock);
    bool reset_previous_session();
    bool attempt();
    void wake();
    void on_connect(int reason, int flags);
    void on_disconnect(int reason);
    void on_publish(int mid, int reason);
    void on_message(const void *message, const void *properties);
    void on_log(int level, const char *text);
    void note_loss_locked(const std::string &reason);
    void finish_fatal(const std::string &reason);
    std::string tls_reason(int rc) const;

    Settings settings_;
    Will will_;
    Events events_;
    // libmosquitto's client, told that its calls come from threads of ours:
    // every call on it holds io_mutex_, and it only queues what it is
    // given. The thread reads, keeps the connection alive, runs the
    // callbacks and writes what is left to it; a publisher hands its own
    // message over when nothing waits before it, and writes it at once when
    // the broker acknowledges it, or with its flush() when held. Lock order:
    // io_mutex_, then mutex_.
    std::unique_ptr<Handle> handle_;
    std::mutex io_mutex_;
    int queued_ = 0;             // under io_mutex_: publications queued since the last write
    bool write_wanted_ = false;  // under io_mutex_: the thread has been woken to write them
    std::atomic<std::thread::id> network_thread_{};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::vector<Outgoing> outbox_;  // published, not yet handed to libmosquitto
    bool stop_requested_ = false;
    std::chrono::milliseconds goodbye_limit_{0};
    bool socket_open_ = false;  // a TCP (and TLS) connection exists
    bool session_up_ = false;   // the broker accepted our CONNECT
    bool fatal_ = false;
    bool session_reset_ = false;               // the previous run's session is gone
    std::set<int> unacknowledged_;             // QoS > 0 message ids awaiting the broker
    std::map<int, std::string> correlations_;  // of those, for Events::acknowledged
    Clock::time_point next_attempt_{};
    std::chrono::milliseconds backoff_{0};
    std::optional<Clock::time_point> session_since_;  // when the broker accepted the current session
    std::optional<Clock::time_point> out_of_reach_since_;
    bool outage_reported_ = false;
    mutable std::mutex log_mutex_;
    std::string last_tls_error_;  // libmosquitto's latest error log line
    std::string last_loss_;       // printed once per run of failures
};

}  // namespace jb::serve::mqtt

#endif
