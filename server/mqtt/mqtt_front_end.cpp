// The MQTT front-end: the loads' events (on the server's event loop) publish
// what changes, the connection's thread takes commands in and queues them.
#include "mqtt_front_end.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "command_json.h"
#include "connection.h"
#include "discovery.h"
#include "failure.h"
#include "json_shapes.h"
#include "recent_messages.h"
#include "topics.h"
#include "units.h"

namespace jb::serve::mqtt {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr milliseconds kStateInterval{200};  // state at most 5 times a second
constexpr milliseconds kGoodbyeLimit{2000};  // for the broker to take the offline messages
constexpr std::size_t kRememberedCommands = 4096;
constexpr int kCommandSubscription = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The wall-clock time of a moment on the monotonic clock, in Unix microseconds.
int64_t unix_us_of_monotonic(uint64_t monotonic_us) {
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t mono_now = int64_t{mono.tv_sec} * 1000000 + mono.tv_nsec / 1000;
    const int64_t wall_now = int64_t{wall.tv_sec} * 1000000 + wall.tv_nsec / 1000;
    return wall_now - (mono_now - static_cast<int64_t>(monotonic_us));
}

std::string dumped(const nlohmann::ordered_json &json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A command waiting for its outcome, and where that goes.
struct Pending {
    uint64_t id;
    std::string reply_topic;
    std::optional<std::string> correlation;
};

// One load: what was last published for it, and its commands in flight.
//
// The load's events alone publish its availability, state, reports and
// outcomes, one at a time on the event loop's thread, so they leave in order
// without a lock of ours. The connection's thread hands them commands
// through `arrived` and asks for everything again through `again`; it never
// waits for them, which may themselves be waiting for the connection's lock
// while they write.
struct Channel {
    Load *load = nullptr;
    LoadTopics topics;
    int expire_after_s = 10;

    std::mutex mutex;              // guards arrived only, and is held for no call
    std::vector<Pending> arrived;  // admitted by the connection's thread
    std::atomic<bool> again{false};

    // The events' own.
    std::optional<bool> available;
    uint64_t report_seq = 0;
    std::optional<jb_capabilities> discovered;  // what the discovery was published for
    bool announced = false;                     // published before the load first answered
    std::vector<Pending> pending;

    // Every change (availability, reports, outcomes, procedures), and the
    // state at most every kStateInterval: the latest one once it is due.
    LoadEvents::Subscription changes;
    LoadEvents::Subscription states;
};

}  // namespace

struct MqttFrontEnd::Impl {
    Settings settings;
    Topics topics;
    Hooks hooks;
    std::vector<std::unique_ptr<Channel>> channels;
    std::unique_ptr<Connection> connection;
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    bool stopped = false;
    // Reports and states, which the events publish held, go out in one
    // write after the round of events that published them.
    EventLoop::Source flusher;
    // Set by the first held publication after a flush; the events of several
    // loads set it, and a newcomer's first snapshot does on the subscriber's thread.
    std::atomic<bool> flush_due{false};
    // Touched by the connection's thread only.
    RecentMessages by_requester{kRememberedCommands};
    RecentMessages by_delivery{kRememberedCommands};

    Impl(const Settings &s, const std::vector<std::unique_ptr<Load>> &loads, EventLoop &loop, Hooks h)
        : settings(s), topics(s.prefix, s.node, s.ha_prefix), hooks(std::move(h)) {
        for (const auto &load : loads) {
            if (const std::string problem = topic_level_problem(load->name()); !problem.empty())
                host::usage_fail("load name '" + load->name() + "' cannot be an MQTT topic level: it " +
                                 problem);
            auto channel = std::make_unique<Channel>();
            channel->topics = topics.load(load->name());
            channel->expire_after_s = expire_after_for(load->settings().poll_interval_ms);
            channel->load = load.get();
            channels.push_back(std::move(channel));
        }
        Connection::Events events;
        events.connected = [this](bool session_present) { on_connected(session_present); };
        events.message = [this](const Message &m) { on_message(m); };
        events.lost = [this](const std::string &reason) {
            if (hooks.connection) hooks.connection(false);
            log("mqtt: no connection to the broker at " + broker_text() + ": " + reason + "; trying again");
        };
        events.fatal = [this](const std::string &reason) {
            if (hooks.fatal) hooks.fatal("mqtt: " + broker_text() + ": " + reason);
        };
        events.outage = [this] { make_every_load_safe(); };
        events.log = [this](const std::string &line) { log(line); };
        connection = std::make_unique<Connection>(settings, Connection::Will{topics.status(), "offline"},
                                                  std::move(events));
        connection->start();
        flusher = loop.add(-1, [this] {
            flush_due = false;
            connection->flush();
            return EventLoop::Clock::time_point::max();
        });
        for (auto &channel : channels) {
            Channel *ch = channel.get();
            // Every snapshot, read for what changed; its JSON is the state's
            // alone, formatted once for it and the other front-ends.
            ch->changes = ch->load->events().subscribe([this, ch](const LoadEvent &e) { on_event(*ch, e); },
                                                       milliseconds(0), LoadEvents::SnapshotJson::unread);
            ch->states = ch->load->events().subscribe(
                [this, ch](const LoadEvent &e) {
                    if (e.kind == LoadEvent::Kind::snapshot && !stopping) publish_held(ch->topics.state, *e.json, true);
                },
                kStateInterval);
        }
    }

