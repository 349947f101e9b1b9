// An HTTP/1.1 server on libmicrohttpd, stepped by the server's event loop:
// no thread of its own and none per connection, so an idle or slow client
// costs a socket and a little memory, never a thread, and a reply that waits
// for a load (a command's outcome, an event stream's next event) is a
// suspended connection that the load's event resumes on the same thread.
// Around libmicrohttpd's own parsing it keeps:
//   - a deadline for each request, from its request line to its body's end;
//   - at most so many connections per peer address (the rest read a 503);
//   - at the server's limit, a newcomer is let in by closing the connection
//     whose request has been on its way longest (a slow client's);
//   - a check of who asks once the head is in, before any of the body is
//     read: a refused request's body is never read, and its connection
//     closes after the reply.
#ifndef JOULEBRAKE_SERVE_HTTP_HTTP_SERVER_H
#define JOULEBRAKE_SERVE_HTTP_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../event_loop.h"

struct MHD_Connection;

namespace jb::web {
struct Asset;
}

namespace jb::serve::http {

struct ServerLimits {
    std::chrono::milliseconds request_deadline{5000};  // from a request's line to its last byte
    std::size_t per_peer = 32;                         // 0: unbounded (a local socket: one user's)
    std::size_t connections = 1000;
    // A request on its way this long gives way to a newcomer at the limit; a
    // client that sends its request at once is never cut.
    std::chrono::milliseconds grace{500};
    std::chrono::seconds idle{30};  // a kept-alive connection without a request
    std::size_t largest_body = 64 * 1024;
};

class Request {
public:
    std::string method;  // HEAD is answered as GET, without the body
    std::string path;    // decoded, without the query
    std::string body;
    // "" when absent.
    std::string header(const char *name) const;
    std::optional<std::string> query(const char *name) const;
    bool is_get() const { return method == "GET" || method == "HEAD"; }

private:
    friend class Server;
    MHD_Connection *connection_ = nullptr;
};

struct Reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::string_view fixed;  // instead of body: text that outlives the server (a page's file)
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // the connection closes after it
};

Reply json_reply(int status, std::string json);
// {"error": message}
Reply error_reply(int status, std::string_view message);
// An API's replies: JSON that no cache keeps; an error's kind when given.
Reply api_reply(int status, std::string json);
Reply api_error(int status, std::string_view message, std::string_view kind = {});

// One of a page's embedded files, kept to this server's own origin and out
// of other sites' frames; an API's document (/api/...) is not cached.
Reply asset_reply(const web::Asset &asset);

struct Refusal;
// What a request turned away by the access rules reads.
Reply refusal_reply(const Refusal &refusal, std::string_view path);
class AccessRules;
// The rules' answer to a request's head: its refusal, or nothing when it may go on.
std::optional<Reply> admission(const AccessRules &rules, const Request &request);
// The head of an event stream, which no cache or proxy holds back.
Reply event_stream_head();

// A reply's body that comes in pieces (an event stream).
class Stream {
public:
    using Clock = EventLoop::Clock;
    virtual ~Stream() = default;  // the client has gone, or the stream ended
    // On the loop's thread: appends what is ready to out; false once the
    // stream has ended, after what it appended. With nothing appended the
    // server asks again after the exchange's wake(), or at `again` when the
    // stream sets it (a keepalive's time, the end of a batch's interval).
    virtual bool take(std::string &out, Clock::time_point &again) = 0;
};

class Server;

// One request's reply to come, handed to its route; answered once.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    using Clock = EventLoop::Clock;

    // Any thread; ignored once answered, or once the client has gone.
    void reply(Reply reply);
    // From the route's own call: the reply's head, and its body from stream.
    void stream(Reply head, std::shared_ptr<Stream> stream);
    // A stream has something to take. Any thread.
    void wake();
    // From the route's own call: the reply sent at `at` when none came
    // before, or at once when the server stops.
    void expire(Clock::time_point at, Reply fallback);

private:
    friend class Server;
    std::mutex mutex_;
    Server *server_ = nullptr;  // null once done or the server stops
    MHD_Connection *connection_ = nullptr;
    int fd_ = -1;  // its socket
    std::optional<Reply> reply_;
    std::optional<Reply> fallback_;
    Clock::time_point expires_ = Clock::time_point::max();
    std::shared_ptr<Stream> stream_;
    Clock::time_point again_ = Clock::time_point::max();  // a suspended stream's next turn
    std::string out_;                                     // taken from the stream, not yet sent
    bool suspended_ = false, woken_ = false, ended_ = false;
};

struct Routes {
    // Once the head is in, before any of the body is read: a refusal is the reply.
    std::function<std::optional<Reply>(const Request &)> admit;
    // Once the body is in (a route without one gets ""); answers through the exchange.
    std::function<void(const Request &, const std::shared_ptr<Exchange> &)> handle;
    // Every reply's status as it is queued (may be null).
    std::function<void(int status)> replied;
};

class Server {
public:
    // Serves a listening socket, which it takes and closes at the end;
    // throws host::Failure when libmicrohttpd cannot start.
    Server(EventLoop &loop, int listening_fd, const ServerLimits &limits, Routes routes);
    // Answers what it can (an exchange's fallback, a stream's end) and closes
    // every connection. Never from the loop's thread.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    struct Impl;

private:
    friend class Exchange;
    void resume(std::shared_ptr<Exchange> exchange);  // any thread

    std::unique_ptr<Impl> impl_;
};

// A listening TCP socket on host (a name or an address) and port (0: any
// free one), and the port it got; throws host::Failure.
int listen_tcp(const std::string &host, int port, int &bound_port);
// A listening local socket at path, which must not exist.
int listen_local(const std::string &path);

}  // namespace jb::serve::http

#endif
