// The broker connection's thread and libmosquitto's callbacks.
#include "connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "failure.h"

namespace jb::serve::mqtt {
namespace {

using std::chrono::milliseconds;

constexpr int kKeepAliveS = 15;
// How long the broker keeps our subscriptions and queued commands while we
// are away: long enough for a broker restart or a short network outage, not
// so long that commands pile up for a server that is gone. A stop ends the
// session at once.
constexpr uint32_t kSessionExpiryS = 300;
constexpr milliseconds kFirstBackoff{500};
constexpr milliseconds kLongestBackoff{30000};
constexpr milliseconds kLoopWait{1000};
constexpr milliseconds kSessionResetLimit{5000};
constexpr milliseconds kSteadySession{10000};
constexpr milliseconds kBriefSession{1000};
// QoS 0 messages waiting for the thread beyond this many are dropped (a
// connection attempt that hangs must not let reports pile up).
constexpr std::size_t kOutboxLimit = 10000;
// Incoming packets read in one round of the socket at most, so that a flood
// still leaves room for writing and keeping the connection alive.
constexpr int kBurst = 1024;

// Reasons a broker gives when it will never let us in as we are.
constexpr std::array<int, 6> kFinalConnackReasons = {MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION,
                                                     MQTT_RC_CLIENTID_NOT_VALID,
                                                     MQTT_RC_BAD_USERNAME_OR_PASSWORD,
                                                     MQTT_RC_NOT_AUTHORIZED,
                                                     MQTT_RC_BANNED,
                                                     MQTT_RC_BAD_AUTHENTICATION_METHOD};

bool is_final(int reason) {
    return std::find(kFinalConnackReasons.begin(), kFinalConnackReasons.end(), reason) !=
           kFinalConnackReasons.end();
}

bool bytes_waiting(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// Corked, a socket holds what is written to it until uncorked, then sends
// it in as few segments as it fits in.
void set_cork(int fd, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool is_tls_failure(int rc) {
    return rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || rc == MOSQ_ERR_OCSP;
}

void init_library_once() {
    static const int initialised = [] { return mosquitto_lib_init(); }();
    (void)initialised;
}

struct PropertiesDeleter {
    void operator()(mosquitto_property *p) const { mosquitto_property_free_all(&p); }
};
using Properties = std::unique_ptr<mosquitto_property, PropertiesDeleter>;

struct ClientDeleter {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using Client = std::unique_ptr<mosquitto, ClientDeleter>;

// libmosquitto's texts end in a full stop; ours go on after them.
std::string error_text(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

Properties session_properties(uint32_t expiry_s) {
    mosquitto_property *p = nullptr;
    mosquitto_property_add_int32(&p, MQTT_PROP_SESSION_EXPIRY_INTERVAL, expiry_s);
    return Properties(p);
}

std::string connack_reason(int reason) {
    return std::string(mosquitto_reason_string(reason)) + " (reason " + std::to_string(reason) + ")";
}

// Credentials and TLS, the same for every client this connection makes.
void configure(mosquitto *m, const Settings &s) {
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!s.user.empty() &&
        mosquitto_username_pw_set(m, s.user.c_str(), s.has_password ? s.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS)
        host::fail("mqtt: the user name is refused by libmosquitto");
    if (s.broker.tls) {
        const int rc = mosquitto_tls_set(m, s.ca_file.c_str(), nullptr,
                                         s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                                         s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) host::fail("mqtt: TLS setup failed: " + error_text(rc));
    }
}

}  // namespace

struct Connection::Handle {
    Client client;
    int wake_fd = -1;  // an eventfd: the thread's poll wakes when written
    std::minstd_rand jitter{std::random_device{}()};
    ~Handle() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

Connection::Connection(const Settings &settings, Will will, Events events)
    : settings_(settings),
      will_(std::move(will)),
      events_(std::move(events)),
      handle_(std::make_unique<Handle>()) {
    init_library_once();
    handle_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (handle_->wake_fd < 0) host::fail(std::string("mqtt: eventfd failed: ") + std::strerror(errno));
    handle_->client.reset(mosquitto_new(settings_.client_id.c_str(), false, this));
    mosquitto *m = handle_->client.get();
    if (m == nullptr) host::fail("mqtt: cannot create the client");
    // libmosquitto then only queues what it is given, acknowledgements
    // included; the writes are ours (write_queued), once for whatever has
    // queued up, and an acknowledgement leaves after the message's callback
    // rather than before it.
    mosquitto_threaded_set(m, true);
    configure(m, settings_);
    if (!will_.topic.empty() &&
        mosquitto_will_set_v5(m, will_.topic.c_str(), static_cast<int>(will_.payload.size()),
                              will_.payload.data(), 1, true, nullptr) != MOSQ_ERR_SUCCESS)
        host::fail("mqtt: the will message is refused by libmosquitto");
    mosquitto_connect_with_flags_callback_set(m, [](mosquitto *, void *self, int reason, int flags) {
        static_cast<Connection *>(self)->on_connect(reason, flags);
    });
    mosquitto_disconnect_v5_callback_set(m,
                                         [](mosquitto *, void *self, int reason, const mosquitto_property *) {
                                             static_cast<Connection *>(self)->on_disconnect(reason);
                                         });
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto *, void *self, int mid, int reason, const mosquitto_property *) {
            static_cast<Connection *>(self)->on_publish(mid, reason);
        });
    mosquitto_message_v5_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *message,
                                            const mosquitto_property *properties) {
        static_cast<Connection *>(self)->on_message(message, properties);
    });
    // Only TLS's reasons come from the log; without TLS, libmosquitto need
    // not format a line for every packet.
    if (settings_.broker.tls)
        mosquitto_log_callback_set(m, [](mosquitto *, void *self, int level, const char *text) {
            static_cast<Connection *>(self)->on_log(level, text);
        });
    out_of_reach_since_ = Clock::now();
}

Connection::~Connection() {
    stop(milliseconds(0));
}

void Connection::start() {
    thread_ = std::thread([this] { run(); });
}

void Connection::wake() {
    const uint64_t one = 1;
    // A full counter still leaves the eventfd readable: nothing is lost.
    [[maybe_unused]] const ssize_t ignored = ::write(handle_->wake_fd, &one, sizeof one);
}

bool Connection::publish(const Publication &p) {
    const bool on_thread = std::this_thread::get_id() == network_thread_.load();
    std::unique_lock io(io_mutex_, std::defer_lock);
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_ || (p.qos == 0 && (!session_up_ || outbox_.size() >= kOutboxLimit))) return false;
        // Behind others, without a session, from the thread's own callbacks
        // (which hold io_mutex_), or while another publisher writes: the
        // thread sends it, in order, with whatever else has come by then.
        // (try_lock under mutex_ keeps the lock order: it never waits.)
        if (on_thread || !session_up_ || !outbox_.empty() || !io.try_lock()) {
            const bool was_empty = outbox_.empty();
            outbox_.push_back(
                {p.topic, std::string(p.payload), p.correlation != nullptr ? *p.correlation : std::string(),
                 p.response_topic != nullptr ? *p.response_topic : std::string(), p.correlation != nullptr,
                 p.response_topic != nullptr, p.qos, p.retain, p.expiry_s});
            if (was_empty && session_up_ && !on_thread) wake();
            return true;
        }
    }
    const int rc = send_now(p);
    if (p.qos > 0) {
        // What the broker acknowledges (an outcome, an availability) goes at
        // once, with whatever waited before it. A socket that took only part
        // of it, or failed, is the thread's to serve.
        if (write_queued() != MOSQ_ERR_SUCCESS || mosquitto_want_write(handle_->client.get())) wake();
    } else if (!p.held && !write_wanted_) {
        // The rest waits for the thread, woken once for all that come
        // meanwhile: one write to the broker for a batch.
        write_wanted_ = true;
        wake();
    }
    return rc == MOSQ_ERR_SUCCESS;
}

