// libmicrohttpd in its external epoll mode: the daemon's epoll descriptor is
// one source of the event loop, and every callback below runs on the loop's
// thread. Other threads reach an exchange only through its mutex, and the
// daemon only through resume requests that the loop carries out.
#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <map>
#include <set>

#include "../command_json.h"
#include "access.h"
#include "failure.h"
#include "report_format.h"
#include "web_assets.h"

namespace jb::serve::http {

using Clock = EventLoop::Clock;
using namespace std::chrono;

namespace {

constexpr int kBacklog = 128;
// The largest piece libmicrohttpd asks of read_stream at a time; what a stream gives beyond it
// waits in the exchange's out_ for the next calls.
constexpr std::size_t kStreamBlock = 32 * 1024;
constexpr milliseconds kLongestDrain{1000};  // at the stop, for the replies already made

// What a peer over its share reads before its connection closes.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
    "Connection: close\r\n\r\n{\"error\":\"too many connections from this address\"}";
// Content-Length is written by hand in the text, so this counts what follows the blank line (4
// bytes long) and stops the build when an edited message no longer matches its length.
static_assert(kTooMany.size() - kTooMany.find("\r\n\r\n") - 4 == 50);
// What a newcomer reads when every connection is busy with a request of its own.
constexpr std::string_view kFull =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
    "Connection: close\r\n\r\n{\"error\":\"too many connections now\"}";
static_assert(kFull.size() - kFull.find("\r\n\r\n") - 4 == 36);
// libmicrohttpd's own bound, above ours: it refuses past it without a word.
constexpr std::size_t kConnectionHeadroom = 64;

// NI_NUMERICHOST keeps this from asking a name server, which would hold up the loop's thread. The
// port is left out, so connections from one address share one key in per_peer; "" (a local socket,
// or an address that cannot be read) means the connection is counted for nobody.
std::string address_text(const sockaddr *address) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return {};
    char host[NI_MAXHOST] = "";
    const socklen_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(address, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

// A refusal written to the socket itself, where libmicrohttpd takes no
// reply; the connection closes after it.
std::string closing_reply(std::string_view status, std::string_view error) {
    const std::string json = host::JsonObject().add_text("error", std::string(error)).text();
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\nConnection: close\r\n\r\n" + json;
}

}  // namespace

Reply json_reply(int status, std::string json) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(json);
    return reply;
}

Reply error_reply(int status, std::string_view message) {
    return json_reply(status, host::JsonObject().add_text("error", std::string(message)).text());
}

Reply api_reply(int status, std::string json) {
    Reply reply = json_reply(status, std::move(json));
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply api_error(int status, std::string_view message, std::string_view kind) {
    host::JsonObject object;
    object.add_text("error", std::string(message));
    if (!kind.empty()) object.add_text("error_kind", std::string(kind));
    return api_reply(status, object.text());
}

// The reply holds a view of the asset's content, not a copy, so the content has to outlive every
// connection still sending it. A "text/html" asset goes out as "text/html; charset=utf-8", while
// "application/json" stays as it is.
Reply asset_reply(const web::Asset &asset) {
    Reply reply;
    // JSON is UTF-8 by definition and takes no charset (RFC 8259).
    const std::string type(asset.content_type);
    reply.type = type.starts_with("text/") ? type + "; charset=utf-8" : type;
    reply.fixed = std::string_view(asset.content.data(), asset.content.size());
    reply.headers = {
        {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"}};
    if (asset.path.starts_with("/api/")) reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// Paths that need a token get the API's form of the error, with Cache-Control: no-store; the
// others get the plain JSON error.
Reply refusal_reply(const Refusal &refusal, std::string_view path) {
    Reply reply = needs_token(path) ? api_error(refusal.status, refusal.message)
                                    : error_reply(refusal.status, refusal.message);
    if (refusal.wants_token) reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
}

std::optional<Reply> admission(const AccessRules &rules, const Request &request) {
    const std::optional<Refusal> refusal =
        rules.admit(request.method, request.path, request.header("Host"), request.header("Authorization"),
                    request.header("Origin"));
    if (!refusal) return std::nullopt;
    return refusal_reply(*refusal, request.path);
}

Reply event_stream_head() {
    Reply head;
    head.type = "text/event-stream";
    head.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
    return head;
}

// Reads from the live connection, so it works from the moment on_access sets connection_ until the
// request completes. A missing header and an empty one both give ""; query() tells them apart,
// "?x=" giving an empty string and no x giving nullopt.
std::string Request::header(const char *name) const {
    const char *value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

std::optional<std::string> Request::query(const char *name) const {
    const char *value = MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// One connection, from its accept to its close.
struct Connection {
    // Borrowed from libmicrohttpd, which closes it: the code here shuts it down at most, or the
    // number could be reused while the daemon still holds it.
    int fd = -1;
    std::string peer;       // empty for a local socket
    bool receiving = true;  // a request's head or body is on its way
    // The accept at first, then the latest request line: each request on a kept-alive connection
    // has its own deadline, and a client that connects and sends nothing is held to the first one.
    Clock::time_point since;
    // Shut down already, waiting for libmicrohttpd to close it. A cut connection no longer counts
    // towards the limit, and is not cut again.
    bool cut = false;
};

// One request, from its request line to its completion.
struct Pending {
    Connection *connection = nullptr;
    Request request;
    // on_access runs several times for one request; these tell it whether the head was checked and
    // whether the route was called, so that neither happens twice.
    bool headed = false, dispatched = false;
    std::shared_ptr<Exchange> exchange;
};

struct Server::Impl {
    Server *self = nullptr;
    EventLoop &loop;
    int listening_fd;
    ServerLimits limits;
    Routes routes;
    MHD_Daemon *daemon = nullptr;
    EventLoop::Source source;

    // On the loop's thread (and the stop's, once the source is gone).
    std::list<Connection> connections;
    // Holds just the addresses with a counted connection open: an entry goes when its count falls
    // to 0, so the map does not grow with every address ever seen.
    std::map<std::string, std::size_t> per_peer;
    std::set<std::shared_ptr<Exchange>> live;  // every exchange not yet done

    // Guards to_resume, stopping and the poke of source. It is taken while an exchange's mutex_ is
    // held (reply() and wake() call resume() that way), so no code may lock an exchange while
    // holding this one, or two threads could deadlock.
    std::mutex resume_mutex;
    std::vector<std::shared_ptr<Exchange>> to_resume;
    bool stopping = false;

    Impl(EventLoop &l, int fd, const ServerLimits &lim, Routes r)
        : loop(l), listening_fd(fd), limits(lim), routes(std::move(r)) {}

    Clock::time_point step();
    void resume_requested();
    void queue(MHD_Connection *connection, const Reply &reply);
    bool answer(Pending &pending, MHD_Connection *connection);
    void refuse(Connection &entry, std::string_view reply);
    void make_room(Connection &newcomer);

    static MHD_Result on_access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                const char *version, const char *upload, size_t *upload_size, void **context);
    static void *on_request_line(void *cls, const char *uri, MHD_Connection *connection);
    static void on_completed(void *cls, MHD_Connection *connection, void **context,
                             MHD_RequestTerminationCode code);
    static void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                              MHD_ConnectionNotificationCode code);
    static ssize_t read_stream(void *cls, uint64_t pos, char *buffer, size_t max);
    static void free_stream(void *cls);
};

// The first reply wins. When the connection is not suspended, nothing needs resuming: the answer()
// that follows the route's call finds reply_ under the same mutex. When it is, the loop resumes it
// and libmicrohttpd calls on_access again, which ends in answer().
void Exchange::reply(Reply reply) {
    std::lock_guard lock(mutex_);
    if (reply_ || stream_ || connection_ == nullptr) return;
    reply_ = std::move(reply);
    if (suspended_ && server_ != nullptr) server_->resume(shared_from_this());
}

// Resumes nothing, unlike reply(): it counts on being called within the route's own call, after
// which on_access goes straight to answer().
void Exchange::stream(Reply head, std::shared_ptr<Stream> stream) {
    std::lock_guard lock(mutex_);
    if (reply_ || stream_) return;
    reply_ = std::move(head);
    stream_ = std::move(stream);
}

// woken_ is for a wake that comes while read_stream has let the lock go to call take(): suspended_
// is still false then, and without the flag the stream would go to sleep on an event it had
// missed.
void Exchange::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    if (suspended_ && server_ != nullptr) server_->resume(shared_from_this());
}

// Only stores the time. The answer() after the route's call suspends the connection, step()
// resumes it once the time has come, and answer() then sends the fallback. Without this call
// expires_ stays at max and the exchange waits for a reply or the server's stop.
void Exchange::expire(Clock::time_point at, Reply fallback) {
    std::lock_guard lock(mutex_);
    expires_ = at;
    fallback_ = std::move(fallback);
}

// Called with the exchange's mutex_ held, from any thread, so it only queues and pokes;
// MHD_resume_connection is left to resume_requested(). Once stopping is set there is no source to
// poke, and the destructor's own loop empties the queue.
void Server::resume(std::shared_ptr<Exchange> exchange) {
    // Poked under the lock: the stop takes it before it lets the source go.
    std::lock_guard lock(impl_->resume_mutex);
    impl_->to_resume.push_back(std::move(exchange));
    if (!impl_->stopping) impl_->source.poke();
}

// A body is copied, since the Reply is gone before the bytes are sent; fixed text is sent from
// where it lies. Destroying the response at the end drops this function's reference, while the
// queued reply keeps its own.
void Server::Impl::queue(MHD_Connection *connection, const Reply &reply) {
    MHD_Response *response =
        reply.fixed.empty()
            ? MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                              MHD_RESPMEM_MUST_COPY)
            : MHD_create_response_from_buffer(reply.fixed.size(), const_cast<char *>(reply.fixed.data()),
                                              MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (reply.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    if (routes.replied) routes.replied(reply.status);
}

// A dispatched request's reply, its stream, or a suspension until one comes.
bool Server::Impl::answer(Pending &pending, MHD_Connection *connection) {
    Exchange &exchange = *pending.exchange;
    std::unique_lock lock(exchange.mutex_);
    // The reply is moved out and the lock let go before queue(), so the routes' replied callback
    // runs without the exchange's mutex and may take locks of its own.
    if (exchange.reply_ && !exchange.stream_) {
        const Reply reply = std::move(*exchange.reply_);
        exchange.reply_.reset();
        exchange.connection_ = nullptr;  // answered: later replies are ignored
        lock.unlock();
        queue(connection, reply);
        return true;
    }
    if (exchange.stream_) {
        if (!exchange.reply_) return true;  // its head went out already: the stream goes on
        const Reply head = std::move(*exchange.reply_);
        exchange.reply_.reset();
        // The response holds the exchange until libmicrohttpd frees it.
        auto *held = new std::shared_ptr<Exchange>(pending.exchange);
        MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                                   &read_stream, held, &free_stream);
        if (response == nullptr) {
            delete held;
            return false;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, head.type.c_str());
        for (const auto &[name, value] : head.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        // The lock has to go first: if libmicrohttpd does not take the response,
        // MHD_destroy_response frees it on the spot, and free_stream locks this same mutex.
        // connection_ stays set, unlike for a plain reply, because read_stream suspends through
        // it.
        lock.unlock();
        MHD_queue_response(connection, static_cast<unsigned>(head.status), response);
        MHD_destroy_response(response);
        if (routes.replied) routes.replied(head.status);
        return true;
    }
    // A resume that comes before expires_, from a wake() for instance, falls through to the
    // suspension below and waits again. The destructor sets expires_ to the earliest time, which
    // makes this true at once for an exchange with a fallback.
    if (exchange.fallback_ && Clock::now() >= exchange.expires_) {
        const Reply fallback = std::move(*exchange.fallback_);
        exchange.fallback_.reset();
        exchange.connection_ = nullptr;
        lock.unlock();
        queue(connection, fallback);
        return true;
    }
    if (exchange.server_ == nullptr) {  // the server stops: nothing will resume it
        exchange.connection_ = nullptr;
        lock.unlock();
        queue(connection, error_reply(503, "the server is stopping"));
        return true;
    }
    // Set under the same lock that found no reply above: a reply() from another thread either came
    // before and was seen, or comes after and finds suspended_ true. Letting the lock go in
    // between would leave a reply that nobody sends.
    exchange.suspended_ = true;
    MHD_suspend_connection(connection);
    return true;
}

// libmicrohttpd calls this with the head alone, then for each piece of the body, then with
// *upload_size 0 at its end, and once more after a resume while no response is queued. MHD_NO
// closes the connection.
MHD_Result Server::Impl::on_access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                   const char *, const char *upload, size_t *upload_size, void **context) {
    Impl &impl = *static_cast<Impl *>(cls);
    auto *pending = static_cast<Pending *>(*context);
    if (pending == nullptr) return MHD_NO;  // every request had its line logged
    Request &request = pending->request;
    if (!pending->headed) {
        pending->headed = true;
        request.connection_ = connection;
        request.method = method;
        request.path = url;
        if (impl.routes.admit) {
            if (std::optional<Reply> refusal = impl.routes.admit(request)) {
                refusal->close = true;  // what is left of the request is never read
                impl.queue(connection, *refusal);
                // The request is over as far as the deadline and make_room() go: neither should
                // cut the connection while the refusal is being sent.
                pending->connection->receiving = false;
                return MHD_YES;
            }
        }
        const std::string length = request.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        uint64_t announced = 0;
        const auto parsed = std::from_chars(length.data(), length.data() + length.size(), announced);
        // With the default limit of 65536, a length of 65536 passes and 65537 is refused before
        // any of the body is read. A number too big for 64 bits fails to parse and is refused too.
        // No length at all (no body, or a chunked one) goes on, and the count below takes over.
        if (!length.empty() && (parsed.ec != std::errc() || announced > impl.limits.largest_body)) {
            Reply refusal = error_reply(413, too_large("the body"));
            refusal.close = true;
            impl.queue(connection, refusal);
            pending->connection->receiving = false;
            return MHD_YES;
        }
        return MHD_YES;  // a 100 Continue goes out now to a client that asked for one
    }
    if (*upload_size > 0) {
        // A chunked body says its size only as it comes: refused as soon as
        // it is past the largest, the rest never read. libmicrohttpd takes no
        // reply while a body comes, so the refusal goes to the socket itself.
        if (request.body.size() + *upload_size > impl.limits.largest_body) {
            // For example, with 60000 bytes held and 6000 more offered, 66000 is past 65536: the
            // piece is refused whole and nothing of it is kept.
            pending->connection->receiving = false;
            impl.refuse(*pending->connection, closing_reply("413 Content Too Large", too_large("the body")));
            // refuse() writes past queue(), which otherwise reports the status, so it is reported
            // here.
            if (impl.routes.replied) impl.routes.replied(413);
            return MHD_NO;
        }
        // Taken whole, then *upload_size is set to 0 to say so; libmicrohttpd would offer again
        // whatever it was told is left.
        request.body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    // Once for each request, at the body's end; after a resume the call skips this and goes to
    // answer(). The exchange's fields are filled in without its lock because no other thread knows
    // of it before handle(). The request belongs to Pending, which on_completed deletes, so a
    // route that answers later from another thread has to copy what it needs.
    if (!pending->dispatched) {
        pending->dispatched = true;
        pending->connection->receiving = false;
        pending->exchange = std::make_shared<Exchange>();
        pending->exchange->server_ = impl.self;
        pending->exchange->connection_ = connection;
        pending->exchange->fd_ = pending->connection->fd;
        impl.live.insert(pending->exchange);
        try {
            impl.routes.handle(request, pending->exchange);
        } catch (const std::exception &failure) {  // the history's disk, say: this request's 500
            // Goes through the exchange like any reply, so it is ignored if the route had already
            // given a reply or a stream before it threw.
            pending->exchange->reply(error_reply(500, failure.what()));
        }
    }
    return impl.answer(*pending, connection) ? MHD_YES : MHD_NO;
}

// Runs before on_access for each request, and what it returns becomes that request's *context.
// This is where the deadline starts anew on a kept-alive connection; on_completed deletes the
// Pending.
void *Server::Impl::on_request_line(void *, const char *, MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *pending = new Pending;
    pending->connection = static_cast<Connection *>(info->socket_context);
    pending->connection->receiving = true;
    pending->connection->since = Clock::now();
    return pending;
}

// Comes at the end of a request however it ended, a client that went away included. Other threads
// may still hold the exchange: with both pointers cleared under its lock, a late reply() is
// ignored and a late wake() resumes nothing. A request refused before its dispatch has no
// exchange.
void Server::Impl::on_completed(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode) {
    Impl &impl = *static_cast<Impl *>(cls);
    auto *pending = static_cast<Pending *>(*context);
    *context = nullptr;
    if (pending == nullptr) return;
    if (pending->exchange) {
        {
            std::lock_guard lock(pending->exchange->mutex_);
            pending->exchange->server_ = nullptr;
            pending->exchange->connection_ = nullptr;
        }
        impl.live.erase(pending->exchange);
    }
    delete pending;
}

void Server::Impl::on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                                 MHD_ConnectionNotificationCode code) {
    Impl &impl = *static_cast<Impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto *entry = static_cast<Connection *>(*socket_context);
        if (entry == nullptr) return;
        // An empty peer marks a connection that was not counted, so nothing is taken off for it.
        // With two counted connections from an address, the first close leaves 1 and the second
        // removes the entry.
        if (!entry->peer.empty() && --impl.per_peer[entry->peer] == 0) impl.per_peer.erase(entry->peer);
        impl.connections.remove_if([entry](const Connection &c) { return &c == entry; });
        *socket_context = nullptr;
        return;
    }
    // A list, because libmicrohttpd's socket context and each Pending keep a pointer to the entry,
    // which has to stay put while others come and go.
    Connection &entry = impl.connections.emplace_back();
    entry.fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
    entry.peer =
        address_text(MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)->client_addr);
    entry.since = Clock::now();
    *socket_context = &entry;
    impl.make_room(entry);
    // make_room() may have refused the newcomer itself. Clearing peer keeps the close from
    // lowering a count that was not raised here.
    if (entry.peer.empty() || entry.cut) {
        entry.peer.clear();
        return;
    }
    // With the default of 32, the 33rd connection open at once from an address is refused. One
    // that was cut still counts for its peer until libmicrohttpd closes it.
    if (impl.limits.per_peer > 0 && impl.per_peer[entry.peer] >= impl.limits.per_peer) {
        entry.peer.clear();  // counts for nobody
        impl.refuse(entry, kTooMany);
        return;
    }
    ++impl.per_peer[entry.peer];
}

void Server::Impl::refuse(Connection &entry, std::string_view reply) {
    // The send neither blocks the loop nor raises SIGPIPE, and its result is not looked at: the
    // connection ends either way. The shutdown lets libmicrohttpd see the end and close the socket
    // itself.
    entry.cut = true;
    ::send(entry.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(entry.fd, SHUT_RDWR);
}

// At the limit, the connection whose request has been on its way longest
// (past the grace) is closed for the newcomer, or the newcomer is refused.
void Server::Impl::make_room(Connection &newcomer) {
    // The newcomer is in the list already and counts here. At the default limit of 1000, the
    // 1001st makes open 1001 and something has to give; if every other connection is idle, being
    // answered or within the 500 ms grace, that is the newcomer.
    std::size_t open = 0;
    Connection *oldest = nullptr;
    const Clock::time_point latest = Clock::now() - limits.grace;
    for (Connection &c : connections) {
        if (c.cut) continue;
        ++open;
        if (&c != &newcomer && c.receiving && c.since <= latest &&
            (oldest == nullptr || c.since < oldest->since))
            oldest = &c;
    }
    if (open <= limits.connections) return;
    if (oldest != nullptr) {
        oldest->cut = true;
        ::shutdown(oldest->fd, SHUT_RDWR);
    } else {
        refuse(newcomer, kFull);
    }
}

// libmicrohttpd calls this whenever the client can take more of the stream. It sends what is left
// in out_, asks the stream for more when that is empty, and suspends the connection when the
// stream has nothing yet.
ssize_t Server::Impl::read_stream(void *cls, uint64_t, char *buffer, size_t max) {
    Exchange &exchange = **static_cast<std::shared_ptr<Exchange> *>(cls);
    std::unique_lock lock(exchange.mutex_);
    for (;;) {
        if (!exchange.out_.empty()) {
            // With 40000 bytes waiting and max at 32768, this call gives 32768 and the next 7232.
            // out_ is emptied before ended_ is looked at, so a stream's last bytes go out before
            // its end.
            const std::size_t n = std::min(max, exchange.out_.size());
            std::memcpy(buffer, exchange.out_.data(), n);
            exchange.out_.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        if (exchange.ended_ || !exchange.stream_ || exchange.server_ == nullptr)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // A client that has closed its side is gone, though writes to it still succeed;
        // one that sends its next request while it reads stays.
        char byte = 0;
        // 0 means the client closed its side; an open but quiet socket gives -1. MSG_PEEK leaves
        // the bytes of a next request for libmicrohttpd to read.
        if (::recv(exchange.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // Cleared before take(), not after it: a wake() during the call sets it again, and the
        // check below then asks the stream once more instead of suspending.
        exchange.woken_ = false;
        // A reference of its own, so the stream outlives the call made without the lock.
        const std::shared_ptr<Stream> stream = exchange.stream_;
        std::string out;
        Clock::time_point again = Clock::time_point::max();
        lock.unlock();  // the stream takes its own lock, which an offering thread holds while it wakes us
        const bool going = stream->take(out, again);
        lock.lock();
        exchange.out_ += out;
        if (!going) exchange.ended_ = true;
        if (!exchange.out_.empty() || exchange.ended_) continue;
        if (exchange.woken_) continue;
        // Suspended under the lock that just found woken_ false, so the next wake() sees
        // suspended_ and asks for a resume. If the stream left again at max, only a wake() or the
        // server's stop brings it back. The 0 returned tells libmicrohttpd there is nothing for
        // now.
        exchange.suspended_ = true;
        exchange.again_ = again;
        MHD_suspend_connection(exchange.connection_);
        return 0;
    }
}

void Server::Impl::free_stream(void *cls) {
    auto *held = static_cast<std::shared_ptr<Exchange> *>(cls);
    // Declared outside the locked block so that the stream's destructor runs at the function's
    // end, after the lock is gone.
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock((*held)->mutex_);
        stream = std::move((*held)->stream_);
    }
    delete held;
    // The stream's end (its subscriptions let go) outside the exchange's lock.
}

// The queue is swapped out first, because the exchanges' locks must not be taken under
// resume_mutex. An exchange may be queued twice, or be resumed by its time or completed meanwhile;
// the check on suspended_ and server_ passes over those.
void Server::Impl::resume_requested() {
    std::vector<std::shared_ptr<Exchange>> requested;
    {
        std::lock_guard lock(resume_mutex);
        requested.swap(to_resume);
    }
    for (const std::shared_ptr<Exchange> &exchange : requested) {
        std::lock_guard lock(exchange->mutex_);
        if (!exchange->suspended_ || exchange->server_ == nullptr) continue;
        exchange->suspended_ = false;
        MHD_resume_connection(exchange->connection_);
    }
}

// One turn of the loop. Resumes and cuts come before MHD_run so that the same run acts on them,
// and the next time is worked out after it, because the run may suspend exchanges, accept
// connections or start requests.
Clock::time_point Server::Impl::step() {
    resume_requested();
    const Clock::time_point now = Clock::now();
    // Suspended exchanges whose time has come: a fallback reply, or a stream's next turn.
    for (const std::shared_ptr<Exchange> &exchange : live) {
        std::lock_guard lock(exchange->mutex_);
        // A suspended stream waits for again_, any other exchange for expires_; both are max when
        // no time was set, and then only a resume request ends the wait.
        if (!exchange->suspended_ || (exchange->stream_ ? exchange->again_ : exchange->expires_) > now)
            continue;
        exchange->suspended_ = false;
        MHD_resume_connection(exchange->connection_);
    }
    for (Connection &c : connections) {
        if (c.receiving && !c.cut && c.since + limits.request_deadline <= now) {
            // Its request took too long: libmicrohttpd sees the end and closes it.
            c.cut = true;
            ::shutdown(c.fd, SHUT_RDWR);
        }
    }
    MHD_run(daemon);
    // The next turn, as the run left them.
    Clock::time_point next = Clock::time_point::max();
    for (const std::shared_ptr<Exchange> &exchange : live) {
        std::lock_guard lock(exchange->mutex_);
        if (exchange->suspended_)
            next = std::min(next, exchange->stream_ ? exchange->again_ : exchange->expires_);
    }
    for (const Connection &c : connections)
        if (c.receiving && !c.cut) next = std::min(next, c.since + limits.request_deadline);
    // MHD_YES means libmicrohttpd has a timeout of its own, such as an idle connection's; 0 asks
    // for another turn at once. Anything over a minute is cut to one: 90000 ms gives a turn after
    // 60 s, which works it out again.
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon, &timeout) == MHD_YES)
        next = std::min(next, Clock::now() + milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60'000)));
    return next;
}

Server::Server(EventLoop &loop, int listening_fd, const ServerLimits &limits, Routes routes)
    : impl_(std::make_unique<Impl>(loop, listening_fd, limits, std::move(routes))) {
    impl_->self = this;
    Impl *impl = impl_.get();
    // Started without a thread of its own, so it works only inside MHD_run. Its connection limit
    // is 64 above ours (1064 by default), which leaves room to accept a newcomer and answer it
    // with a 503, and for cut connections not yet closed.
    impl->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::on_access, impl,
        MHD_OPTION_LISTEN_SOCKET, listening_fd, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.connections + kConnectionHeadroom), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.idle.count()), MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_request_line, impl,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, impl, MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::on_connection, impl, MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        ::close(listening_fd);
        host::fail("the HTTP server cannot start");
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    EventLoop::Source source = loop.add(info->epoll_fd, [impl] { return impl->step(); });
    // Kept under the lock that resume() pokes it under (not across add(): the
    // loop holds its own lock while a handler resumes an exchange).
    std::lock_guard lock(impl->resume_mutex);
    impl->source = std::move(source);
}

Server::~Server() {
    Impl &impl = *impl_;
    {
        // Under the lock, so that no resume() is in the middle of a poke when the source goes;
        // later ones only queue.
        std::lock_guard lock(impl.resume_mutex);
        impl.stopping = true;
    }
    impl.source.reset();  // from here the daemon is this thread's alone
    // What the routes answered already goes out; what waits gets its fallback;
    // a stream takes once more and sees its end.
    const Clock::time_point until = Clock::now() + kLongestDrain;
    for (;;) {
        impl.resume_requested();
        for (const std::shared_ptr<Exchange> &exchange : impl.live) {
            // Done on every turn, as requests may still arrive: the earliest expires_ makes
            // answer() send a fallback at once, and woken_ keeps a stream that is in the middle of
            // its take() from suspending without another look.
            std::lock_guard lock(exchange->mutex_);
            exchange->expires_ = Clock::time_point::min();
            exchange->woken_ = true;
            if (!exchange->suspended_) continue;
            exchange->suspended_ = false;
            MHD_resume_connection(exchange->connection_);
        }
        MHD_run(impl.daemon);
        if (impl.live.empty() || Clock::now() >= until) break;
        const MHD_DaemonInfo *info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_EPOLL_FD);
        // Resume requests no longer wake anything, so the wait is kept to 10 ms: a reply from
        // another thread is picked up on the next turn at the latest, until kLongestDrain is over.
        pollfd p{info->epoll_fd, POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    // Whatever is left answers 503 or ends its stream, and nothing suspends again.
    for (const std::shared_ptr<Exchange> &exchange : impl.live) {
        std::lock_guard lock(exchange->mutex_);
        // With server_ null, answer() sends its 503 instead of suspending and read_stream ends the
        // stream, so the last MHD_run has no connection to leave waiting.
        exchange->server_ = nullptr;
        if (exchange->suspended_) {
            exchange->suspended_ = false;
            MHD_resume_connection(exchange->connection_);
        }
    }
    MHD_run(impl.daemon);
    // Ends the connections still open, which calls on_completed and on_connection for them; impl
    // has to be alive until this returns.
    MHD_stop_daemon(impl.daemon);
    ::close(impl.listening_fd);
}

// A name may stand for several addresses: they are tried in the resolver's order and the first
// that binds and listens is used. If none does, the error carries the last bind or listen failure.
int listen_tcp(const std::string &host, int port, int &bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        host::fail("cannot listen on " + host + ": no such address");
    std::string reason = "no address";
    int fd = -1;
    for (const addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        // Non-blocking, as the loop's thread accepts from it, and close-on-exec, so that a program
        // started by this process does not keep the port open.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
            // Read before close(), which may change errno.
            reason = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) host::fail("cannot listen on " + host + ":" + service + ": " + reason);
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    // Asked of the socket, since port 0 lets the system choose: the caller learns the real number,
    // turned from network to host byte order.
    bound_port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(address).sin_port
                                                    : reinterpret_cast<sockaddr_in6 &>(address).sin6_port);
    return fd;
}

int listen_local(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the path must be shorter than sun_path, so at least one zero
    // byte is left to end it: where sun_path has 108 bytes, 107 is the longest path taken.
    if (path.size() >= sizeof address.sun_path) host::fail("the socket path " + path + " is too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        host::fail("cannot listen on " + path + ": " + reason);
    }
    return fd;
}

}  // namespace jb::serve::http
