// A real Mosquitto on a free loopback port, 24 simulated loads in one helper
// process, the server in a process of its own, and a libmosquitto client
// here that subscribes to the reports and sends commands. A command's round
// trip is set against its floor in interleaved rounds: the same request and
// reply through the same broker to a responder here that answers at once,
// plus the controller's own round trip on a simulator of its own.
#include "mqtt_bench.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "peers.h"
#include "scratch_dir.h"
#include "stats.h"
#include "timing.h"

namespace jb::bench {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The broker has had a moment to start: it listens.
void wait_for_listener(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the broker does not listen");
}

int64_t unix_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr int kLoads = 24;
constexpr int kPollMs = 100;  // 10 polls a second each
constexpr int kRounds = 30;
constexpr int kPerRound = 20;  // round trips of each kind per round, after kWarmup untimed
constexpr int kWarmup = 2;
constexpr int kCpuWindows = 5;
constexpr const char *kReplyTopic = "replies/bench";
constexpr const char *kFloorTopic = "bench/floor/request";

// What the client here receives: report latencies, and the outcome awaited.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> report_latency_us;
    bool counting = false;
    std::string awaited;  // correlation data of the command in flight
    bool answered = false;
    std::string reply;  // the latest awaited reply's payload
};

void on_message(mosquitto *, void *data, const mosquitto_message *m, const mosquitto_property *props) {
    auto *inbox = static_cast<Inbox *>(data);
    const int64_t now = unix_us();
    const std::string topic = m->topic;
    if (topic.ends_with("/report")) {
        const std::string payload(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
        const std::size_t at = payload.find("\"time_us\":");
        if (at == std::string::npos) return;
        const long long sent = std::strtoll(payload.c_str() + at + 10, nullptr, 10);
        std::lock_guard lock(inbox->mutex);
        if (inbox->counting) inbox->report_latency_us.push_back(static_cast<double>(now - sent));
        return;
    }
    void *correlation = nullptr;
    uint16_t size = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &size, false) == nullptr)
        return;
    const std::string got(static_cast<const char *>(correlation), size);
    std::free(correlation);
    std::lock_guard lock(inbox->mutex);
    if (got != inbox->awaited) return;
    inbox->answered = true;
    inbox->reply.assign(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
    inbox->changed.notify_all();
}

// The least a program can do for an MQTT request and reply: a libmosquitto
// client on its own network thread that answers each request on its
// response topic at once, with its correlation data and a fixed payload, at
// the server's QoS (the request taken at 1, the reply sent at 2).
class FloorResponder {
public:
    FloorResponder(int port, std::string reply) : reply_(std::move(reply)) {
        client_ = mosquitto_new("jb-bench-floor", true, this);
        if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_v5_callback_set(client_, [](mosquitto *m, void *, int, int, const mosquitto_property *) {
            mosquitto_subscribe_v5(m, nullptr, kFloorTopic, 1, 0, nullptr);
        });
        mosquitto_subscribe_v5_callback_set(
            client_, [](mosquitto *, void *self, int, int, const int *, const mosquitto_property *) {
                auto *floor = static_cast<FloorResponder *>(self);
                std::lock_guard lock(floor->mutex_);
                floor->subscribed_ = true;
                floor->changed_.notify_all();
            });
        mosquitto_message_v5_callback_set(client_, answer);
        if (mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the floor responder cannot reach the broker");
        mosquitto_loop_start(client_);
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_; }))
            throw std::runtime_error("the floor responder did not subscribe");
    }
    ~FloorResponder() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    FloorResponder(const FloorResponder &) = delete;
    FloorResponder &operator=(const FloorResponder &) = delete;

private:
    static void answer(mosquitto *m, void *self, const mosquitto_message *, const mosquitto_property *props) {
        const auto *floor = static_cast<const FloorResponder *>(self);
        char *topic = nullptr;
        void *correlation = nullptr;
        uint16_t size = 0;
        mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false);
        mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &size, false);
        if (topic != nullptr && correlation != nullptr) {
            mosquitto_property *out = nullptr;
            mosquitto_property_add_binary(&out, MQTT_PROP_CORRELATION_DATA, correlation, size);
            mosquitto_publish_v5(m, nullptr, topic, static_cast<int>(floor->reply_.size()), floor->reply_.data(), 2,
                                 false, out);
            mosquitto_property_free_all(&out);
        }
        std::free(topic);
        std::free(correlation);
    }

    std::string reply_;
    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
};

