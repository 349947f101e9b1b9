// Boost.Beast on one Asio io_context thread: each connection reads and
// writes asynchronously; a command's reply is posted back to the
// io_context from the worker's thread. Beast has no connection limits of
// its own: the acceptor counts connections per peer address and in all.
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http_candidate.h"
#include "reply_worker.h"

namespace jb::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The connections open, per peer address and in all; touched on the
// io_context's thread only.
struct Admission {
    std::map<asio::ip::address, int> per_peer;
    int total = 0;

    bool enter(const asio::ip::address &peer) {
        int &count = per_peer[peer];
        if (count >= kCandidatePerPeer || total >= kCandidateConnections) {
            // A count of 0 means the lookup above has just inserted this peer, so the refusal
            // takes the entry out again and the map holds only peers with open connections.
            if (count == 0) per_peer.erase(peer);
            return false;
        }
        ++count;
        ++total;
        return true;
    }
    // Needs an earlier successful enter for the same peer: for an unknown one the lookup would
    // insert 0 and leave -1 behind.
    void leave(const asio::ip::address &peer) {
        if (--per_peer[peer] == 0) per_peer.erase(peer);
        --total;
    }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, asio::ip::address peer, const CandidateRoutes &routes, Admission &admission)
        : stream_(std::move(socket)), peer_(std::move(peer)), routes_(routes), admission_(admission) {}
    // Gives back the place the acceptor took with enter, so a session may be built only once enter
    // has returned true. It runs when the last handler holding the session is gone.
    ~Session() { admission_.leave(peer_); }

    void read() {
        // Beast expects a message without earlier contents, and on a kept-alive connection this
        // one still holds the previous request.
        request_ = {};
        // The whole request, head and body, and the wait for it before.
        stream_.expires_after(kCandidateIdleTimeout);
        // The handler's shared pointer keeps the session alive during the read. On an error or a
        // timeout nothing new is started, so that pointer goes and the socket closes with the
        // session.
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (!error) self->route();
                         });
    }

private:
    void route() {
        const std::string_view target(request_.target().data(), request_.target().size());
        // The query is cut off before the match: "/a?b=1" becomes "/a", and without a question
        // mark find gives npos, so substr keeps the whole target.
        switch (candidate_route(
            std::string_view(request_.method_string().data(), request_.method_string().size()),
            target.substr(0, target.find('?')))) {
        case CandidateRoute::snapshot: return write(http::status::ok, routes_.snapshot);
        case CandidateRoute::none: return write(http::status::not_found, "");
        case CandidateRoute::command: break;
        }
        routes_.commands.post([self = shared_from_this()](std::string reply) {
            // Runs on the worker's thread and does no more than hand the reply over, since the
            // stream and the response belong to the io_context's thread.
            asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->write(http::status::ok, std::move(reply));
            });
        });
    }

    void write(http::status status, std::string body) {
        // Replaces the whole response, so no header of the previous reply survives. It is a member
        // because async_write refers to it until its handler runs.
        response_ = {status, request_.version()};
        response_.set(http::field::content_type, "application/json");
        response_.keep_alive(request_.keep_alive());
        response_.body() = std::move(body);
        // Has to come after the body is set, as it derives Content-Length from it.
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return;
                              // A kept-alive connection goes round to the next read. Otherwise the
                              // sending side is shut, and the session ends with this handler.
                              if (self->response_.keep_alive()) return self->read();
                              beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    beast::tcp_stream stream_;
    asio::ip::address peer_;
    const CandidateRoutes &routes_;
    Admission &admission_;
    // Kept from one request to the next: a read can take in bytes beyond the end of a message, and
    // the next read starts with them.
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

class Listener {
public:
    // Port 0 lets the system pick a free port, which port() reads back.
    Listener(asio::io_context &io, const CandidateRoutes &routes)
        : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), routes_(routes) {
        acceptor_.listen(asio::socket_base::max_listen_connections);
        accept();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            beast::error_code ignored;
            const tcp::endpoint peer = socket.remote_endpoint(ignored);
            // A refused peer gets no reply: its socket is still owned by this handler and closes
            // when the handler returns.
            if (!ignored && admission_.enter(peer.address())) {
                socket.set_option(tcp::no_delay(true), ignored);
                // The temporary pointer goes at the end of this statement, and from then on the
                // pending read holds the session.
                std::make_shared<Session>(std::move(socket), peer.address(), routes_, admission_)->read();
            }
            accept();
        });
    }

    tcp::acceptor acceptor_;
    const CandidateRoutes &routes_;
    Admission admission_;
};

}  // namespace

void serve_beast(const CandidateRoutes &routes, const Serving &serving) {
    asio::io_context io(1);
    // Queues the first accept before the thread starts, so run() finds work and does not return at
    // once.
    Listener listener(io, routes);
    std::thread thread([&] { io.run(); });
    serving(listener.port());
    // An accept is still pending here, so without the stop run() would not return and the join
    // would wait on it.
    io.stop();
    thread.join();
}

}  // namespace jb::bench