void Connection::flush() {
    std::unique_lock io(io_mutex_, std::try_to_lock);
    if (io) {
        {
            std::lock_guard lock(mutex_);
            if (!session_up_) return;  // the thread's, with the session
        }
        if (write_queued() == MOSQ_ERR_SUCCESS && !mosquitto_want_write(handle_->client.get())) return;
    }
    // The thread at the socket may have written already: another round of
    // it writes the rest.
    wake();
}

// With io_mutex_ held: what libmosquitto has queued goes to the socket, a
// batch of packets corked into one write to the broker.
int Connection::write_queued() {
    mosquitto *m = handle_->client.get();
    write_wanted_ = false;
    const bool cork = queued_ > 1;
    queued_ = 0;
    if (!mosquitto_want_write(m)) return MOSQ_ERR_SUCCESS;
    const int fd = mosquitto_socket(m);
    if (cork && fd >= 0) set_cork(fd, true);
    const int rc = mosquitto_loop_write(m, 1);
    if (cork && fd >= 0 && mosquitto_socket(m) == fd) set_cork(fd, false);  // a failed write closes it
    return rc;
}

// With io_mutex_ held. QoS 1 and 2 messages given to libmosquitto are its
// to resend until the broker acknowledges them.
int Connection::send_now(const Publication &p) {
    mosquitto_property *raw = nullptr;
    if (p.correlation != nullptr)
        mosquitto_property_add_binary(
            &raw, MQTT_PROP_CORRELATION_DATA, p.correlation->data(),
            static_cast<uint16_t>(std::min<std::size_t>(p.correlation->size(), 65535)));
    if (p.response_topic != nullptr)
        mosquitto_property_add_string(&raw, MQTT_PROP_RESPONSE_TOPIC, p.response_topic->c_str());
    if (p.expiry_s != 0) mosquitto_property_add_int32(&raw, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, p.expiry_s);
    const Properties properties(raw);
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(handle_->client.get(), &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                             p.payload.data(), p.qos, p.retain, properties.get());
    ++queued_;
    if (p.qos > 0 && rc == MOSQ_ERR_SUCCESS) {
        std::lock_guard lock(mutex_);
        unacknowledged_.insert(mid);
        if (p.correlation != nullptr && events_.acknowledged) correlations_[mid] = *p.correlation;
    }
    return rc;
}