class BenchClient {
public:
    BenchClient(int port, Inbox &inbox) {
        mosquitto_lib_init();
        client_ = mosquitto_new("jb-bench", true, &inbox);
        if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_v5_callback_set(client_, on_message);
        if (mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the benchmark client cannot reach the broker");
        mosquitto_loop_start(client_);
    }
    ~BenchClient() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    BenchClient(const BenchClient &) = delete;
    BenchClient &operator=(const BenchClient &) = delete;

    void subscribe(const char *filter, int qos) { mosquitto_subscribe_v5(client_, nullptr, filter, qos, 0, nullptr); }

    // Sends a request whose reply comes to kReplyTopic and waits for it;
    // returns its payload.
    std::string round_trip(Inbox &inbox, const std::string &topic, const std::string &payload,
                           const std::string &correlation) {
        {
            std::lock_guard lock(inbox.mutex);
            inbox.awaited = correlation;
            inbox.answered = false;
        }
        request(topic, payload, kReplyTopic, correlation);
        std::unique_lock lock(inbox.mutex);
        if (!inbox.changed.wait_for(lock, std::chrono::seconds(5), [&] { return inbox.answered; }))
            throw std::runtime_error("no reply on " + topic);
        return inbox.reply;
    }

private:
    void request(const std::string &topic, const std::string &payload, const std::string &reply,
                 const std::string &correlation) {
        mosquitto_property *props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply.c_str());
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             false, props);
        mosquitto_property_free_all(&props);
    }

    mosquitto *client_ = nullptr;
};

std::string load_name(std::size_t i) {
    std::string name = "load";
    name += std::to_string(i);
    return name;
}

// joulebrake serve over the ports, with MQTT when broker_port is given; its
// own history file, no local socket and any free HTTP port, so that two run
// side by side.
std::vector<std::string> server_argv(const std::string &dir, const std::vector<std::string> &ports,
                                     int broker_port) {
    std::vector<std::string> argv = {JB_BENCH_TOOL, "serve", "--open-delay", "0", "--poll-interval",
                                     std::to_string(kPollMs) + "ms", "--listen", "127.0.0.1:0", "--socket", "",
                                     "--db", dir + (broker_port > 0 ? "/with.db" : "/without.db")};
    for (std::size_t i = 0; i < ports.size(); ++i)
        argv.insert(argv.end(), {"--load", load_name(i) + "=" + ports[i]});
    if (broker_port > 0)
        argv.insert(argv.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker_port), "--node", "bench"});
    return argv;
}

// Two servers' CPU as a share of one core over the same windows, one pair
// of figures per window, so that the machine's drift hits both alike.
struct CpuPair {
    std::vector<double> a, b, difference;
};

CpuPair cpu_windows(pid_t a, pid_t b, int seconds) {
    CpuPair pair;
    for (int w = 0; w < kCpuWindows; ++w) {
        const double a0 = process_cpu_seconds(a), b0 = process_cpu_seconds(b);
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double elapsed = duration<double>(Clock::now() - start).count();
        pair.a.push_back((process_cpu_seconds(a) - a0) / elapsed * 100);
        pair.b.push_back((process_cpu_seconds(b) - b0) / elapsed * 100);
        pair.difference.push_back(pair.b.back() - pair.a.back());
    }
    return pair;
}

std::string ms(double us) {
    return format("%.3f ms", us / 1000);
}

}  // namespace

