// `joulebrake fleet`: one MQTT connection that follows every node and load
// under the prefix, and one HTTP listener for the page. Commands go out as
// MQTT 5 requests on the nodes' own command topics, so the broker's access
// rules decide who may act; the page is told when they refuse.
#include <mqtt_protocol.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "command_json.h"
#include "event_loop.h"
#include "failure.h"
#include "fleet_options.h"
#include "fleet_view.h"
#include "http/access.h"
#include "http/http_server.h"
#include "http/url_file.h"
#include "mqtt/connection.h"
#include "page_streams.h"
#include "report_format.h"
#include "requests.h"
#include "stop_signals.h"
#include "token.h"
#include "web_assets.h"

namespace jb::serve::fleet {
namespace {

using host::JsonObject;
using namespace std::chrono;

constexpr std::size_t kMostStreams = 64;
// As the server's own page: a deadline for each request, a share per address.
constexpr http::ServerLimits kLimits{.largest_body = kLargestBody};
constexpr milliseconds kBatchInterval{50};  // the dashboard's pace: 20 updates a second
constexpr milliseconds kKeepaliveInterval{15000};
// The broker's messages are read in bursts, one wake for many: within
// the page's batch interval, so that a report still reaches it in time.
constexpr int kReadGatherMs = 10;
// How long a page's command waits for the node's outcome.
constexpr milliseconds kCommandLimit{10000};
// A command still in the broker after this long (its node away) expires there.
constexpr uint32_t kCommandExpiryS = 10;
constexpr int kNotAuthorized = MQTT_RC_NOT_AUTHORIZED;
// A command topic no server answers: whether the broker lets us write to
// the nodes' command topics, asked without touching a load.
constexpr const char *kProbeLevel = "-fleet-probe-";

using http::api_error;
using http::api_reply;

// A page's event stream.
class FleetStream final : public http::Stream {
public:
    FleetStream(std::shared_ptr<PageStream> stream, PageStreams &streams)
        : stream_(std::move(stream)), streams_(streams) {}
    ~FleetStream() override { streams_.remove(stream_); }
    bool take(std::string &out, Clock::time_point &again) override {
        return stream_->take(out, again, kBatchInterval, kKeepaliveInterval);
    }

private:
    std::shared_ptr<PageStream> stream_;
    PageStreams &streams_;
};

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
    return name;
}

// This fleet's own client id: two pages on one host, or one restarted, never
// take each other's session.
std::string client_id(const std::string &prefix) {
    std::string id = prefix + "-fleet-" + host_name() + "-" + std::to_string(::getpid());
    for (char &c : id)
        if (c == '/' || c == '+' || c == '#') c = '-';
    return id;
}

class Fleet {
public:
    Fleet(const FleetOptions &options, const mqtt::Settings &settings, const http::ListenAddress &listen,
          const std::string &token, std::function<void(const std::string &)> fail)
        : settings_(settings),
          read_only_(options.read_only),
          view_(settings.prefix),
          streams_(kMostStreams),
          access_(token, listen, options.allow_hosts),
          fail_(std::move(fail)) {
        reply_topic_ =
            "replies/" + (settings.user.empty() ? std::string() : settings.user + "/") + settings.client_id;
        if (read_only_) {
            controls_ = false;
            access_reason_ = "read-only (--read-only)";
        }
        mqtt::Connection::Events events;
        events.connected = [this](bool) { on_connected(); };
        events.message = [this](const mqtt::Message &m) { on_message(m); };
        events.lost = [](const std::string &reason) {
            log("fleet: no connection to the broker: " + reason + "; trying again");
        };
        events.fatal = [this](const std::string &reason) { fail_("mqtt: " + reason); };
        events.log = [](const std::string &line) { log(line); };
        events.acknowledged = [this](const std::string &correlation, int reason, const std::string &text) {
            on_acknowledged(correlation, reason, text);
        };
        connection_ =
            std::make_unique<mqtt::Connection>(settings_, mqtt::Connection::Will{}, std::move(events));
        connection_->start();
        http_.emplace(loop_, http::listen_tcp(listen.host, listen.port, port_), kLimits, routes());
    }