void Connection::subscribe(const std::string &filter, int qos, int options) {
    const int rc =
        mosquitto_subscribe_v5(handle_->client.get(), nullptr, filter.c_str(), qos, options, nullptr);
    if (rc != MOSQ_ERR_SUCCESS && events_.log)
        events_.log("mqtt: cannot subscribe to " + filter + ": " + error_text(rc));
}

void Connection::stop(milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (!stop_requested_) {
            stop_requested_ = true;
            goodbye_limit_ = limit;
        }
    }
    changed_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
}

// ---- the thread: every libmosquitto call on the main client happens here ----

void Connection::run() {
    network_thread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (!stop_requested_) {
        const Clock::time_point now = Clock::now();
        if (settings_.safe_after_ms && out_of_reach_since_ && !outage_reported_ &&
            now - *out_of_reach_since_ >= milliseconds(*settings_.safe_after_ms)) {
            outage_reported_ = true;
            lock.unlock();
            if (events_.outage) events_.outage();
            lock.lock();
            continue;
        }
        if (fatal_) {
            changed_.wait(lock, [&] { return stop_requested_; });
            break;
        }
        if (!socket_open_) {
            if (now < next_attempt_) {
                Clock::time_point until = next_attempt_;
                if (settings_.safe_after_ms && out_of_reach_since_ && !outage_reported_)
                    until = std::min(until, *out_of_reach_since_ + milliseconds(*settings_.safe_after_ms));
                changed_.wait_until(lock, until);
                continue;
            }
            lock.unlock();
            const bool opened = attempt();
            lock.lock();
            socket_open_ = opened && !fatal_;
            continue;
        }
        serve_socket(lock);
    }
    say_goodbye(lock);
}

