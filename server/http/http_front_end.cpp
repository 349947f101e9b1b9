// The HTTP front-end on cpp-httplib: routing and translation only. Each
// request is checked (Host, then the token for /api, then the Origin of a
// state-changing request) before it is routed, so a refused request never
// reaches a load.
#include "http_front_end.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "../command_json.h"
#include "../metrics/metrics_text.h"
#include "../procedure_json.h"
#include "../token.h"
#include "access.h"
#include "body_reader.h"
#include "controller_json.h"
#include "event_stream.h"
#include "failure.h"
#include "guarded_server.h"
#include "output_file.h"
#include "server_socket.h"
#include "units.h"
#include "url_file.h"
#include "web_assets.h"

namespace jb::serve::http {
namespace {

using host::JsonObject;
using namespace std::chrono;

constexpr std::size_t kMostEventClients = 64;
// Every open event stream holds a thread; the rest serve requests.
constexpr std::size_t kThreads = kMostEventClients + 16;
// The guard's own deadline, share and grace: a browser opens six connections
// and an event stream per page, and a few pages stay well inside a peer's share.
constexpr ConnectionLimits kNetworkLimits{.threads = kThreads};
// The local socket is this user's alone: no bound per peer.
constexpr ConnectionLimits kLocalLimits{.threads = kThreads, .per_peer = 0};
constexpr std::size_t kOutcomesPerClient = 64;
constexpr milliseconds kSnapshotInterval{50};  // at most 20 snapshots a second per stream
constexpr milliseconds kKeepaliveInterval{15000};
constexpr uint32_t kLongestWaitMs = 60000;

void send_json(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void send_json(httplib::Response &res, int status, const JsonObject &object) {
    send_json(res, status, object.text());
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, JsonObject().add_text("error", message));
}

// Refuses a socket path that a running server answers on, or that is not a
// socket; true when a file is there (left by a server that was killed).
bool check_socket_path(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISSOCK(info.st_mode)) host::fail(path + " exists and is not a socket");
    httplib::Client probe(path);
    probe.set_address_family(AF_UNIX);
    probe.set_connection_timeout(1, 0);
    if (probe.Get("/api/loads")) host::fail("another joulebrake serve runs on this host (" + path + ")");
    return true;
}

void claim_socket_path(const std::string &path) {
    if (check_socket_path(path)) ::unlink(path.c_str());
}

// The API and the metrics: what only the token's holder may read.
bool needs_token(const std::string &path) {
    return path.starts_with("/api/") || path == "/api" || path == "/metrics";
}

bool is_state_changing(const std::string &method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

class HttpFrontEnd {
public:
    // The network listener, and the local socket (when socket_path is not
    // empty) that the tool on this host uses.
    HttpFrontEnd(ServeContext &context, const ListenAddress &listen, const std::string &token,
                 const std::string &socket_path)
        : loads_(context.loads),
          history_(context.history),
          procedures_(context.procedures),
          counters_(context.counters),
          access_(token, listen, context.options.http.allow_hosts),
          streams_(kMostEventClients),
          network_(kNetworkLimits),
          local_(kLocalLimits) {
        configure(network_, false);
        port_ = listen.port == 0 ? network_.bind_to_any_port(listen.host)
                                 : (network_.bind_to_port(listen.host, listen.port) ? listen.port : -1);
        if (port_ < 0) host::fail("cannot listen on " + context.options.http.listen);
        network_.widen_backlog();
        if (!socket_path.empty()) {
            configure(local_, true);
            local_.set_address_family(AF_UNIX);
            claim_socket_path(socket_path);
            if (!local_.bind_to_port(socket_path, 80)) host::fail("cannot listen on " + socket_path);
            ::chmod(socket_path.c_str(), 0600);
            socket_path_ = socket_path;
            listen_on_thread(local_);
        }
        listen_on_thread(network_);
    }

    ~HttpFrontEnd() {
        waits_.request();  // a ?wait= in flight answers 202 now instead of holding up the stop
        streams_.close_all();
        network_.stop();
        local_.stop();
        for (std::thread &thread : threads_) thread.join();
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }

    HttpFrontEnd(const HttpFrontEnd &) = delete;
    HttpFrontEnd &operator=(const HttpFrontEnd &) = delete;

    int port() const { return port_; }

private:
    // Returns once the server's listen loop has begun: httplib's stop() does
    // nothing to a loop that has not, so a stop right after the start (a
    // failure further on) would leave its thread in accept() for ever and
    // the process unable to end.
    void listen_on_thread(httplib::Server &server) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        threads_.emplace_back([&server, ended] {
            server.listen_after_bind();
            *ended = true;
        });
        while (!server.is_running() && !*ended) std::this_thread::sleep_for(milliseconds(1));
    }

    void configure(httplib::Server &server, bool local) {
        server.set_payload_max_length(kLargestBody);
        server.set_keep_alive_timeout(1);  // an idle connection holds up the stop no longer
        // httplib's default closes a kept-alive connection after 5 requests.
        server.set_keep_alive_max_count(1000);
        server.set_logger([this](const httplib::Request &, const httplib::Response &res) {
            counters_.count_http_request(res.status);
        });
        server.set_pre_routing_handler([this, local](const httplib::Request &req, httplib::Response &res) {
            return (local || admit(req, res)) ? httplib::Server::HandlerResponse::Unhandled
                                              : httplib::Server::HandlerResponse::Handled;
        });
        // The errors httplib answers itself, as JSON like the others.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                // What is left of a request httplib refused is no next request.
                GuardedServer::close_after_reply();
                send_error(
                    res, res.status,
                    res.status == 413 ? too_large("the body") : "HTTP status " + std::to_string(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        // A failure below a handler (the history's disk) is that request's 500, as JSON.
        server.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception &failure) {
                    send_error(res, 500, failure.what());
                } catch (...) {
                    send_error(res, 500, "internal error");
                }
            });
        route(server);
    }

