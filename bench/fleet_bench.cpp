// The fleet page past one lab: a publisher here sends, through a real
// Mosquitto, the MQTT front-end's exact topics for 1,000 loads on 125 nodes
// at 1 report/s each (no simulators: only the fleet is measured), and a page
// stream here reads `joulebrake fleet`'s events. The fleet's CPU per report
// from /proc, its memory per load, and the time from a report's publication
// to its event on the page's stream.
#include "fleet_bench.h"

#include <httplib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mqtt_bench.h"
#include "scratch_dir.h"
#include "stats.h"

namespace jb::bench {
namespace {

using namespace std::chrono;

constexpr const char *kToken = "0123456789abcdef0123456789abcdef";

std::string node_name(int n) {
    return "node" + std::to_string(n);
}

// The report topic's payload as the MQTT front-end writes it.
std::string report_payload(int name, uint64_t seq, int64_t time_us) {
    // The fixed text is under 170 characters and the three numbers take at most 51 more, so 320
    // bytes hold the longest payload untruncated. The readable time is a constant; time_us alone
    // carries the moment of publication.
    char text[320];
    std::snprintf(
        text, sizeof text,
        "{\"name\":\"load%d\",\"seq\":%llu,\"time\":\"2026-05-01T12:00:00.123Z\",\"time_us\":%lld,"
        "\"current_a\":1.5,\"voltage_v\":11.85,\"power_w\":17.775,\"remote\":false,\"status\":\"READY\","
        "\"status_bits\":0}",
        name, static_cast<unsigned long long>(seq), static_cast<long long>(time_us));
    return text;
}

// Scans the kernel's status text for the resident size. A line such as "VmRSS:   5120 kB" loses
// its six-character label, stol skips the blanks and stops at the unit, and the result is 5120.
// With no such line, as for a process that has gone, it is 0.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

class Publisher {
public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        client_ = mosquitto_new("jb-bench-fleet-publisher", true, nullptr);
        if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        // The version has to be set before connecting, since the CONNECT packet carries it.
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Without it, Nagle's algorithm could hold back small publishes and add that delay to the
        // measured latency.
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the publisher cannot reach the broker");
        // From here the library's own thread does the socket work, so publish can be called from
        // the rig's constructor and later from its pacing thread.
        mosquitto_loop_start(client_);
    }
    // Disconnect comes first: loop_stop without force joins the network thread, which ends once a
    // disconnect has been requested.
    ~Publisher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    void publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, nullptr);
    }

private:
    mosquitto *client_ = nullptr;
};

// The page's stream: each report event's latency from its time_us.
struct PageReader {
    // Guards latency_us, which the stream's thread appends to and fleet_rows copies. pending needs
    // no lock, as take alone touches it, on that one thread.
    std::mutex mutex;
    std::vector<double> latency_us;
    std::atomic<bool> counting{false}, stop{false};
    std::string pending;

    // Splits the stream into events at blank lines. A chunk may end inside an event, so the
    // unfinished tail waits in pending for the next call: of "A\n\nB", A is handled and B kept.
    void take(const char *data, std::size_t size) {
        pending.append(data, size);
        // One arrival time serves the events this chunk completes. It is wall-clock time like the
        // time_us it is compared with, and both are taken in this process.
        const int64_t now = unix_us();
        std::size_t start = 0, end = 0;
        while ((end = pending.find("\n\n", start)) != std::string::npos) {
            const std::string_view event(pending.data() + start, end - start);
            start = end + 2;
            if (!counting || !event.starts_with("event: report")) continue;
            const std::size_t at = event.find("\"time_us\":");
            if (at == std::string_view::npos) continue;
            // The key with its quotes and colon is 10 characters long, so parsing begins right
            // after it and stops at the first character that is no digit.
            const long long sent = std::strtoll(event.data() + at + 10, nullptr, 10);
            std::lock_guard lock(mutex);
            latency_us.push_back(static_cast<double>(now - sent));
        }
        // The text can be dropped only now: the event views above point into pending.
        pending.erase(0, start);
    }
};