// With io_mutex_ held: what was published while the socket was busy or the
// session down goes to libmosquitto, in order, once the broker has taken our
// CONNECT (a QoS 1 or 2 message given to it is then its to resend).
void Connection::queue_outbox() {
    std::vector<Outgoing> batch;
    {
        std::lock_guard lock(mutex_);
        if (!session_up_ || outbox_.empty()) return;
        batch.swap(outbox_);
    }
    for (const Outgoing &o : batch)
        send_now({o.topic, o.payload, o.qos, o.retain, o.has_correlation ? &o.correlation : nullptr,
                  o.has_response_topic ? &o.response_topic : nullptr, o.expiry_s});
}

// One round of the socket: wait for it (or a wake) at most a second, then
// read, write what was published and what the reading answers, and keep the
// connection alive. A failure is a lost connection.
void Connection::serve_socket(std::unique_lock<std::mutex> &lock) {
    mosquitto *m = handle_->client.get();
    lock.unlock();
    pollfd fds[2] = {{-1, POLLIN, 0}, {handle_->wake_fd, POLLIN, 0}};
    {
        std::lock_guard io(io_mutex_);
        fds[0].fd = mosquitto_socket(m);
        if (mosquitto_want_write(m)) fds[0].events |= POLLOUT;
    }
    ::poll(fds, 2, static_cast<int>(kLoopWait.count()));
    // A follower of many topics lets messages gather before it reads them;
    // a wake (a publication, the stop) ends the wait at once.
    if (settings_.read_gather_ms > 0 && (fds[0].revents & POLLIN) != 0 && (fds[1].revents & POLLIN) == 0)
        ::poll(&fds[1], 1, settings_.read_gather_ms);
    if ((fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(handle_->wake_fd, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard io(io_mutex_);  // the callbacks run inside, on this thread
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            rc = mosquitto_loop_read(m, 1);
            // What came meanwhile, in the same round: one wake for a burst.
            for (int more = 0; rc == MOSQ_ERR_SUCCESS && more < kBurst && bytes_waiting(fds[0].fd); ++more)
                rc = mosquitto_loop_read(m, 1);
        }
        queue_outbox();
        if (rc == MOSQ_ERR_SUCCESS) rc = write_queued();
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
    }
    lock.lock();
    if (rc == MOSQ_ERR_SUCCESS || fatal_ || !socket_open_) return;
    socket_open_ = false;
    if (is_tls_failure(rc)) {
        lock.unlock();
        finish_fatal(tls_reason(rc));
        lock.lock();
        return;
    }
    note_loss_locked(error_text(rc));
}

// At stop: what was published goes out, the broker acknowledges it (up to
// the limit), and the session ends, so that nothing queues up for a server
// that is gone and the will stays unsent (offline was published).
void Connection::say_goodbye(std::unique_lock<std::mutex> &lock) {
    if (!session_up_ || !socket_open_) return;
    const Clock::time_point deadline = Clock::now() + goodbye_limit_;
    for (;;) {
        lock.unlock();
        {
            std::lock_guard io(io_mutex_);
            queue_outbox();
            write_queued();
        }
        lock.lock();
        if (unacknowledged_.empty() || !session_up_ || !socket_open_ || Clock::now() >= deadline) break;
        serve_socket(lock);
    }
    if (!socket_open_) return;
    session_up_ = false;
    lock.unlock();
    {
        const Properties ending = session_properties(0);
        mosquitto *m = handle_->client.get();
        std::lock_guard io(io_mutex_);
        mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, ending.get());
        mosquitto_loop_write(m, 1);
    }
    lock.lock();
}

