// The HTTP front-end: routing and translation only. Each request is checked
// (Host, then the token for /api, then the Origin of a state-changing
// request) once its head is in, before its body is read or it is routed, so
// a refused request never reaches a load.
#include "http_front_end.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "../command_json.h"
#include "../metrics/metrics_text.h"
#include "../procedure_json.h"
#include "../token.h"
#include "access.h"
#include "controller_json.h"
#include "event_stream.h"
#include "failure.h"
#include "http_server.h"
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
// A browser opens six connections and an event stream per page, and a few
// pages stay well inside a peer's share.
constexpr ServerLimits kNetworkLimits{.largest_body = kLargestBody};
// The local socket is this user's alone: no bound per peer.
constexpr ServerLimits kLocalLimits{.per_peer = 0, .largest_body = kLargestBody};
constexpr std::size_t kOutcomesPerClient = 64;
constexpr milliseconds kSnapshotInterval{50};  // at most 20 snapshots a second per stream
constexpr milliseconds kKeepaliveInterval{15000};
constexpr uint32_t kLongestWaitMs = 60000;

using http::api_reply;  // and the overload for an object:
Reply api_reply(int status, const JsonObject &object) {
    return api_reply(status, object.text());
}

// The library's or the hub's refusal, with its kind.
Reply refused(int status, const std::string &error, jb_error_kind kind) {
    return api_error(status, error, jb_error_kind_name(kind));
}

// Refuses a socket path that a running server answers on, or that is not a
// socket; true when a file is there (left by a server that was killed).
bool check_socket_path(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISSOCK(info.st_mode)) host::fail(path + " exists and is not a socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) host::fail("another joulebrake serve runs on this host (" + path + ")");
    return true;
}

void claim_socket_path(const std::string &path) {
    if (check_socket_path(path)) ::unlink(path.c_str());
}

// The commands whose clients wait for their outcomes (?wait=), on one load:
// one subscription to its events answers each as its outcome comes.
class OutcomeWaits {
public:
    explicit OutcomeWaits(Load &load)
        : load_(load),
          subscription_(load.events().subscribe([this](const LoadEvent &event) { on_event(event); },
                                                hours(24), LoadEvents::SnapshotJson::unread)) {}

    // exchange gets command id's outcome once it has run.
    void add(uint64_t id, const std::shared_ptr<Exchange> &exchange) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= kPruneAt)  // those answered by their fallback
                std::erase_if(waiting_, [](const auto &entry) { return entry.second.expired(); });
            waiting_[id] = exchange;
        }
        jb_command_outcome outcome{};
        const int known = load_.outcome(id, outcome);  // it may have run before we listened
        if (known == 0) answer(outcome);
        if (known < 0) {
            forget(id);
            exchange->reply(accepted(id));
        }
    }

    Reply accepted(uint64_t id) const {
        return api_reply(202,
                         JsonObject().add_text("name", load_.name()).add_int("id", static_cast<int64_t>(id)));
    }

private:
    static constexpr std::size_t kPruneAt = 256;

    // The event's JSON is the reply: {"name", then the outcome's fields}.
    void on_event(const LoadEvent &event) {
        if (event.kind != LoadEvent::Kind::outcome) return;
        if (const std::shared_ptr<Exchange> exchange = forget(event.outcome.id))
            exchange->reply(api_reply(200, *event.json));
    }

    void answer(const jb_command_outcome &outcome) {
        const std::shared_ptr<Exchange> exchange = forget(outcome.id);
        if (!exchange) return;
        exchange->reply(api_reply(200, Load::outcome_json(load_.name(), outcome)));
    }

    std::shared_ptr<Exchange> forget(uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto found = waiting_.find(id);
        if (found == waiting_.end()) return nullptr;
        std::shared_ptr<Exchange> exchange = found->second.lock();
        waiting_.erase(found);
        return exchange;
    }

    Load &load_;
    std::mutex mutex_;
    std::map<uint64_t, std::weak_ptr<Exchange>> waiting_;
    LoadEvents::Subscription subscription_;  // last: gone first
};

