// The event-stream benchmark of joulebrake serve.
#include "serve_events.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the server's report_time_us

constexpr int kLiveClients = 20;
constexpr int kStalledClients = 2;
// The row labels' "10 polls/s" and the 100 ms pause between events in delivery_floor_us repeat
// this interval, so a change here has to be made there too.
constexpr const char *kPollInterval = "100ms";

// Reads the file word by word: in "VmRSS:   5120 kB" the word after the key is the figure, already
// in KiB. A process that has exited has no such line, which ends in the exception.
double resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib;
        }
    }
    throw std::runtime_error("no VmRSS for the server");
}

// Finds a key in JSON text without parsing it. For "report_seq":17, the key's 10 characters plus
// two quotes and the colon make 13, so the number starts 13 past the match, and stoll stops at the
// comma. It returns -1 when the key is absent; a space before the colon would count as absent.
int64_t number_after(const std::string &text, const std::string &key, std::size_t from) {
    const std::size_t at = text.find("\"" + key + "\":", from);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 3));
}

// A client that follows the events and notes, for every new report, how long
// after the report it arrived.
class LiveClient {
public:
    LiveClient(int port, const std::string &token) : http_("127.0.0.1", port) {
        http_.set_default_headers({{"Authorization", "Bearer " + token}});
        // Started in the body rather than the initializer list, because the thread uses members
        // declared after thread_, which exist only once the body runs.
        thread_ = std::thread([this] {
            http_.Get("/api/loads/a/events", [this](const char *data, std::size_t n) {
                buffer_.append(data, n);
                // Chunks do not end where events do. If "event: a\n\nev" arrives, note gets
                // "event: a" and "ev" stays in the buffer until its own blank line has come; one
                // chunk may also complete several events.
                for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;
                     buffer_.erase(0, end + 2))
                    note(buffer_.substr(0, end));
                return !stop_;
            });
        });
    }
    ~LiveClient() {
        stop_ = true;
        // The flag makes the receiver return false, which cancels the Get, but only when another
        // chunk arrives. Stopping the client closes its connection, so a Get that is waiting for
        // data returns too and the join can finish.
        http_.stop();
        thread_.join();
    }
    struct Counts {
        std::vector<double> delays_us;  // per new report
        int64_t events = 0;             // every event, new report or not
        int64_t bytes = 0;              // their text
        int64_t skipped = 0;            // reports between two that came, never seen
    };
    Counts counts() {
        std::lock_guard lock(mutex_);
        return {delays_, events_, bytes_, skipped_};
    }
    // last_seq_ is kept, so a report already seen is not counted again when a later snapshot
    // repeats it. The emptied delays_ marks the next report as the first of the window.
    void reset() {
        std::lock_guard lock(mutex_);
        delays_.clear();
        events_ = 0;
        bytes_ = 0;
        skipped_ = 0;
    }

private:
    void note(const std::string &event) {
        if (!event.starts_with("event: ")) return;  // a keepalive
        // Taken before the lock, so that waiting for counts or reset does not lengthen the delay.
        // It can be subtracted from the server's time only because both read the same monotonic
        // clock on one machine.
        const double now_us = static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
        std::lock_guard lock(mutex_);
        ++events_;
        bytes_ += static_cast<int64_t>(event.size()) + 2;  // and its blank line
        if (!event.starts_with("event: snapshot")) return;
        const int64_t seq = number_after(event, "report_seq", 0);
        const int64_t at_us = number_after(event, "report_time_us", 0);
        // A snapshot may repeat a report that was already noted. A missing key gives -1, which
        // this test drops as well.
        if (seq <= last_seq_ || at_us <= 0) return;
        // A report that never came on its own was coalesced into this one.
        if (last_seq_ > 0 && !delays_.empty()) skipped_ += seq - last_seq_ - 1;
        last_seq_ = seq;
        delays_.push_back(now_us - static_cast<double>(at_us));
    }

    httplib::Client http_;
    std::thread thread_;
    std::string buffer_;
    int64_t last_seq_ = 0;
    std::mutex mutex_;
    std::vector<double> delays_;
    int64_t events_ = 0;
    int64_t bytes_ = 0;
    int64_t skipped_ = 0;
    std::atomic<bool> stop_{false};
};

// A client that asks for the events and never reads a byte of them.
int stalled_client(int port, const std::string &token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, so that the connection starts with a small window. The unread stream
    // then soon fills it, and the server meets a client that takes no more data.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the server");
    const std::string request =
        "GET /api/loads/a/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot ask for events");
    // The caller keeps the connection open for the whole measurement and closes it afterwards.
    return fd;
}

