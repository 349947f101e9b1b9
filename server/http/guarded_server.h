// cpp-httplib's server, guarded against clients that send slowly. httplib
// 0.11 gives each connection a pool thread from its first byte and only a
// per-read timeout, so a client that sends a header line (or a body byte)
// every two seconds holds a thread for ever, and some 80 of them hold all.
// This server keeps to httplib's routing and request parsing and replaces
// the one step around them, the connection loop (httplib's own hook for it,
// which its TLS server overrides too):
//   - a deadline for each request's head and body together;
//   - at most so many connections per peer address;
//   - while the pool is full and a connection waits for its thread, the
//     connection that has waited longest on its client (past a grace)
//     is closed to make room;
//   - a handler may close the connection after its reply, its body unread;
//   - a reply goes out in one send (httplib writes head and body apart).
#ifndef JOULEBRAKE_SERVE_HTTP_GUARDED_SERVER_H
#define JOULEBRAKE_SERVE_HTTP_GUARDED_SERVER_H

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace jb::serve::http {

struct ConnectionLimits {
    std::size_t threads = 80;
    std::chrono::milliseconds request_deadline{5000};  // from a request's first byte to its last
    std::size_t per_peer = 32;                         // 0: unbounded (a local socket: one user's)
    // A connection waiting this long for its client's bytes gives way to a
    // new one when the pool is full; a client that sends its request at once
    // is never cut.
    std::chrono::milliseconds grace{500};
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(const ConnectionLimits &limits);
    ~GuardedServer() override;

    // Called from a handler (the pre-routing one too): its connection is
    // closed once this reply is written, whatever is left of the request
    // unread. Nothing outside a guarded connection's thread.
    static void close_after_reply();
    // Called from a handler whose reply streams: its writes go out as they
    // are made rather than once the reply is complete.
    static void stream_reply();
    // After a bind: httplib listens with a backlog of 5, which a burst of
    // clients overflows into SYN retries a second apart.
    void widen_backlog();

    struct Connections;  // the pool and the connections it serves

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::shared_ptr<Connections> connections_;
};

}  // namespace jb::serve::http

#endif