// A broker, joulebrake fleet on it, and a publisher of nodes × loads_per_node
// loads' topics, each load reporting rate times a second, spread evenly.
class FleetRig {
public:
    // Starts things in order of need: the broker and its listener, then fleet, then the publisher.
    // Both ports are picked beforehand because the config file and fleet's arguments name them.
    FleetRig(int nodes, int loads_per_node, int rate)
        : loads_(nodes * loads_per_node), rate_(rate), port_(free_port()), http_port_(free_port()) {
        {
            std::ofstream config(dir_.path + "/mosquitto.conf");
            // Started as root, mosquitto would switch to another user unless the config names one.
            if (::getuid() == 0) config << "user root\n";
            config << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   << "set_tcp_nodelay true\nlog_dest none\nmax_queued_messages 100000\n";
        }
        broker_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.path + "/mosquitto.conf"});
        wait_for_listener(port_);
        const std::string token_file = dir_.path + "/token";
        {
            std::ofstream(token_file) << kToken << "\n";
            ::chmod(token_file.c_str(), 0600);
        }
        fleet_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            JB_BENCH_TOOL, "fleet", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port_), "--listen",
            "127.0.0.1:" + std::to_string(http_port_), "--token-file", token_file});
        fleet_->read_line(std::chrono::seconds(10));
        publisher_ = std::make_unique<Publisher>(port_);
        // Retained, so a subscriber that arrives later still gets the node's status.
        for (int n = 0; n < nodes; ++n)
            publisher_->publish("joulebrake/" + node_name(n) + "/status", "online", 1, true);
        // Consecutive indices fill one node after another: with 8 loads per node, i = 13 is load5
        // on node1. topics_ and names_ grow in step and stay unchanged once the pacing thread
        // reads them.
        for (int i = 0; i < loads_; ++i) {
            const std::string base =
                "joulebrake/" + node_name(i / loads_per_node) + "/load" + std::to_string(i % loads_per_node);
            publisher_->publish(base + "/availability", "online", 1, true);
            topics_.push_back(base + "/report");
            names_.push_back(i % loads_per_node);
        }
    }

    // The pacing thread uses publisher_ and the topic lists, so it is joined before the members
    // go. A rig that never started its reports has nothing to join.
    ~FleetRig() {
        publishing_ = false;
        if (pacer_.joinable()) pacer_.join();
    }

    void start_reports() {
        pacer_ = std::thread([this] {
            const steady_clock::time_point start = steady_clock::now();
            const uint64_t per_second = static_cast<uint64_t>(loads_ * rate_);
            for (uint64_t k = 0; publishing_; ++k) {
                // Deadlines count from start, so a late publish is caught up and does not shift
                // the later ones. Multiplying before dividing keeps rounding from adding up: at
                // 240 reports a second, k = 1 is due at 4,166 µs and k = 240 at exactly 1,000,000.
                std::this_thread::sleep_until(start + microseconds(k * 1000000 / per_second));
                // Round robin: with 1,000 loads, k = 2,005 is the load at index 5, sending
                // sequence number 2.
                const std::size_t load = static_cast<std::size_t>(k % static_cast<uint64_t>(loads_));
                publisher_->publish(
                    topics_[load], report_payload(names_[load], k / static_cast<uint64_t>(loads_), unix_us()),
                    0, false);
                ++published_;
            }
        });
    }

    pid_t fleet_pid() const { return fleet_->pid(); }
    int http_port() const { return http_port_; }
    uint64_t published() const { return published_; }
    std::string page_url() const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + "/?token=" + kToken;
    }

private:
    // Members are destroyed in reverse order: publisher, fleet, broker, and last the directory
    // with the files they were started on.
    ScratchDir dir_{"jb-bench-fleet.XXXXXX"};
    int loads_, rate_, port_, http_port_;
    std::unique_ptr<ChildProcess> broker_, fleet_;
    std::unique_ptr<Publisher> publisher_;
    std::vector<std::string> topics_;
    std::vector<int> names_;
    std::atomic<bool> publishing_{true};
    std::atomic<uint64_t> published_{0};
    std::thread pacer_;
};

}  // namespace

// Runs two rigs in separate blocks, so the first is destroyed before the second, for the browser,
// is built.
void fleet_rows(int seconds, Table &table) {
    {
        FleetRig rig(125, 8, 1);
        httplib::Client page("127.0.0.1", rig.http_port());
        page.set_bearer_token_auth(kToken);
        page.set_read_timeout(5, 0);
        PageReader reader;
        std::thread stream([&] {
            page.Get("/api/events", [&](const char *data, std::size_t size) {
                reader.take(data, size);
                // Returning false ends the request. stop is looked at when a chunk arrives, and
                // the rig is still publishing when it is set, so the join below does not wait
                // long.
                return !reader.stop.load();
            });
        });
        const long rss_before = rss_kib(rig.fleet_pid());
        rig.start_reports();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // every load seen once and more
        const long rss_after = rss_kib(rig.fleet_pid());
        // Counting starts after the memory reading, so latencies from the first three seconds stay
        // out.
        reader.counting = true;
        const uint64_t published0 = rig.published();
        const double cpu0 = process_cpu_seconds(rig.fleet_pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu1 = process_cpu_seconds(rig.fleet_pid());
        const uint64_t published1 = rig.published();
        reader.counting = false;
        reader.stop = true;
        stream.join();

        std::vector<double> latency;
        {
            std::lock_guard lock(reader.mutex);
            latency = reader.latency_us;
        }
        if (latency.empty()) throw std::runtime_error("no report reached the fleet page's stream");
        // For example, 0.2 s of CPU over 10,000 reports is 20 µs each, which still meets the
        // limit.
        const double per_report_us = (cpu1 - cpu0) * 1e6 / static_cast<double>(published1 - published0);
        const std::string what = "1,000 loads on 125 nodes at 1 report/s";
        table.add("fleet: CPU of joulebrake fleet per report, " + what + ", a page stream open",
                  us(per_report_us), "", "≤ 20 µs", per_report_us <= 20);
        table.add("fleet: report publication to the page's stream event (batched every 50 ms), " + what,
                  format("%.1f ms", median(latency) / 1000), format("%.1f ms", p99(latency) / 1000),
                  "≤ 50 ms at p50", median(latency) <= 50000);
        // The growth since before the first report, shared among the 1,000 loads: 4,000 KiB more
        // is 4.0 KiB each.
        table.add("fleet: memory per load (resident, " + what + ")",
                  format("%.1f KiB", static_cast<double>(rss_after - rss_before) / 1000), "");
    }
    {
        // The page itself: headless Chromium on 24 loads at 10 reports/s,
        // its processes' CPU from /proc.
        FleetRig rig(3, 8, 10);
        rig.start_reports();
        ChildProcess browser({JB_BENCH_PYTHON, JB_BENCH_FLEET_PAGE_SCRIPT, rig.page_url(), "20"});
        const std::string line = browser.read_line(std::chrono::seconds(90));
        const double percent = std::strtod(line.c_str(), nullptr);
        table.add("fleet page: headless Chromium's CPU (all its processes, 20 s), 24 loads at 10 reports/s",
                  format("%.1f %%", percent), "", "≤ 10 % of a core", percent <= 10.0);
    }
}

}  // namespace jb::bench
