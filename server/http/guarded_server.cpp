// The connection loop of the HTTP server, with its deadline, its bound per
// peer and its pool that makes room.
#include "guarded_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jb::serve::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the pool looks again while it is full and someone waits.
constexpr milliseconds kKeeperSlice{100};
constexpr int kBacklog = 128;

// One connection while its thread serves it.
struct Entry {
    int fd = -1;
    std::string peer;                  // its address; empty for a local socket
    std::atomic<bool> waiting{false};  // blocked on the client's bytes
    std::atomic<Clock::rep> since{0};  // when the current request (or the wait for it) began
    bool cut = false;                  // under the connections' lock
    bool close_after = false;          // its own thread's
};

thread_local Entry *current = nullptr;
class GuardedStream;
thread_local GuardedStream *current_stream = nullptr;

milliseconds to_ms(time_t sec, time_t usec) {
    return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

// Waits for events on fd until the time has passed: those that came, 0 on a
// timeout or an error.
short wait_for(int fd, short events, Clock::duration time) {
    pollfd p{fd, events, 0};
    const auto until = Clock::now() + time;
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)));
        if (n >= 0) return n > 0 ? p.revents : short{0};
        if (errno != EINTR) return 0;
    }
}

std::string address_text(const sockaddr_storage &address, socklen_t size, int &port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    port = 0;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return {};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&address), size, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

std::string peer_of(int fd, int &port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return {};
    return address_text(address, size, port);
}