    ~Impl() { stop(); }

    void log(const std::string &line) const {
        if (hooks.log) hooks.log(line);
    }

    std::string broker_text() const {
        return std::string(settings.broker.tls ? "mqtts://" : "mqtt://") + settings.broker.host + ":" +
               std::to_string(settings.broker.port);
    }

    Channel *find(std::string_view name) const {
        for (const auto &channel : channels)
            if (channel->load->name() == name) return channel.get();
        return nullptr;
    }

    void publish(const std::string &topic, std::string_view payload, int qos, bool retain,
                 const std::string *correlation = nullptr) const {
        connection->publish({topic, payload, qos, retain, correlation});
    }

    // From the events: at QoS 0, written with the round's others.
    void publish_held(const std::string &topic, std::string_view payload, bool retain) {
        Publication p{topic, payload, 0, retain};
        p.held = true;
        if (connection->publish(p) && !flush_due.exchange(true)) flusher.poke();
    }

    // ---- what a load publishes ----

    void on_event(Channel &ch, const LoadEvent &event) {
        if (stopping) return;
        switch (event.kind) {
        case LoadEvent::Kind::snapshot: publish_changes(ch, event.snapshot, ch.again.exchange(false)); break;
        case LoadEvent::Kind::outcome: collect_outcomes(ch, &event); break;
        case LoadEvent::Kind::procedure:
            publish(ch.topics.procedure + "/progress", *event.json, 0, false);
            // The ending also as the retained result, for who looks later.
            if (event.procedure_ended) publish(ch.topics.procedure + "/result", *event.json, 1, true);
            break;
        }
    }

    // Publishes what changed since the last call; with again, every retained
    // topic of the load whether it changed or not (after a reconnection, or
    // when Home Assistant asks).
    void publish_changes(Channel &ch, const jb_controller_snapshot &s, bool again) {
        const jb_app_state &app = s.app_state;
        if (again || ch.available != s.connected) {
            publish(ch.topics.availability, s.connected ? "online" : "offline", 1, true);
            ch.available = s.connected;
        }
        if (s.report_seq != ch.report_seq && s.has_app_state && app.has_report) {
            ch.report_seq = s.report_seq;
            publish_held(ch.topics.report,
                         report_text(ch.load->name(), s.report_seq, unix_us_of_monotonic(s.report_time_us),
                                     app.last_report),
                         false);
        }
        if (settings.home_assistant && s.has_app_state && app.has_capabilities) {
            if (again || !ch.discovered ||
                std::memcmp(&*ch.discovered, &app.capabilities, sizeof app.capabilities) != 0) {
                ch.discovered = app.capabilities;
                publish_discovery(ch, app.capabilities);
            }
        } else if (settings.home_assistant && !ch.discovered && (again || !ch.announced)) {
            // A load that has not answered yet is shown, unavailable, not left out.
            ch.announced = true;
            publish_discovery(ch, std::nullopt);
        }
        collect_outcomes(ch);
    }

    void publish_discovery(const Channel &ch, const std::optional<jb_capabilities> &caps) const {
        DiscoveryInput in{settings.ha_prefix,
                          settings.node,
                          ch.load->name(),
                          topics.status(),
                          ch.topics,
                          caps,
                          ch.expire_after_s,
                          settings.dashboard_url,
                          !settings.dashboard_url.empty()};
        for (const DiscoveryDocument &doc : discovery_documents(in))
            publish(doc.topic, dumped(doc.config), 1, true);
    }