// One connection attempt: true when a socket is open and CONNECT is on its
// way (the broker's answer comes through on_connect).
bool Connection::attempt() {
    if (!session_reset_) {
        if (!reset_previous_session()) return false;
        session_reset_ = true;
    }
    const Properties properties = session_properties(kSessionExpiryS);
    // Every attempt goes through connect_bind_v5, the one call that sends
    // the session expiry again (a plain reconnect would send none and the
    // broker would forget us at the first lost connection).
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard io(io_mutex_);
        rc = mosquitto_connect_bind_v5(handle_->client.get(), settings_.broker.host.c_str(),
                                       settings_.broker.port, kKeepAliveS, nullptr, properties.get());
    }
    if (rc == MOSQ_ERR_SUCCESS) return true;
    if (is_tls_failure(rc)) {
        finish_fatal(tls_reason(rc));
        return false;
    }
    std::lock_guard lock(mutex_);
    note_loss_locked(error_text(rc));
    return false;
}

// A server that starts again after a crash must not run the commands that
// queued up for its predecessor: one clean connection under our client id
// discards that session before the real one begins.
bool Connection::reset_previous_session() {
    struct Outcome {
        Connection *self;
        bool answered = false;
        int reason = -1;
    } outcome{this};
    Client reset(mosquitto_new(settings_.client_id.c_str(), true, &outcome));
    if (!reset) return false;
    try {
        configure(reset.get(), settings_);
    } catch (const host::Failure &failure) {
        finish_fatal(failure.what());
        return false;
    }
    mosquitto_connect_callback_set(reset.get(), [](mosquitto *, void *data, int reason) {
        auto *o = static_cast<Outcome *>(data);
        o->answered = true;
        o->reason = reason;
    });
    mosquitto_log_callback_set(reset.get(), [](mosquitto *, void *data, int level, const char *text) {
        static_cast<Outcome *>(data)->self->on_log(level, text);  // for the TLS reason
    });
    int rc = mosquitto_connect_bind_v5(reset.get(), settings_.broker.host.c_str(), settings_.broker.port,
                                       kKeepAliveS, nullptr, nullptr);
    const Clock::time_point deadline = Clock::now() + kSessionResetLimit;
    while (rc == MOSQ_ERR_SUCCESS && !outcome.answered && Clock::now() < deadline) {
        rc = mosquitto_loop(reset.get(), 100, 1);
        std::lock_guard lock(mutex_);
        if (stop_requested_) return false;
    }
    if (outcome.answered && outcome.reason == 0) {
        mosquitto_disconnect(reset.get());
        mosquitto_loop(reset.get(), 100, 1);
        return true;
    }
    if (outcome.answered && is_final(outcome.reason)) {
        finish_fatal("the broker refused the connection: " + connack_reason(outcome.reason));
        return false;
    }
    if (is_tls_failure(rc)) {
        finish_fatal(tls_reason(rc));
        return false;
    }
    std::lock_guard lock(mutex_);
    note_loss_locked(outcome.answered         ? connack_reason(outcome.reason)
                     : rc == MOSQ_ERR_SUCCESS ? "no answer from the broker"
                                              : error_text(rc));
    return false;
}

void Connection::note_loss_locked(const std::string &cause) {
    session_up_ = false;
    std::string reason = cause;
    if (session_since_) {
        const Clock::duration lasted = Clock::now() - *session_since_;
        session_since_.reset();
        if (lasted >= kSteadySession) {
            backoff_ = milliseconds(0);  // a fresh outage starts again from the shortest wait
            last_loss_.clear();
        } else if (lasted < kBriefSession) {
            reason +=
                "; the broker closed the session right after accepting it, as it does when another "
                "client connects as " +
                settings_.client_id + " (a server with the same --node?)";
        }
    }
    if (!out_of_reach_since_) out_of_reach_since_ = Clock::now();
    std::uniform_real_distribution<double> spread(0.75, 1.25);
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
    next_attempt_ =
        Clock::now() +
        milliseconds(static_cast<int64_t>(static_cast<double>(backoff_.count()) * spread(handle_->jitter)));
    const bool repeated = reason == last_loss_;
    last_loss_ = reason;
    changed_.notify_all();
    if (repeated) return;  // one line per kind of failure, not one per attempt
    if (events_.lost) events_.lost(reason);
}