    // Runs with the head read and the body not: a refused request's body is
    // never read, and its connection closes after the reply.
    bool admit(const httplib::Request &req, httplib::Response &res) const {
        const auto refuse = [&res](int status, const std::string &refusal) {
            res.set_header("Connection", "close");
            GuardedServer::close_after_reply();
            send_error(res, status, refusal);
            return false;
        };
        const std::string host = req.get_header_value("Host");
        if (std::string refusal = access_.check_host(host); !refusal.empty()) return refuse(403, refusal);
        if (needs_token(req.path)) {
            res.set_header("Cache-Control", "no-store");
            if (std::string refusal = access_.check_token(req.get_header_value("Authorization"));
                !refusal.empty()) {
                res.set_header("WWW-Authenticate", "Bearer");
                return refuse(401, refusal);
            }
        }
        if (is_state_changing(req.method)) {
            if (std::string refusal = access_.check_origin(req.get_header_value("Origin"), host);
                !refusal.empty())
                return refuse(403, refusal);
        }
        return true;
    }

    // The load named in the path's first group, or a 404 sent.
    Load *load_of(const httplib::Request &req, httplib::Response &res) const {
        Load *load = loads_.find(req.matches[1].str());
        if (load == nullptr) send_error(res, 404, "no load called '" + req.matches[1].str() + "'");
        return load;
    }