struct CpuWindow {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    // A percentage of one core: 0.05 s of CPU in 10 s is 0.5, and a process with several busy
    // threads can pass 100.
    double percent() const { return cpu_seconds / wall_seconds * 100; }
};

// The wall time is measured, not taken from seconds, because a sleep can overrun.
CpuWindow cpu_window(pid_t pid, int seconds) {
    const double before = process_cpu_seconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return {process_cpu_seconds(pid) - before, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The least this design costs per event and subscriber: a thread that rings
// each subscriber's thread (a semaphore), which waits for room (one poll) and
// sends the event's bytes on a loopback connection of its own to a reader on
// another thread, every 100 ms. The CPU of the ringer and the subscribers
// only; the readers' wake-ups are in the sends, as they are in the server's.
double delivery_floor_us(std::size_t bytes, int events) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, kLiveClients) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("cannot listen for the floor's readers");
    // These start after getsockname has put the chosen port into address, which each copies. The
    // backlog has room for all of them, so they can connect before the accepts below begin.
    std::vector<std::thread> readers;
    for (int i = 0; i < kLiveClients; ++i)
        readers.emplace_back([address] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                char buffer[65536];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            }
            ::close(fd);
        });
    struct Subscriber {
        int fd = -1;
        sem_t bell{};
        bool stop = false;  // set before the last ring
        double cpu_us = 0;  // from its first ring to its last
    };
    // Held by pointer because a semaphore has to stay at the address where it was initialized, and
    // the vector moves its elements as it grows.
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < kLiveClients; ++i) {
        auto subscriber = std::make_unique<Subscriber>();
        subscriber->fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        ::setsockopt(subscriber->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::sem_init(&subscriber->bell, 0, 0);
        subscribers.push_back(std::move(subscriber));
    }
    ::close(listener);
    const std::string event(bytes, 'x');
    std::vector<std::thread> threads;
    for (auto &subscriber : subscribers)
        threads.emplace_back([&event, &s = *subscriber] {
            double start_us = -1;
            for (;;) {
                ::sem_wait(&s.bell);
                // The thread's CPU clock is first read after the first ring, which leaves its
                // start-up and first wait out of the figure.
                if (start_us < 0) start_us = clock_us(CLOCK_THREAD_CPUTIME_ID);
                if (s.stop) break;
                pollfd p{s.fd, POLLOUT | POLLIN, 0};
                ::poll(&p, 1, 5000);
                ::send(s.fd, event.data(), event.size(), MSG_NOSIGNAL);
            }
            s.cpu_us = clock_us(CLOCK_THREAD_CPUTIME_ID) - start_us;
        });
    double ringer_us = 0;
    // One ring more than there are events: with events at 100, rings 0 to 99 each cause a send and
    // ring 100 only tells the threads to stop. The pauses lie outside the timed part.
    for (int e = 0; e <= events; ++e) {
        const double start_us = clock_us(CLOCK_THREAD_CPUTIME_ID);
        for (auto &subscriber : subscribers) {
            // A plain bool is enough, since the post and the wait it releases order this write
            // before the thread's read.
            subscriber->stop = e == events;  // read by its thread after the post
            ::sem_post(&subscriber->bell);
        }
        ringer_us += clock_us(CLOCK_THREAD_CPUTIME_ID) - start_us;
        if (e < events) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double total_us = ringer_us;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        // The join comes first because the thread writes cpu_us as it ends and uses the semaphore
        // and the descriptor until then. Closing the descriptor is what ends its reader's loop, so
        // the readers are joined last.
        threads[i].join();
        total_us += subscribers[i]->cpu_us;
        ::sem_destroy(&subscribers[i]->bell);
        ::close(subscribers[i]->fd);
    }
    for (std::thread &reader : readers) reader.join();
    // With 100 events and 20 subscribers, 40000 µs in total gives 20 µs per event and subscriber.
    // events must be above zero.
    return total_us / (static_cast<double>(events) * kLiveClients);
}

}  // namespace