// Work that may wait on a disk, one job at a time on a thread of its own,
// so that the event loop never does; at most so many wait.
class Jobs {
public:
    Jobs() : thread_([this] { run(); }) {}
    ~Jobs() {  // what waits is dropped: its clients are gone with the server
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    Jobs(const Jobs &) = delete;
    Jobs &operator=(const Jobs &) = delete;

    // False when too many wait already, or it stops.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || jobs_.size() >= kMostWaiting) return false;
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
        return true;
    }

private:
    static constexpr std::size_t kMostWaiting = 64;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

// One client's event stream over its loads.
class LoadEventStream final : public Stream {
public:
    LoadEventStream(std::shared_ptr<EventClient> client, EventClients &clients, metrics::Counters &counters)
        : client_(std::move(client)), clients_(clients), counters_(counters) {
        counters_.event_stream_opened();
    }
    ~LoadEventStream() override {
        subscriptions_.clear();
        clients_.remove(client_);
        counters_.event_stream_closed();
    }

    void follow(Load &load) {
        subscriptions_.push_back(load.events().subscribe(
            [client = client_](const LoadEvent &event) { client->offer(event); }, kSnapshotInterval));
    }

    bool take(std::string &out, Clock::time_point &again) override {
        const std::optional<std::vector<EventClient::Frame>> frames = client_->take();
        if (!frames) return false;
        const Clock::time_point now = Clock::now();
        if (frames->empty()) {
            if (now < sent_ + kKeepaliveInterval) {
                again = sent_ + kKeepaliveInterval;
                return true;
            }
            out = ": keepalive\n\n";
        }
        // Each event's text is shared by every stream; several at once go as one chunk.
        for (const EventClient::Frame &frame : *frames) out += *frame;
        sent_ = now;
        return true;
    }

private:
    std::shared_ptr<EventClient> client_;
    EventClients &clients_;
    metrics::Counters &counters_;
    std::vector<LoadEvents::Subscription> subscriptions_;
    Clock::time_point sent_ = Clock::now();  // the last piece
};

// A path's segments after a prefix: "/api/loads/left/events" after
// "/api/loads/" is {"left", "events"}; nullopt when it does not start so.
std::optional<std::vector<std::string_view>> segments_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::vector<std::string_view> out;
    for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1))
        out.push_back(path.substr(0, slash));
    out.push_back(path);
    return out;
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
          streams_(kMostEventClients) {
        for (const auto &load : loads_.all())
            waits_.emplace(load.get(), std::make_unique<OutcomeWaits>(*load));
        const int network_fd = listen_tcp(listen.host, listen.port, port_);
        network_.emplace(loads_.loop(), network_fd, kNetworkLimits, routes(false));
        if (!socket_path.empty()) {
            claim_socket_path(socket_path);
            const int local_fd = listen_local(socket_path);
            ::chmod(socket_path.c_str(), 0600);
            socket_path_ = socket_path;
            local_.emplace(loads_.loop(), local_fd, kLocalLimits, routes(true));
        }
    }

    ~HttpFrontEnd() {
        streams_.close_all();
        local_.reset();
        network_.reset();
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }

    HttpFrontEnd(const HttpFrontEnd &) = delete;
    HttpFrontEnd &operator=(const HttpFrontEnd &) = delete;

    int port() const { return port_; }