void mqtt_rows(int seconds, Table &table) {
    const ScratchDir dir("jb-bench-mqtt.XXXXXX");
    const int port = free_port();
    {
        std::ofstream config(dir.path + "/mosquitto.conf");
        // As root, mosquitto would switch to its own user unless told to stay.
        if (::getuid() == 0) config << "user root\n";
        config << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
               << "set_tcp_nodelay true\nlog_dest none\n";
    }
    ChildProcess broker({"/usr/sbin/mosquitto", "-c", dir.path + "/mosquitto.conf"});
    // Two servers side by side, each with its own 24 loads: one without MQTT
    // (what the controllers cost by themselves), one with it.
    // And one more for the controller of the command's floor.
    ChildProcess sims({JB_BENCH_SIM_HOST, std::to_string(2 * kLoads + 1)});
    std::vector<std::string> ports;
    for (int i = 0; i < 2 * kLoads + 1; ++i) ports.push_back(sims.read_line(std::chrono::seconds(10)));
    const std::string own_port = ports.back();
    ports.pop_back();
    const std::vector<std::string> plain_ports(ports.begin(), ports.begin() + kLoads);
    const std::vector<std::string> mqtt_ports(ports.begin() + kLoads, ports.end());

    wait_for_listener(port);
    Inbox inbox;
    BenchClient client(port, inbox);
    client.subscribe("joulebrake/bench/+/report", 0);
    client.subscribe(kReplyTopic, 2);
    ChildProcess plain(server_argv(dir.path, plain_ports, 0));
    ChildProcess server(server_argv(dir.path, mqtt_ports, port));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // connected, retained topics out

    {
        std::lock_guard lock(inbox.mutex);
        inbox.counting = true;
    }
    const CpuPair cpu = cpu_windows(plain.pid(), server.pid(), seconds);
    {
        std::lock_guard lock(inbox.mutex);
        inbox.counting = false;
    }

    // A command, interleaved per round with its floor: the same request
    // and reply to the responder, and the controller's own round trip.
    const auto command = [](int i) {
        return "{\"kind\":\"set_target\",\"mode\":\"current\",\"value\":" + std::to_string(100 + i % 100) + "}";
    };
    const std::string outcome =
        client.round_trip(inbox, "joulebrake/bench/" + load_name(0) + "/cmd", command(0), "first");
    FloorResponder floor(port, outcome);
    const ConnectedController controller(own_port, kPollMs);
    uint64_t sent = 0;
    Series served, bare, own;
    for (int r = 0; r < kRounds; ++r) {
        served.add(time_batch(kPerRound, kWarmup, CLOCK_THREAD_CPUTIME_ID, [&](int i) {
            client.round_trip(inbox, "joulebrake/bench/" + load_name(static_cast<std::size_t>(i % kLoads)) + "/cmd",
                              command(i), std::to_string(++sent));
        }));
        bare.add(time_batch(kPerRound, kWarmup, CLOCK_THREAD_CPUTIME_ID,
                            [&](int i) { client.round_trip(inbox, kFloorTopic, command(i), std::to_string(++sent)); }));
        own.add(time_batch(kPerRound, kWarmup, CLOCK_THREAD_CPUTIME_ID, [&](int i) {
            uint64_t id = 0;
            jb_command_outcome done{};
            if (jb_controller_queue_set_target(controller.get(), JB_MODE_CURRENT, static_cast<uint32_t>(100 + i % 100),
                                               &id) != 0 ||
                jb_controller_wait_command(controller.get(), id, 5000, &done) != 0 || done.result != 0)
                throw std::runtime_error("set_target through the controller failed");
        }));
    }
    std::vector<double> ratio;
    for (std::size_t r = 0; r < served.round_median_us.size(); ++r)
        ratio.push_back(served.round_median_us[r] / (bare.round_median_us[r] + own.round_median_us[r]));

    std::vector<double> latency;
    {
        std::lock_guard lock(inbox.mutex);
        latency = inbox.report_latency_us;
    }
    if (latency.empty()) throw std::runtime_error("no reports reached the subscriber");
    const std::string loads = std::to_string(kLoads) + " loads at " + std::to_string(1000 / kPollMs) + " polls/s";
    table.add("MQTT: device report to subscriber through Mosquitto, " + loads + " (" +
                  std::to_string(latency.size()) + " reports)",
              ms(median(latency)), ms(p99(latency)), "≤ 2 ms at p50", median(latency) <= 2000);
    const std::string rounds = " (" + std::to_string(kRounds) + " rounds of " + std::to_string(kPerRound) + ")";
    table.add("MQTT: command round trip through Mosquitto, request to its outcome (QoS 1 in, QoS 2 out)" + rounds,
              ms(median(served.latency_us)), ms(p99(served.latency_us)));
    table.add("MQTT: the floor, a libmosquitto responder's reply to the same request through the same broker",
              ms(median(bare.latency_us)), ms(p99(bare.latency_us)));
    table.add("MQTT: the controller's own set_target round trip", ms(median(own.latency_us)),
              ms(p99(own.latency_us)));
    table.add("MQTT: command / (floor + controller), latency per round", format("%.2f", median(ratio)),
              format("%.2f", p99(ratio)), "≤ 1.3", median(ratio) <= 1.3);
    table.add("MQTT: server CPU, " + loads + ", without MQTT (windows: median, highest)",
              format("%.2f %%", median(cpu.a)), format("%.2f %%", quantile(cpu.a, 1.0)));
    table.add("MQTT: server CPU, " + loads + ", with MQTT, a subscriber to every report",
              format("%.2f %%", median(cpu.b)), format("%.2f %%", quantile(cpu.b, 1.0)));
    const double share = median(cpu.difference);
    table.add("MQTT: the server's MQTT work for " + loads + ", share of one core (with − without, per window)",
              format("%.2f %%", share), format("%.2f %%", quantile(cpu.difference, 1.0)), "≤ 3 %", share <= 3.0);
    table.add("MQTT: the same per load (÷ " + std::to_string(kLoads) + ")", format("%.3f %%", share / kLoads),
              format("%.3f %%", quantile(cpu.difference, 1.0) / kLoads), "≤ 0.05 % of a core",
              share / kLoads <= 0.05);
}

}  // namespace jb::bench