    // Replies to the commands that have run; a command's own outcome event
    // brings its reply formatted already.
    void collect_outcomes(Channel &ch, const LoadEvent *outcome_event = nullptr) {
        {
            std::lock_guard lock(ch.mutex);
            ch.pending.insert(ch.pending.end(), std::make_move_iterator(ch.arrived.begin()),
                              std::make_move_iterator(ch.arrived.end()));
            ch.arrived.clear();
        }
        auto done = std::remove_if(ch.pending.begin(), ch.pending.end(), [&](const Pending &p) {
            if (outcome_event != nullptr && outcome_event->outcome.id == p.id) {
                reply(p.reply_topic, p.correlation ? &*p.correlation : nullptr, *outcome_event->json);
                return true;
            }
            jb_command_outcome outcome;
            const int rc = ch.load->outcome(p.id, outcome);
            if (rc == 1) return false;
            const std::string body =
                rc == 0
                    ? Load::outcome_json(ch.load->name(), outcome).text()
                    : refusal_text(ch.load->name(), nullptr,
                                   "the outcome of command " + std::to_string(p.id) + " is no longer known",
                                   JB_ERR_NOT_FOUND);
            reply(p.reply_topic, p.correlation ? &*p.correlation : nullptr, body);
            return true;
        });
        ch.pending.erase(done, ch.pending.end());
    }

    void reply(const std::string &topic, const std::string *correlation, const std::string &body) const {
        // QoS 2: with persistent sessions on both sides, an outcome reaches
        // its requester once, across broker restarts.
        publish(topic, body, 2, false, correlation);
    }

    // ---- the connection's events, on its thread ----

    void on_connected(bool session_present) {
        if (hooks.connection) hooks.connection(true);
        log("mqtt: connected to " + broker_text() + " as " + settings.client_id +
            (session_present ? " (session resumed)" : ""));
        // A new session has new packet identifiers: the old ones say nothing.
        if (!session_present) by_delivery.clear();
        connection->subscribe(topics.command_filter(), 1, kCommandSubscription);
        connection->subscribe(topics.set_filter(), 1, kCommandSubscription);
        connection->subscribe(topics.safe_filter(), 1, kCommandSubscription);
        if (settings.home_assistant)
            connection->subscribe(topics.ha_status(), 1, MQTT_SUB_OPT_SEND_RETAIN_NEVER);
        publish(topics.status(), online_status(settings.dashboard_url), 1, true);
        publish_everything_again();
    }

    // Each load publishes its retained topics again, soon.
    void publish_everything_again() {
        for (const auto &channel : channels) {
            channel->again = true;
            channel->load->events().resend();
        }
    }

    void on_message(const Message &m) {
        if (stopping) return;
        if (settings.home_assistant && m.topic == topics.ha_status()) {
            on_home_assistant_status(m);
            return;
        }
        const std::optional<Inbound> in = topics.parse(m.topic);
        if (in && !redelivered(m)) on_command(m, *in);
    }

    // Home Assistant came back: it has forgotten every entity.
    void on_home_assistant_status(const Message &m) {
        if (trimmed(m.payload) == "online") publish_everything_again();
    }

    // A message seen before is a redelivery: it was run or refused once.
    bool redelivered(const Message &m) {
        if (m.correlation)
            return !by_requester.first_time(
                requester_identity(m.response_topic.value_or(""), *m.correlation));
        return m.qos > 0 && !by_delivery.first_time(delivery_identity(m.packet_id, m.topic, m.payload));
    }

    struct Refusal {
        std::string text;  // empty: none
        jb_error_kind kind = JB_ERR_ARGUMENT;
    };

    // Where the outcome goes: the requester's response topic when it may
    // have it, else the load's outcome topic; a response topic it may not
    // have is a refusal.
    std::string reply_topic_for(const Message &m, const Inbound &in, const Channel *ch,
                                Refusal &refusal) const {
        const std::string own = ch != nullptr ? ch->topics.outcome : topics.load(in.load).outcome;
        if (!m.response_topic) return own;
        if (mosquitto_pub_topic_check(m.response_topic->c_str()) != MOSQ_ERR_SUCCESS)
            refusal.text = "the response topic is not a topic one can publish to";
        else if (topics.is_own(*m.response_topic))
            refusal.text = "the response topic lies inside this server's own topics";
        else
            return *m.response_topic;
        return own;
    }

    // What the message itself rules out, before its payload is read.
    Refusal envelope_refusal(const Message &m, const Inbound &in, const Channel *ch) const {
        if (ch == nullptr)
            return {"no load called '" + host::excerpt(in.load) + "' on " + settings.node, JB_ERR_NOT_FOUND};
        if (m.retain) return {"a retained command is never run: publish it without retain"};
        if (m.expiry_s && *m.expiry_s == 0) return {"the command expired before it arrived", JB_ERR_TIMEOUT};
        // Before anything reads it: a payload of any size reached us whole.
        if (m.payload.size() > kLargestBody)
            return {too_large("the payload (" + std::to_string(m.payload.size()) + " bytes)")};
        return {};
    }

