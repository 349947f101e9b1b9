// `joulebrake fleet`: one MQTT connection that follows every node and load
// under the prefix, and one HTTP listener for the page. Commands go out as
// MQTT 5 requests on the nodes' own command topics, so the broker's access
// rules decide who may act; the page is told when they refuse.
#include <httplib.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "command_json.h"
#include "failure.h"
#include "fleet_options.h"
#include "fleet_view.h"
#include "http/access.h"
#include "http/body_reader.h"
#include "http/guarded_server.h"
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
constexpr std::size_t kThreads = kMostStreams + 16;  // every open stream holds a thread
// As the server's own page: the guard's deadline for each request, share per
// address and room made for newcomers while the pool is full.
constexpr http::ConnectionLimits kLimits{.threads = kThreads};
constexpr milliseconds kBatchInterval{50};           // the dashboard's pace: 20 updates a second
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

void send_json(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message,
                const std::string &kind = "") {
    JsonObject o;
    o.add_text("error", message);
    if (!kind.empty()) o.add_text("error_kind", kind);
    send_json(res, status, o.text());
}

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
        configure_http();
        port_ = listen.port == 0 ? http_.bind_to_any_port(listen.host)
                                 : (http_.bind_to_port(listen.host, listen.port) ? listen.port : -1);
        if (port_ < 0) host::fail("cannot listen on " + options.listen);
        http_.widen_backlog();
        // Returns once the loop has begun: httplib's stop() does nothing to one that has not.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        http_thread_ = std::thread([this, ended] {
            http_.listen_after_bind();
            *ended = true;
        });
        while (!http_.is_running() && !*ended) std::this_thread::sleep_for(milliseconds(1));
    }

    ~Fleet() {
        streams_.close_all();
        http_.stop();
        if (http_thread_.joinable()) http_thread_.join();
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
            probe_correlation_ = requests_.open();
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
            requests_.wait(correlation, milliseconds(0));  // nobody waits for the probe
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

    // ---- the page's side, on the HTTP threads ----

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

    void configure_http() {
        http_.set_payload_max_length(kLargestBody);
        http_.set_keep_alive_timeout(1);
        http_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            const std::optional<http::Refusal> refusal =
                access_.admit(req.method, req.path, req.get_header_value("Host"),
                              req.get_header_value("Authorization"), req.get_header_value("Origin"));
            if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
            // Refused on its head: what is left of the request is never read.
            res.set_header("Connection", "close");
            http::GuardedServer::close_after_reply();
            if (req.path.starts_with("/api")) res.set_header("Cache-Control", "no-store");
            if (refusal->wants_token) res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, refusal->status, refusal->message);
            return httplib::Server::HandlerResponse::Handled;
        });
        http_.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                // What is left of a request httplib refused is no next request.
                http::GuardedServer::close_after_reply();
                send_error(
                    res, res.status,
                    res.status == 413 ? too_large("the body") : "HTTP status " + std::to_string(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        // The page's own files, and the dashboard's that it shares: the chart library, the style.
        std::vector<const web::Asset *> files;
        for (const web::Asset &asset : web::fleet_assets()) files.push_back(&asset);
        for (const web::Asset &asset : web::assets())
            if (asset.path == "/uplot.js" || asset.path == "/uplot.css" || asset.path == "/dashboard.css")
                files.push_back(&asset);
        for (const web::Asset *file : files) {
            const web::Asset &asset = *file;
            http_.Get(std::string(asset.path), [&asset](const httplib::Request &, httplib::Response &res) {
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
                res.set_header("X-Frame-Options", "DENY");
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_content(asset.content.data(), asset.content.size(),
                                (std::string(asset.content_type) + "; charset=utf-8").c_str());
            });
        }
        http_.Get("/api/fleet", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(view_mutex_);
            send_json(res, 200, fleet_json_locked());
        });
        http_.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) { stream(res); });
        http_.Post(R"(/api/nodes/([^/]+)/loads/([^/]+)/commands)",
                   http::with_body([this](const httplib::Request &req, const std::string &body,
                                          httplib::Response &res) {
                       command(req.matches[1].str(), req.matches[2].str(), body, res);
                   }));
        const auto unknown = [](const httplib::Request &req, httplib::Response &res) {
            send_error(res, 404, "no such resource: " + req.method + " " + req.path);
        };
        http_.Get(R"(/api(/.*)?)", unknown);
        http_.Post(".*", [unknown](const httplib::Request &req, httplib::Response &res,
                                   const httplib::ContentReader &) { unknown(req, res); });
    }

    // The whole view first, then its changes, under one lock: nothing falls between.
    void stream(httplib::Response &res) {
        std::shared_ptr<PageStream> client;
        {
            std::lock_guard lock(view_mutex_);
            client = streams_.open("event: fleet\ndata: " + fleet_json_locked() + "\n\n");
        }
        if (!client) return send_error(res, 503, "too many event streams are open");
        http::GuardedServer::stream_reply();
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t, httplib::DataSink &sink) {
                const std::optional<std::string> text = client->next(kKeepaliveInterval, kBatchInterval);
                if (!text) return false;
                const std::string &out = text->empty() ? std::string(": keepalive\n\n") : *text;
                return sink.write(out.data(), out.size());
            },
            [this, client](bool) { streams_.remove(client); });
    }

    // The page's command, as the node's command topic takes it: the HTTP
    // API's body, checked by the node, never here.
    void command(const std::string &node, const std::string &load, const std::string &body,
                 httplib::Response &res) {
        for (const std::string *name : {&node, &load})
            if (const std::string problem = mqtt::topic_level_problem(*name); !problem.empty())
                return send_error(res, 400, "'" + *name + "' " + problem, "argument");
        if (body.empty()) return send_error(res, 400, "a command needs a JSON body", "argument");
        const std::string topic = settings_.prefix + "/" + node + "/" + load + "/cmd";
        const std::string correlation = requests_.open();
        if (!connection_->publish({topic, body, 1, false, &correlation, &reply_topic_, kCommandExpiryS})) {
            requests_.wait(correlation, milliseconds(0));
            return send_error(res, 503, "no connection to the broker", "broker");
        }
        const Answer answer = requests_.wait(correlation, kCommandLimit);
        JsonObject reply;
        reply.add_text("node", node).add_text("load", load);
        switch (answer.what) {
        case Answer::What::outcome: return send_json(res, 200, reply.add_json("outcome", answer.text).text());
        case Answer::What::refused:
            return send_error(res, 403, "the broker refused the command: " + answer.text, "broker");
        case Answer::What::none:
            return send_error(res, 504,
                              "no answer from " + node + " within " +
                                  std::to_string(kCommandLimit.count() / 1000) + " s (is it online?)",
                              "timeout");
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
    http::GuardedServer http_{kLimits};
    std::thread http_thread_;
    int port_ = -1;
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