// httplib's socket stream, with the request's deadline on every read and
// the connection's waits shown to the pool. A reply goes out in one send
// once the request is served (httplib writes its head and its body apart,
// and every send on a kept-alive connection is a segment the client wakes
// for); a streamed reply's writes go out as they are made.
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(Entry &entry, int peer_port, milliseconds read_timeout, milliseconds write_timeout,
                  milliseconds deadline)
        : entry_(entry),
          peer_port_(peer_port),
          read_timeout_(read_timeout),
          write_timeout_(write_timeout),
          deadline_length_(deadline) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(entry_.fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            local_ip_ = address_text(address, size, local_port_);
    }

    // Waits for the next request's first byte, at most keep_alive; its deadline runs from then.
    bool next_request(milliseconds keep_alive) {
        entry_.since = Clock::now().time_since_epoch().count();
        if (begin_ == end_) {
            entry_.waiting = true;
            const bool ready = wait_for(entry_.fd, POLLIN, keep_alive);
            entry_.waiting = false;
            if (!ready) return false;
            readable_ = true;  // the first read needs no second wait
        }
        const Clock::time_point now = Clock::now();
        entry_.since = now.time_since_epoch().count();
        deadline_ = now + deadline_length_;
        return true;
    }
    bool expired() const { return expired_; }

    // What is held of the reply goes out; false when the client cannot take it.
    bool flush() {
        const bool sent = send_all(out_.data(), out_.size());
        out_.clear();
        return sent;
    }
    // From here on every write goes out as it is made.
    void stream() { streaming_ = true; }

    bool is_readable() const override { return begin_ < end_ || wait_readable(); }
    // Room to write, and a client that has not closed (readable, with nothing
    // to read), in one poll: every event of a stream comes through here.
    bool is_writable() const override {
        const auto until = Clock::now() + write_timeout_;
        short events = wait_for(entry_.fd, POLLOUT | POLLIN, write_timeout_);
        if ((events & POLLIN) != 0) {
            char byte = 0;
            if (::recv(entry_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
            // The client's next request, and no room yet.
            if ((events & (POLLOUT | POLLERR | POLLHUP)) == 0)
                events = wait_for(entry_.fd, POLLOUT, until - Clock::now());
        }
        return events != 0;
    }

    ssize_t read(char *ptr, size_t size) override {
        // What was written before a read (a 100 Continue) is for the client now.
        if (!out_.empty() && !flush()) return -1;
        if (begin_ == end_) {
            if (!std::exchange(readable_, false) && !wait_readable()) return -1;
            if (size >= buffer_.size()) return receive(ptr, size);
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!streaming_ && out_.size() + size <= kLargestHeld) {
            out_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        // A stream's client may have gone without a word: looked for before each piece.
        if (streaming_ && !is_writable()) return -1;
        if (!flush() || !send_all(ptr, size)) return -1;
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = entry_.peer;
        port = peer_port_;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = local_ip_;
        port = local_port_;
    }
    socket_t socket() const override { return entry_.fd; }

private:
    // Larger replies (a run's CSV) go out in pieces as they are written.
    static constexpr std::size_t kLargestHeld = 256 * 1024;

    // Waits for room only when the socket has none.
    bool send_all(const char *ptr, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::send(entry_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(entry_.fd, POLLOUT, write_timeout_)) return false;
                continue;
            }
            if (n <= 0) return false;
            ptr += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // A byte from the client before the read timeout and the deadline.
    bool wait_readable() const {
        const Clock::time_point now = Clock::now();
        if (now >= deadline_) {
            expired_ = true;
            return false;
        }
        entry_.waiting = true;
        const bool ready =
            wait_for(entry_.fd, POLLIN, std::min<Clock::duration>(read_timeout_, deadline_ - now));
        entry_.waiting = false;
        if (!ready && Clock::now() >= deadline_) expired_ = true;
        return ready;
    }

    ssize_t receive(char *ptr, size_t size) const {
        for (;;) {
            const ssize_t n = ::recv(entry_.fd, ptr, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    Entry &entry_;
    int peer_port_;
    std::string local_ip_;
    int local_port_ = 0;
    milliseconds read_timeout_, write_timeout_, deadline_length_;
    Clock::time_point deadline_ = Clock::time_point::max();
    mutable bool expired_ = false;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
    std::string out_;
    bool streaming_ = false;
    bool readable_ = false;  // a wait found the client's bytes, and nothing has read them yet
};

}  // namespace

// Every connection a pool thread serves, by peer.
struct GuardedServer::Connections {
    std::mutex mutex;
    std::list<Entry> entries;
    std::map<std::string, std::size_t> per_peer;

    // Null when the peer has its share already.
    Entry *enter(int fd, const std::string &peer, std::size_t most) {
        std::lock_guard lock(mutex);
        if (most > 0 && !peer.empty() && per_peer[peer] >= most) return nullptr;
        ++per_peer[peer];
        Entry &entry = entries.emplace_back();
        entry.fd = fd;
        entry.peer = peer;
        entry.since = Clock::now().time_since_epoch().count();
        return &entry;
    }

    // Before its socket is closed: from here no cut reaches its descriptor.
    void leave(Entry *entry) {
        std::lock_guard lock(mutex);
        if (--per_peer[entry->peer] == 0) per_peer.erase(entry->peer);
        entries.remove_if([entry](const Entry &e) { return &e == entry; });
    }

    // Shuts the sockets of up to n connections that have waited longest on
    // their clients, each at least grace: their threads wake and end them.
    void cut_oldest_waiting(std::size_t n, Clock::duration grace) {
        std::lock_guard lock(mutex);
        const Clock::rep latest = (Clock::now() - grace).time_since_epoch().count();
        std::vector<Entry *> waiting;
        for (Entry &e : entries)
            if (!e.cut && e.waiting && e.since <= latest) waiting.push_back(&e);
        n = std::min(n, waiting.size());
        std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n), waiting.end(),
                          [](const Entry *a, const Entry *b) { return a->since < b->since; });
        for (std::size_t i = 0; i < n; ++i) {
            waiting[i]->cut = true;
            ::shutdown(waiting[i]->fd, SHUT_RDWR);
        }
    }
};

namespace {

// httplib's thread pool, grown on demand up to its bound and shrunk when
// idle, with a keeper that makes room while every thread is taken and a
// connection waits for one.
class Pool final : public httplib::TaskQueue {
public:
    Pool(std::size_t most, std::shared_ptr<GuardedServer::Connections> connections, Clock::duration grace)
        : most_(most), connections_(std::move(connections)), grace_(grace) {
        keeper_ = std::thread([this] { keep(); });
    }
    ~Pool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::list<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(ended_);
            jobs_.push_back(std::move(fn));
            if (jobs_.size() > idle_ && running_.size() < most_) start_locked();
        }
        work_.notify_one();
        keeper_wake_.notify_one();
        for (std::thread &t : ended) t.join();
    }

    // Serves what was queued, then ends every thread; a connection waiting
    // for its client's bytes holds up the stop no longer.
    void shutdown() override {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        lock.unlock();
        work_.notify_all();
        keeper_wake_.notify_all();
        connections_->cut_oldest_waiting(std::numeric_limits<std::size_t>::max(), Clock::duration::zero());
        lock.lock();
        ended_wake_.wait(lock, [&] { return running_.empty(); });
        std::list<std::thread> ended;
        ended.swap(ended_);
        lock.unlock();
        for (std::thread &t : ended) t.join();
        keeper_.join();
    }

private:
    // A thread idle this long ends; the next connection starts one again.
    static constexpr std::chrono::seconds kIdleEnd{5};

    bool full_locked() const { return !jobs_.empty() && idle_ == 0 && running_.size() >= most_; }

    void start_locked() {
        const auto self = running_.emplace(running_.end());
        // It takes the lock first thing, so self is set before it reads it.
        *self = std::thread([this, self] { work(self); });
    }

    void work(std::list<std::thread>::iterator self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait_for(lock, kIdleEnd, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) break;  // stopping, or idle for kIdleEnd
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            if (full_locked()) keeper_wake_.notify_one();
            lock.unlock();
            job();
            lock.lock();
        }
        // Joined by the next enqueue or the shutdown.
        ended_.splice(ended_.end(), running_, self);
        if (running_.empty()) ended_wake_.notify_all();
    }

    void keep() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            keeper_wake_.wait(lock, [&] { return stopping_ || full_locked(); });
            if (stopping_) return;
            const std::size_t waiting = jobs_.size();
            lock.unlock();
            connections_->cut_oldest_waiting(waiting, grace_);
            lock.lock();
            keeper_wake_.wait_for(lock, kKeeperSlice, [&] { return stopping_; });
        }
    }

    const std::size_t most_;
    std::shared_ptr<GuardedServer::Connections> connections_;
    Clock::duration grace_;
    std::mutex mutex_;
    std::condition_variable work_, keeper_wake_, ended_wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::list<std::thread> running_, ended_;
    std::thread keeper_;
};