    void route(httplib::Server &server) {
        server.Get("/api/loads", [this](const httplib::Request &, httplib::Response &res) {
            std::vector<JsonObject> list;
            for (const auto &load : loads_.all()) list.push_back(load->summary_json());
            send_json(res, 200, JsonObject().add_objects("loads", list));
        });
        server.Get(R"(/api/loads/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
            if (Load *load = load_of(req, res)) send_json(res, 200, load->snapshot_json());
        });
        server.Post(
            R"(/api/loads/([^/]+)/commands)",
            with_body([this](const httplib::Request &req, const std::string &body, httplib::Response &res) {
                if (Load *load = load_of(req, res)) post_command(*load, req, body, res);
            }));
        server.Post(
            R"(/api/loads/([^/]+)/procedures)",
            with_body([this](const httplib::Request &req, const std::string &body, httplib::Response &res) {
                if (Load *load = load_of(req, res)) post_procedure(*load, body, res);
            }));
        server.Get(R"(/api/loads/([^/]+)/procedures/current)", [this](const httplib::Request &req,
                                                                      httplib::Response &res) {
            Load *load = load_of(req, res);
            if (load == nullptr) return;
            if (const std::optional<std::string> progress = procedures_.progress(*load))
                return send_json(res, 200, *progress);
            send_error(res, 404, "no procedure has run on " + load->name() + " since the server started");
        });
        server.Post(
            R"(/api/loads/([^/]+)/procedures/current/cancel)",
            with_body([this](const httplib::Request &req, const std::string &, httplib::Response &res) {
                Load *load = load_of(req, res);
                if (load == nullptr) return;
                if (!procedures_.cancel(*load))
                    return send_error(res, 409, "no procedure runs on " + load->name());
                send_json(res, 202, JsonObject().add_text("name", load->name()).add_bool("cancelled", true));
            }));
        server.Get(R"(/api/loads/([^/]+)/events)",
                   [this](const httplib::Request &req, httplib::Response &res) {
                       if (Load *load = load_of(req, res)) stream_events({load}, res);
                   });
        server.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
            std::vector<Load *> all;
            for (const auto &load : loads_.all()) all.push_back(load.get());
            stream_events(all, res);
        });
        // The page's files, and the API's document (/api/openapi.json, behind the token as all of /api is).
        for (const web::Asset &asset : web::assets()) {
            server.Get(std::string(asset.path), [&asset](const httplib::Request &, httplib::Response &res) {
                // Only this server's own files, and never inside another site's frame.
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
                res.set_header("X-Frame-Options", "DENY");
                res.set_header("X-Content-Type-Options", "nosniff");
                // JSON is UTF-8 by definition and takes no charset (RFC 8259).
                const std::string type(asset.content_type);
                res.set_content(asset.content.data(), asset.content.size(),
                                (type.starts_with("text/") ? type + "; charset=utf-8" : type).c_str());
            });
        }
        server.Get("/api/runs", [this](const httplib::Request &, httplib::Response &res) {
            send_json(res, 200, JsonObject().add_json("runs", history_.list_runs()));
        });
        server.Get(
            R"(/api/runs/(\d{1,18})(\.csv)?)", [this](const httplib::Request &req, httplib::Response &res) {
                const int64_t id = std::stoll(req.matches[1].str());
                if (req.matches[2].matched) {
                    if (const std::optional<std::string> csv = history_.run_csv(id)) {
                        res.set_header("Content-Disposition", "attachment; filename=\"joulebrake-run-" +
                                                                  std::to_string(id) + ".csv\"");
                        return res.set_content(*csv, "text/csv; charset=utf-8");
                    }
                } else if (const std::optional<std::string> run = history_.run(id)) {
                    return send_json(res, 200, *run);
                }
                send_error(res, 404, "no run " + std::to_string(id));
            });
        server.Get("/metrics", [this](const httplib::Request &req, httplib::Response &res) {
            const metrics::Dialect dialect = metrics::dialect_for(req.get_header_value("Accept"));
            res.set_content(metrics::format(metrics::read(loads_, procedures_, counters_), dialect),
                            metrics::content_type(dialect));
        });
        const auto unknown = [](const httplib::Request &req, httplib::Response &res) {
            send_error(res, 404, "no such resource: " + req.method + " " + req.path);
        };
        server.Get(R"(/api(/.*)?)", unknown);
        // Every other POST too, so that none is left to httplib's own reading of a body.
        server.Post(".*", with_body([unknown](const httplib::Request &req, const std::string &,
                                              httplib::Response &res) { unknown(req, res); }));
    }

    void post_command(Load &load, const httplib::Request &req, const std::string &body,
                      httplib::Response &res) {
        std::optional<uint32_t> wait_ms;
        if (req.has_param("wait")) {
            const host::ParsedValue wait =
                host::parse_milli(req.get_param_value("wait"), host::Quantity::time);
            if (!wait.error.empty()) return send_error(res, 400, "wait: " + wait.error);
            if (wait.milli > kLongestWaitMs) return send_error(res, 400, "wait: at most 60 s");
            wait_ms = wait.milli;
        }
        const ParsedCommand command = command_from_text(body);
        if (!command.error.empty()) return send_error(res, 400, command.error);
        const Admission admission = load.queue(command.request);
        if (!admission.admitted)
            return send_json(res, 422,
                             JsonObject()
                                 .add_text("error", admission.error)
                                 .add_text("error_kind", jb_error_kind_name(admission.error_kind)));
        JsonObject reply;
        reply.add_text("name", load.name());
        jb_command_outcome outcome{};
        if (wait_ms && load.wait(admission.id, milliseconds(*wait_ms), outcome, &waits_))
            return send_json(res, 200, reply.append(host::outcome_json(outcome)));
        send_json(res, 202, reply.add_int("id", static_cast<int64_t>(admission.id)));
    }

    void post_procedure(Load &load, const std::string &body, httplib::Response &res) {
        const ParsedProcedure procedure = procedure_from_text(body);
        if (!procedure.error.empty()) return send_error(res, 400, procedure.error);
        const ProcedureStart start = procedures_.start(load, procedure);
        if (!start.started)
            return send_json(res,
                             start.busy             ? 409
                             : start.history_failed ? 507
                                                    : 422,
                             JsonObject()
                                 .add_text("error", start.error)
                                 .add_text("error_kind", jb_error_kind_name(start.error_kind)));
        send_json(res, 202, JsonObject().add_text("name", load.name()).add_int("run", start.run));
    }

    void stream_events(const std::vector<Load *> &loads, httplib::Response &res) {
        std::shared_ptr<EventClient> client = streams_.open(kOutcomesPerClient);
        if (!client) return send_error(res, 503, "too many event streams are open");
        counters_.event_stream_opened();
        auto subscriptions = std::make_shared<std::vector<LoadEvents::Subscription>>();
        for (Load *load : loads)
            subscriptions->push_back(load->events().subscribe(
                [client](const LoadEvent &event) { client->offer(event); }, kSnapshotInterval));
        GuardedServer::stream_reply();
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client, batch = std::string()](std::size_t, httplib::DataSink &sink) mutable {
                const std::optional<std::vector<EventClient::Frame>> frames =
                    client->next(kKeepaliveInterval);
                if (!frames) return false;
                // Each event's text is shared by every stream; several at once go as one chunk.
                const std::string *out = &batch;
                if (frames->empty()) {
                    batch = ": keepalive\n\n";
                } else if (frames->size() == 1) {
                    out = frames->front().get();
                } else {
                    batch.clear();
                    for (const EventClient::Frame &frame : *frames) batch += *frame;
                }
                return sink.write(out->data(), out->size());
            },
            [this, client, subscriptions](bool) {
                subscriptions->clear();
                streams_.remove(client);
                counters_.event_stream_closed();
            });
    }

    Loads &loads_;
    History &history_;
    ProcedureRuns &procedures_;
    metrics::Counters &counters_;
    AccessRules access_;
    EventClients streams_;
    WaitStop waits_;
    GuardedServer network_, local_;
    int port_ = -1;
    std::string socket_path_;
    std::vector<std::thread> threads_;
};