    // A command on one of a load's topics: refused with its reason, or
    // admitted and answered with its own outcome.
    void on_command(const Message &m, const Inbound &in) {
        Channel *ch = find(in.load);
        Refusal refusal;
        const std::string reply_topic = reply_topic_for(m, in, ch, refusal);
        if (refusal.text.empty()) refusal = envelope_refusal(m, in, ch);
        const ParsedCommand parsed = refusal.text.empty() ? parse(in, m.payload) : ParsedCommand{};
        if (refusal.text.empty() && !parsed.error.empty()) refusal.text = parsed.error;
        const std::string *correlation = m.correlation ? &*m.correlation : nullptr;
        const std::string name = ch != nullptr ? ch->load->name() : host::excerpt(in.load);
        const char *kind = parsed.request.kind != JB_CMD_NONE
                               ? jb_controller_command_kind_name(parsed.request.kind)
                               : nullptr;
        if (!refusal.text.empty()) {
            reply(reply_topic, correlation, refusal_text(name, kind, refusal.text, refusal.kind));
            return;
        }

        const Admission admission = ch->load->queue(parsed.request);
        if (!admission.admitted) {
            reply(reply_topic, correlation, refusal_text(name, kind, admission.error, admission.error_kind));
            return;
        }
        const uint64_t id = admission.id;
        {
            std::lock_guard lock(ch->mutex);
            ch->arrived.push_back({id, reply_topic, m.correlation});
        }
        // It may have run before the events' last look at arrived: then its
        // outcome event has gone by already, and the reply is ours to send,
        // unless the events took the command meanwhile.
        jb_command_outcome outcome;
        if (ch->load->outcome(id, outcome) != 0) return;
        {
            std::lock_guard lock(ch->mutex);
            const auto mine = std::find_if(ch->arrived.begin(), ch->arrived.end(),
                                           [id](const Pending &p) { return p.id == id; });
            if (mine == ch->arrived.end()) return;
            ch->arrived.erase(mine);
        }
        reply(reply_topic, correlation, Load::outcome_json(name, outcome).text());
    }

    static ParsedCommand parse(const Inbound &in, std::string_view payload) {
        switch (in.kind) {
        case Inbound::Kind::command: return command_from_text(payload);
        case Inbound::Kind::set_target: return target_command(JB_CMD_SET_TARGET, in.mode, trimmed(payload));
        case Inbound::Kind::safe: {
            ParsedCommand p;
            p.request.kind = JB_CMD_SAFE;
            return p;
        }
        case Inbound::Kind::set_input: {
            ParsedCommand p;
            const std::string word = upper(trimmed(payload));
            if (word == "ON")
                p.request.kind = JB_CMD_RESTORE_TARGET;  // the latest non-zero target again
            else if (word == "OFF")
                p.request.kind = JB_CMD_LOAD_OFF;
            else
                p.error = "input: ON or OFF, not '" + host::excerpt(trimmed(payload)) + "'";
            return p;
        }
        }
        return {};
    }

    void make_every_load_safe() {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(*settings.safe_after_ms) / 1000.0);
        log(std::string("mqtt: the broker has been out of reach for ") + seconds +
            " s: making every load safe");
        for (const auto &channel : channels) {
            jb_command_request safe{};
            safe.kind = JB_CMD_SAFE;
            if (const Admission admission = channel->load->queue(safe); !admission.admitted)
                log("mqtt: " + channel->load->name() + ": cannot queue safe: " + admission.error);
        }
    }

    void stop() {
        std::lock_guard lock(stop_mutex);
        if (stopped) return;
        stopped = true;
        stopping = true;
        for (const auto &channel : channels) {
            channel->changes.reset();  // no event publishes after these
            channel->states.reset();
        }
        flusher.reset();
        for (const auto &channel : channels) publish(channel->topics.availability, "offline", 1, true);
        publish(topics.status(), "offline", 1, true);
        connection->stop(kGoodbyeLimit);
    }
};

MqttFrontEnd::MqttFrontEnd(const Settings &settings, const std::vector<std::unique_ptr<Load>> &loads,
                           EventLoop &loop, Hooks hooks)
    : impl_(std::make_unique<Impl>(settings, loads, loop, std::move(hooks))) {}

MqttFrontEnd::~MqttFrontEnd() = default;

void MqttFrontEnd::stop() {
    impl_->stop();
}

}  // namespace jb::serve::mqtt