void serve_event_clients(Table &table, int seconds) {
    ChildProcess simulator({JB_BENCH_SIM});
    const std::string port = simulator.read_line(std::chrono::seconds(10));
    const ScratchDir directory("jb-bench-serve-XXXXXX");  // outlives the server
    const std::string db = directory.path + "/history.db";
    // The benchmark's own token, in a file of this user's: a fresh one would
    // only be written to a file beside the default socket.
    const std::string token = "b3ac4e5e2f1d4c7a9e8f6b5a4c3d2e1f";
    const std::string token_file = directory.path + "/token";
    {
        // O_EXCL insists on creating the file, so the mode 0600 surely applies and only this user
        // can read the token.
        const int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()))
            throw std::runtime_error("cannot write the token file");
        ::close(fd);
    }
    ChildProcess server({JB_BENCH_TOOL, "--open-delay", "0", "serve", "--load", "a=" + port,
                         "--poll-interval", kPollInterval, "--listen", "127.0.0.1:0", "--db", db, "--socket",
                         "", "--token-file", token_file});
    const std::string line = server.read_line(std::chrono::seconds(10));
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(127\.0\.0\.1:(\d+)/)")))
        throw std::runtime_error("the server printed no address: " + line);
    const int http_port = std::stoi(match[1].str());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // connected and polling

    // The server's own cost has to be measured before any client connects, as the later figures
    // subtract it.
    const CpuWindow alone = cpu_window(server.pid(), seconds);
    std::vector<int> stalled;
    for (int i = 0; i < kStalledClients; ++i) stalled.push_back(stalled_client(http_port, token));
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int i = 0; i < kLiveClients; ++i) clients.push_back(std::make_unique<LiveClient>(http_port, token));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The second before this lets the clients connect; what they received meanwhile is discarded,
    // so the counts begin about where the CPU window does.
    for (auto &client : clients) client->reset();
    const double rss_start = resident_kib(server.pid());
    const CpuWindow with_clients = cpu_window(server.pid(), seconds);
    const double rss_end = resident_kib(server.pid());
    std::vector<double> delays;
    int64_t events = 0;
    int64_t bytes = 0;
    int64_t skipped = 0;
    for (auto &client : clients) {
        const LiveClient::Counts counts = client->counts();
        delays.insert(delays.end(), counts.delays_us.begin(), counts.delays_us.end());
        events += counts.events;
        bytes += counts.bytes;
        skipped += counts.skipped;
    }
    clients.clear();
    for (const int fd : stalled) ::close(fd);
    // Also guards what follows: the worst delay needs at least one element, and a noted delay
    // means that events is above zero, which two divisions below rely on.
    if (delays.empty()) throw std::runtime_error("the event clients received no reports");

    const std::string label = "serve, 1 load at 10 polls/s, " + std::to_string(kLiveClients) +
                              " event clients (and " + std::to_string(kStalledClients) +
                              " that never read): ";
    // A difference in points of one core: 1.20 % alone and 2.70 % with clients give 1.50 %, within
    // the limit. The clients that never read are part of it.
    const double extra = with_clients.percent() - alone.percent();
    table.add(
        label + "server CPU beyond its own (" + format("%.2f %%", alone.percent()) + " without clients)",
        format("%.2f %%", extra), "", "≤ 2 % of a core", extra <= 2.0);
    const double worst = *std::max_element(delays.begin(), delays.end());
    table.add(label + "report to a live client, median and worst of " + std::to_string(delays.size()),
              format("%.0f µs", median(delays)), format("%.0f µs worst", worst));
    // Reports 100 ms apart and a stream's snapshots at most every 50 ms: each
    // report is its own event, unless a client was too slow to take the one before.
    table.add(label + "SSE, report (its report_time_us) to the client's receipt, not coalesced (" +
                  std::to_string(skipped) + " of " +
                  std::to_string(static_cast<int64_t>(delays.size()) + skipped) + " reports coalesced)",
              format("%.3f ms", median(delays) / 1000), format("%.3f ms", p99(delays) / 1000),
              "≤ 1 ms at p50", median(delays) <= 1000 && skipped == 0);
    // The CPU the clients added, over the events they received.
    const double per_event_us =
        (with_clients.cpu_seconds - alone.cpu_seconds * with_clients.wall_seconds / alone.wall_seconds) /
        static_cast<double>(events) * 1e6;
    // The server's own CPU is scaled to the length of the second window before it is subtracted.
    // With 0.10 s alone and 0.20 s with clients, both over 10 s, and 2000 events received, 0.10 s
    // / 2000 is 50 µs, just within the limit.
    table.add(label + "server CPU per event per subscriber, beyond its own / " + std::to_string(events) +
                  " events received",
              format("%.1f µs", per_event_us), "", "≤ 50 µs", per_event_us <= 50);
    const std::size_t event_bytes = static_cast<std::size_t>(bytes) / static_cast<std::size_t>(events);
    // The floor is measured while this row is built. Its 10 × seconds events, 100 ms apart, take
    // about as long as one CPU window, and it sends the average event size worked out above.
    table.add(label + "the floor of one thread per stream: a wake-up, a poll and a send of the same " +
                  std::to_string(event_bytes) + " bytes per event and subscriber, no server",
              format("%.1f µs", delivery_floor_us(event_bytes, 10 * seconds)), "");
    table.add(label + "server memory over " + std::to_string(seconds) + " s, start to end",
              format("%.0f KiB", rss_start), format("%+.0f KiB", rss_end - rss_start));
}

}  // namespace jb::bench