// What a peer over its share reads before its connection closes.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
    "Connection: close\r\n\r\n{\"error\":\"too many connections from this address\"}";
static_assert(kTooMany.size() - kTooMany.find("\r\n\r\n") - 4 == 50);

}  // namespace

GuardedServer::GuardedServer(const ConnectionLimits &limits)
    : limits_(limits), connections_(std::make_shared<Connections>()) {
    new_task_queue = [connections = connections_, threads = limits.threads, grace = limits.grace] {
        return new Pool(threads, connections, grace);
    };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::close_after_reply() {
    if (current != nullptr) current->close_after = true;
}

void GuardedServer::stream_reply() {
    if (current_stream != nullptr) current_stream->stream();
}

void GuardedServer::widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kBacklog);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    int peer_port = 0;
    Entry *entry = connections_->enter(sock, peer_of(sock, peer_port), limits_.per_peer);
    if (entry == nullptr) {
        ::send(sock, kTooMany.data(), kTooMany.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
    }
    // A streamed reply is written in pieces: with Nagle's algorithm on, each
    // would wait for the client's (delayed) ACK of the one before, some
    // 40 ms. (A local socket refuses the option, and needs none.)
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    GuardedStream stream(*entry, peer_port, to_ms(read_timeout_sec_, read_timeout_usec_),
                         to_ms(write_timeout_sec_, write_timeout_usec_), limits_.request_deadline);
    current = entry;
    current_stream = &stream;
    bool ok = false;
    // As httplib's own loop: keep-alive up to its count, until the server stops.
    for (std::size_t left = keep_alive_max_count_;
         svr_sock_ != INVALID_SOCKET && left > 0 && stream.next_request(to_ms(keep_alive_timeout_sec_, 0));
         --left) {
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!stream.flush()) ok = false;
        if (!ok || closed || entry->close_after || stream.expired()) break;
    }
    current = nullptr;
    current_stream = nullptr;
    connections_->leave(entry);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace jb::serve::http