private:
    Routes routes(bool local) {
        Routes routes;
        if (!local) routes.admit = [this](const Request &request) { return admission(access_, request); };
        routes.handle = [this](const Request &request, const std::shared_ptr<Exchange> &exchange) {
            route(request, *exchange, exchange);
        };
        routes.replied = [this](int status) { counters_.count_http_request(status); };
        return routes;
    }

    Reply unknown(const Request &request) const {
        return api_error(404, "no such resource: " + request.method + " " + request.path);
    }

    void route(const Request &request, Exchange &exchange, const std::shared_ptr<Exchange> &shared) {
        const std::string_view path = request.path;
        const bool get = request.is_get(), post = request.method == "POST";
        if (get) {
            for (const web::Asset &asset : web::assets())
                if (asset.path == path) return exchange.reply(asset_reply(asset));
            if (path == "/metrics") return exchange.reply(metrics_reply(request));
            if (path == "/api/loads") return exchange.reply(list_loads());
            if (path == "/api/events") {
                std::vector<Load *> all;
                for (const auto &load : loads_.all()) all.push_back(load.get());
                return stream_events(all, exchange, shared);
            }
            if (path == "/api/runs")
                return on_history_thread(shared, [this] {
                    return api_reply(200, JsonObject().add_json("runs", history_.list_runs()));
                });
            if (const auto run = segments_after(path, "/api/runs/"); run && run->size() == 1)
                return on_history_thread(
                    shared, [this, name = std::string(run->front())] { return run_reply(name); });
        }
        const auto parts = segments_after(path, "/api/loads/");
        if (parts && !parts->front().empty() && (get || post)) {
            const std::vector<std::string_view> &p = *parts;
            const std::string rest = [&] {
                std::string joined;
                for (std::size_t i = 1; i < p.size(); ++i) joined += "/" + std::string(p[i]);
                return joined;
            }();
            const bool known =
                get ? (rest.empty() || rest == "/procedures/current" || rest == "/events")
                    : (rest == "/commands" || rest == "/procedures" || rest == "/procedures/current/cancel");
            if (known) {
                const std::string name(p.front());
                Load *load = loads_.find(name);
                if (load == nullptr) return exchange.reply(api_error(404, "no load called '" + name + "'"));
                if (rest.empty()) return exchange.reply(api_reply(200, load->snapshot_json()));
                if (rest == "/events") return stream_events({load}, exchange, shared);
                if (rest == "/procedures/current") return exchange.reply(current_procedure(*load));
                if (rest == "/commands") return post_command(*load, request, exchange, shared);
                if (rest == "/procedures")
                    return on_history_thread(
                        shared, [this, load, body = request.body] { return post_procedure(*load, body); });
                return exchange.reply(cancel_procedure(*load));
            }
        }
        exchange.reply(unknown(request));
    }

    // On the history's own thread (a run's samples to read, a run to begin):
    // there can be many samples and the disk can be slow, and the event loop
    // that serves every load never waits for them.
    void on_history_thread(const std::shared_ptr<Exchange> &exchange, std::function<Reply()> read) {
        if (!history_work_.post([exchange, read = std::move(read)] {
                try {
                    exchange->reply(read());
                } catch (const std::exception &failure) {  // the history's disk: this request's 500
                    exchange->reply(api_error(500, failure.what()));
                }
            }))
            exchange->reply(api_error(503, "too many requests for the history at once"));
    }

    Reply metrics_reply(const Request &request) const {
        const metrics::Dialect dialect = metrics::dialect_for(request.header("Accept"));
        Reply reply;
        reply.type = metrics::content_type(dialect);
        reply.body = metrics::format(metrics::read(loads_, procedures_, counters_), dialect);
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    }

    Reply list_loads() const {
        std::vector<JsonObject> list;
        for (const auto &load : loads_.all()) list.push_back(load->summary_json());
        return api_reply(200, JsonObject().add_objects("loads", list));
    }

    // /api/runs/ID or /api/runs/ID.csv
    Reply run_reply(std::string_view name) const {
        const bool csv = name.ends_with(".csv");
        if (csv) name.remove_suffix(4);
        int64_t id = -1;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (name.empty() || name.size() > 18 || error != std::errc() || end != name.data() + name.size() ||
            name.front() == '-' || name.front() == '+')
            return api_error(404,
                             "no such resource: GET /api/runs/" + std::string(name) + (csv ? ".csv" : ""));
        if (csv) {
            if (std::optional<std::string> text = history_.run_csv(id)) {
                Reply reply;
                reply.type = "text/csv; charset=utf-8";
                reply.body = std::move(*text);
                reply.headers = {{"Cache-Control", "no-store"},
                                 {"Content-Disposition",
                                  "attachment; filename=\"joulebrake-run-" + std::to_string(id) + ".csv\""}};
                return reply;
            }
        } else if (std::optional<std::string> run = history_.run(id)) {
            return api_reply(200, std::move(*run));
        }
        return api_error(404, "no run " + std::to_string(id));
    }

    Reply current_procedure(Load &load) const {
        if (const std::optional<std::string> progress = procedures_.progress(load))
            return api_reply(200, *progress);
        return api_error(404, "no procedure has run on " + load.name() + " since the server started");
    }

    Reply cancel_procedure(Load &load) const {
        if (!procedures_.cancel(load)) return api_error(409, "no procedure runs on " + load.name());
        return api_reply(202, JsonObject().add_text("name", load.name()).add_bool("cancelled", true));
    }

    void post_command(Load &load, const Request &request, Exchange &exchange,
                      const std::shared_ptr<Exchange> &shared) {
        std::optional<uint32_t> wait_ms;
        if (const std::optional<std::string> wait = request.query("wait")) {
            const host::ParsedValue parsed = host::parse_milli(*wait, host::Quantity::time);
            if (!parsed.error.empty()) return exchange.reply(api_error(400, "wait: " + parsed.error));
            if (parsed.milli > kLongestWaitMs) return exchange.reply(api_error(400, "wait: at most 60 s"));
            wait_ms = parsed.milli;
        }
        const ParsedCommand command = command_from_text(request.body);
        if (!command.error.empty()) return exchange.reply(api_error(400, command.error));
        const Admission admission = load.queue(command.request);
        if (!admission.admitted) return exchange.reply(refused(422, admission.error, admission.error_kind));
        OutcomeWaits &waits = *waits_.at(&load);
        if (!wait_ms) return exchange.reply(waits.accepted(admission.id));
        // Unanswered by then (or when the server stops), it is 202 with the id to ask for later.
        exchange.expire(steady_clock::now() + milliseconds(*wait_ms), waits.accepted(admission.id));
        waits.add(admission.id, shared);
    }

    Reply post_procedure(Load &load, const std::string &body) {
        const ParsedProcedure procedure = procedure_from_text(body);
        if (!procedure.error.empty()) return api_error(400, procedure.error);
        const ProcedureStart start = procedures_.start(load, procedure);
        if (!start.started)
            return refused(start.busy             ? 409
                           : start.history_failed ? 507
                                                  : 422,
                           start.error, start.error_kind);
        return api_reply(202, JsonObject().add_text("name", load.name()).add_int("run", start.run));
    }

    void stream_events(const std::vector<Load *> &loads, Exchange &exchange,
                       const std::shared_ptr<Exchange> &shared) {
        std::shared_ptr<EventClient> client =
            streams_.open(kOutcomesPerClient, [weak = std::weak_ptr<Exchange>(shared)] {
                if (const std::shared_ptr<Exchange> held = weak.lock()) held->wake();
            });
        if (!client) return exchange.reply(api_error(503, "too many event streams are open"));
        auto stream = std::make_shared<LoadEventStream>(client, streams_, counters_);
        for (Load *load : loads) stream->follow(*load);
        exchange.stream(event_stream_head(), std::move(stream));
    }

    Loads &loads_;
    History &history_;
    ProcedureRuns &procedures_;
    metrics::Counters &counters_;
    AccessRules access_;
    EventClients streams_;
    std::map<const Load *, std::unique_ptr<OutcomeWaits>> waits_;
    Jobs history_work_;
    int port_ = -1;
    std::string socket_path_;
    // Last: they stop first, while what their routes use is still there.
    std::optional<Server> network_, local_;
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