    ~Fleet() {
        streams_.close_all();
        http_.reset();
        connection_->stop(milliseconds(1000));
    }

    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    int port() const { return port_; }

private:
    static void log(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

    // ---- the broker's side, on the connection's thread ----

    void on_connected() {
        log("fleet: connected to the broker as " + settings_.client_id);
        for (const std::string &filter : view_.filters()) connection_->subscribe(filter, 1, 0);
        connection_->subscribe(reply_topic_, 1, 0);
        if (read_only_) return;
        static const std::string probe = "{}";
        probe_topic_ = settings_.prefix + "/" + kProbeLevel + "/" + kProbeLevel + "/cmd";
        {
            std::lock_guard lock(view_mutex_);
            probe_correlation_ = requests_.open(nullptr, steady_clock::now() + kCommandLimit);
        }
        connection_->publish({probe_topic_, probe, 1, false, &probe_correlation_, &reply_topic_, 1});
    }

    void on_message(const mqtt::Message &m) {
        if (m.topic == reply_topic_) {
            if (m.correlation)
                requests_.answer(*m.correlation, {Answer::What::outcome, std::string(m.payload)});
            return;
        }
        std::lock_guard lock(view_mutex_);
        if (const std::optional<FleetEvent> event = view_.take(m.topic, m.payload)) streams_.offer(*event);
    }

    void on_acknowledged(const std::string &correlation, int reason, const std::string &text) {
        const bool refused = reason >= 0x80;
        if (refused) requests_.answer(correlation, {Answer::What::refused, text});
        std::lock_guard lock(view_mutex_);
        if (correlation == probe_correlation_) {
            requests_.forget(correlation);  // nobody waits for the probe
            set_access_locked(!refused, refused ? "the broker refuses this account's commands: " + text : "");
        } else if (reason == kNotAuthorized) {
            set_access_locked(false, "the broker refused a command: " + text);
        }
    }

    void set_access_locked(bool controls, const std::string &reason) {
        if (read_only_ || controls_ == controls) return;
        controls_ = controls;
        access_reason_ = reason;
        streams_.offer(access_event(controls_, access_reason_));
        log("fleet: " + std::string(controls ? "commands allowed" : reason));
    }

    // ---- the page's side, on the event loop's thread ----

    std::string fleet_json_locked() const {
        JsonObject o;
        if (controls_)
            o.add_bool("controls", *controls_);
        else
            o.add_null("controls");
        o.add_text("access", access_reason_)
            .add_text("prefix", settings_.prefix)
            .add_text("user", settings_.user);
        std::string text = o.text();
        text.back() = ',';
        const std::string nodes = view_.snapshot_json();  // {"nodes":[...]}
        return text + nodes.substr(1);
    }

    http::Routes routes() {
        http::Routes routes;
        routes.admit = [this](const http::Request &req) { return http::admission(access_, req); };
        routes.handle = [this](const http::Request &req, const std::shared_ptr<http::Exchange> &exchange) {
            route(req, exchange);
        };
        return routes;
    }

    void route(const http::Request &req, const std::shared_ptr<http::Exchange> &exchange) {
        const std::string_view path = req.path;
        if (req.is_get()) {
            if (const web::Asset *asset = file(path)) return exchange->reply(http::asset_reply(*asset));
            if (path == "/api/fleet") {
                std::lock_guard lock(view_mutex_);
                return exchange->reply(api_reply(200, fleet_json_locked()));
            }
            if (path == "/api/events") return stream(exchange);
        }
        // /api/nodes/NODE/loads/LOAD/commands
        constexpr std::string_view nodes = "/api/nodes/", loads = "/loads/", commands = "/commands";
        if (req.method == "POST" && path.starts_with(nodes) && path.ends_with(commands)) {
            std::string_view rest = path.substr(nodes.size(), path.size() - nodes.size() - commands.size());
            const std::size_t at = rest.find(loads);
            if (at != std::string_view::npos && at > 0 && at + loads.size() < rest.size()) {
                const std::string_view node = rest.substr(0, at), load = rest.substr(at + loads.size());
                if (node.find('/') == std::string_view::npos && load.find('/') == std::string_view::npos)
                    return command(std::string(node), std::string(load), req.body, exchange);
            }
        }
        exchange->reply(api_error(404, "no such resource: " + req.method + " " + req.path));
    }

    // The page's own files, and the dashboard's that it shares: the chart
    // library, the style, the common code and the drawing.
    static const web::Asset *file(std::string_view path) {
        for (const web::Asset &asset : web::fleet_assets())
            if (asset.path == path) return &asset;
        constexpr std::array<std::string_view, 5> kShared = {"/uplot.js", "/uplot.css", "/dashboard.css",
                                                             "/page_common.js", "/paint.js"};
        if (std::ranges::find(kShared, path) == kShared.end()) return nullptr;
        for (const web::Asset &asset : web::assets())
            if (asset.path == path) return &asset;
        return nullptr;
    }

    // The whole view first, then its changes, under one lock: nothing falls between.
    void stream(const std::shared_ptr<http::Exchange> &exchange) {
        std::shared_ptr<PageStream> client;
        {
            std::lock_guard lock(view_mutex_);
            client = streams_.open("event: fleet\ndata: " + fleet_json_locked() + "\n\n",
                                   [weak = std::weak_ptr<http::Exchange>(exchange)] {
                                       if (const std::shared_ptr<http::Exchange> held = weak.lock())
                                           held->wake();
                                   });
        }
        if (!client) return exchange->reply(api_error(503, "too many event streams are open"));
        exchange->stream(http::event_stream_head(),
                         std::make_shared<FleetStream>(std::move(client), streams_));
    }

    // The page's command, as the node's command topic takes it: the HTTP
    // API's body, checked by the node, never here.
    void command(const std::string &node, const std::string &load, const std::string &body,
                 const std::shared_ptr<http::Exchange> &exchange) {
        for (const std::string *name : {&node, &load})
            if (const std::string problem = mqtt::topic_level_problem(*name); !problem.empty())
                return exchange->reply(api_error(400, "'" + *name + "' " + problem, "argument"));
        if (body.empty()) return exchange->reply(api_error(400, "a command needs a JSON body", "argument"));
        const std::string topic = settings_.prefix + "/" + node + "/" + load + "/cmd";
        const steady_clock::time_point until = steady_clock::now() + kCommandLimit;
        const std::string correlation = requests_.open(
            [exchange, node, load](const Answer &answer) {
                JsonObject reply;
                reply.add_text("node", node).add_text("load", load);
                if (answer.what == Answer::What::outcome)
                    return exchange->reply(api_reply(200, reply.add_json("outcome", answer.text).text()));
                exchange->reply(api_error(403, "the broker refused the command: " + answer.text, "broker"));
            },
            until);
        exchange->expire(until,
                         api_error(504,
                                   "no answer from " + node + " within " +
                                       std::to_string(kCommandLimit.count() / 1000) + " s (is it online?)",
                                   "timeout"));
        if (!connection_->publish({topic, body, 1, false, &correlation, &reply_topic_, kCommandExpiryS})) {
            requests_.forget(correlation);
            exchange->reply(api_error(503, "no connection to the broker", "broker"));
        }
    }

    mqtt::Settings settings_;
    bool read_only_;
    std::string reply_topic_, probe_topic_;

    std::mutex view_mutex_;  // the view, the access state, and opening a stream
    FleetView view_;
    std::optional<bool> controls_;  // unknown until the broker answers the probe
    std::string access_reason_;
    std::string probe_correlation_;
    PageStreams streams_;
    Requests requests_;

    http::AccessRules access_;
    EventLoop loop_;  // the page's requests and streams
    int port_ = -1;
    std::optional<http::Server> http_;
    std::function<void(const std::string &)> fail_;
    std::unique_ptr<mqtt::Connection> connection_;  // last: stopped first, its callbacks use the rest
};

}  // namespace

int run_fleet(const FleetOptions &options) {
    host::StopSignals signals;  // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);
    mqtt::Options mqtt_options;
    mqtt_options.node = "fleet";  // names no node's topics: only the client id is its own
    mqtt_options.home_assistant = false;
    mqtt::apply(options.mqtt, mqtt_options);
    if (mqtt_options.url.empty()) host::usage_fail("fleet needs --mqtt URL, the broker");
    mqtt::Settings settings = mqtt::settle(mqtt_options);
    settings.client_id = client_id(settings.prefix);
    settings.read_gather_ms = kReadGatherMs;
    const std::optional<http::ListenAddress> listen = http::parse_listen(options.listen);
    if (!listen) host::usage_fail("--listen '" + options.listen + "': ADDR:PORT, such as 127.0.0.1:8090");
    const bool fresh = options.token_file.empty();
    const std::string token = fresh ? generate_token() : read_token_file(options.token_file);

    std::mutex failure_mutex;
    std::string failure;
    const auto fail = [&](const std::string &reason) {
        {
            std::lock_guard lock(failure_mutex);
            if (failure.empty()) failure = reason;
        }
        ::kill(::getpid(), SIGTERM);
    };
    {
        Fleet fleet(options, settings, *listen, token, fail);
        const std::string address =
            "http://" + http::url_host(listen->host) + ":" + std::to_string(fleet.port()) + "/";
        if (fresh) {
            // A fresh token is a secret: into a file of this user alone, never to the terminal.
            const std::string url_file = http::private_file_beside_socket("", "fleet.url");
            http::write_private_file(url_file, address + "?token=" + token + "\n");
            std::printf("fleet page at %s (the address with its access token: %s)\n", address.c_str(),
                        url_file.c_str());
        } else {
            std::printf("fleet page at %s\n", address.c_str());
        }
        std::fflush(stdout);
        while (signals.wait(-1) == 0) {
        }
    }
    std::lock_guard lock(failure_mutex);
    if (!failure.empty()) {
        std::fprintf(stderr, "joulebrake: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}

}  // namespace jb::serve::fleet