// The address another host opens: the one listened on, or for a wildcard
// the first --allow-host name (any other Host is refused); empty on loopback.
std::string address_for_others(const ListenAddress &listen, const std::vector<std::string> &allow_hosts,
                               int port) {
    const bool wildcard = listen.host == "0.0.0.0" || listen.host == "::";
    if (is_loopback_host(listen.host) || (wildcard && allow_hosts.empty())) return {};
    return "http://" + url_host(wildcard ? allow_hosts.front() : listen.host) + ":" + std::to_string(port) +
           "/";
}

ListenAddress listen_address(const HttpSettings &settings) {
    const std::optional<ListenAddress> listen = parse_listen(settings.listen);
    if (!listen) host::usage_fail("--listen '" + settings.listen + "': ADDR:PORT, such as 127.0.0.1:8080");
    return *listen;
}

}  // namespace

void check(const ServeOptions &options) {
    listen_address(options.http);
    if (!options.http.socket_path.empty()) {
        host::prepare_socket_directory(options.http.socket_path);
        check_socket_path(options.http.socket_path);
    }
    if (!options.http.token_file.empty()) read_token_file(options.http.token_file);
}

RunningFrontEnd start(ServeContext &context) {
    const HttpSettings &settings = context.options.http;
    const ListenAddress listen = listen_address(settings);
    const bool fresh = settings.token_file.empty();
    const std::string token = fresh ? generate_token() : read_token_file(settings.token_file);
    auto front_end = std::make_shared<HttpFrontEnd>(context, listen, token, settings.socket_path);
    const std::string address =
        "http://" + url_host(listen.host) + ":" + std::to_string(front_end->port()) + "/";
    context.dashboard_url = address_for_others(listen, settings.allow_hosts, front_end->port());
    if (!fresh) {
        std::printf("dashboard and API at %s\n", address.c_str());
        return front_end;
    }
    // A fresh token is a secret: it goes into a file of this user alone, never to the terminal or a log.
    const std::string url_file = private_file_beside_socket(settings.socket_path, "dashboard.url");
    write_private_file(url_file, address + "?token=" + token + "\n");
    std::printf("dashboard and API at %s (the address with its access token: %s)\n", address.c_str(),
                url_file.c_str());
    return front_end;
}

}  // namespace jb::serve::http