void Connection::finish_fatal(const std::string &reason) {
    {
        std::lock_guard lock(mutex_);
        if (fatal_) return;
        fatal_ = true;
        session_up_ = false;
        socket_open_ = false;
    }
    changed_.notify_all();
    if (events_.fatal) events_.fatal(reason);
}

std::string Connection::tls_reason(int rc) const {
    std::lock_guard lock(log_mutex_);
    std::string reason = "TLS failed: " + error_text(rc);
    if (!last_tls_error_.empty()) reason += ": " + last_tls_error_;
    return reason;
}

// ---- libmosquitto's callbacks, all on the thread above ----

void Connection::on_connect(int reason, int flags) {
    if (reason != 0) {
        if (is_final(reason)) {
            mosquitto_disconnect(handle_->client.get());
            finish_fatal("the broker refused the connection: " + connack_reason(reason));
            return;
        }
        mosquitto_disconnect(handle_->client.get());
        std::lock_guard lock(mutex_);
        socket_open_ = false;
        note_loss_locked("the broker refused the connection: " + connack_reason(reason));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        session_up_ = true;
        // The backoff starts again only once this session has lasted: two
        // clients that take one session from each other (two servers with
        // one node name) must not reconnect in a tight loop.
        session_since_ = Clock::now();
        out_of_reach_since_.reset();
        outage_reported_ = false;
    }
    changed_.notify_all();
    if (events_.connected) events_.connected((flags & 1) != 0);
}

void Connection::on_disconnect(int reason) {
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;
    }
    // A broker's own reason (session taken over, shutting down) is worth a
    // line; a lost socket is reported by the loop call that follows.
    if (reason >= 0x80 && events_.log)
        events_.log("mqtt: the broker disconnected us: " + connack_reason(reason));
}

void Connection::on_publish(int mid, int reason) {
    std::optional<std::string> correlation;
    {
        std::lock_guard lock(mutex_);
        unacknowledged_.erase(mid);
        if (const auto found = correlations_.find(mid); found != correlations_.end()) {
            correlation = std::move(found->second);
            correlations_.erase(found);
        }
    }
    changed_.notify_all();
    if (correlation) events_.acknowledged(*correlation, reason, mosquitto_reason_string(reason));
    if (reason != 0 && reason != MQTT_RC_NO_MATCHING_SUBSCRIBERS && events_.log)
        events_.log("mqtt: the broker refused a publication: " + connack_reason(reason));
}

void Connection::on_message(const void *raw_message, const void *raw_properties) {
    const auto *m = static_cast<const mosquitto_message *>(raw_message);
    const auto *props = static_cast<const mosquitto_property *>(raw_properties);
    Message message;
    message.topic = m->topic != nullptr ? m->topic : "";
    if (m->payload != nullptr && m->payloadlen > 0)
        message.payload = {static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)};
    message.packet_id = m->mid;
    message.qos = m->qos;
    message.retain = m->retain;
    char *response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr) {
        message.response_topic = response;
        std::free(response);
    }
    void *correlation = nullptr;
    uint16_t correlation_size = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &correlation_size,
                                       false) != nullptr) {
        message.correlation.emplace(static_cast<const char *>(correlation), correlation_size);
        std::free(correlation);
    }
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false) != nullptr)
        message.expiry_s = expiry;
    if (events_.message) events_.message(message);
}

void Connection::on_log(int level, const char *text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    // Its own lock: libmosquitto may log from inside a publish, under mutex_.
    std::lock_guard lock(log_mutex_);
    last_tls_error_ = text;
}

}  // namespace jb::serve::mqtt
