/*
 * Times one exchange with a device at several depths: bare bytes on the port, the library's direct
 * calls, its controller, a bare handoff between two threads, and a child process that does its own
 * timing. Apart from the child's, each batch function sets up its own peer, passes a
 * single-exchange lambda to time_batch and tears the peer down on return, so setup stays outside
 * the timed calls. Failures surface as exceptions, so a batch that returns holds completed
 * exchanges.
 */
#include "peers.h"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "joulebrake/link.h"
#include "timing.h"

namespace jb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno on entry, so nothing that can change it may run between the failed call and this
// one.
[[noreturn]] void fail_errno(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A port configured as the library configures it (115200 8N1 raw, reads
// return what has come or give up after 0.3 s), and nothing more.
class RawPort {
public:
    explicit RawPort(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) fail_errno("open");
        if (!configure()) {
            // A throwing constructor never gets its destructor run, so the descriptor is closed by
            // hand; close may overwrite errno, hence the copy.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
            fail_errno("configure the port");
        }
    }
    ~RawPort() { ::close(fd_); }
    RawPort(const RawPort &) = delete;
    RawPort &operator=(const RawPort &) = delete;

    // One exchange is a single request byte answered by seven bytes. With flush_first, unread
    // input is dropped before the write, so leftover bytes cannot pass for the reply.
    void report(bool flush_first) const {
        if (flush_first && tcflush(fd_, TCIFLUSH) != 0) fail_errno("tcflush");
        const uint8_t request = 0x00;
        if (::write(fd_, &request, 1) != 1) fail_errno("write");
        uint8_t frame[7];
        std::size_t got = 0;
        // The reply may arrive in pieces: reads of 3 and then 4 bytes take got from 0 to 3 to 7. A
        // read of 0 means the timeout passed with no byte.
        while (got < sizeof frame) {
            const ssize_t n = ::read(fd_, frame + got, sizeof frame - got);
            if (n <= 0) throw std::runtime_error("floor: no reply");
            got += static_cast<std::size_t>(n);
        }
    }

private:
    bool configure() const {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) return false;
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        // VTIME counts tenths of a second and starts afresh with each read, so a reply in pieces
        // may take longer than 0.3 s in total.
        tio.c_cc[VTIME] = 3;
        return tcsetattr(fd_, TCSANOW, &tio) == 0 && tcflush(fd_, TCIOFLUSH) == 0;
    }

    int fd_;
};

class Device {
public:
    explicit Device(const std::string &path) {
        char error[256] = "";
        if (jb_open_with_error(&device_, path.c_str(), 0, error, sizeof error) != 0)
            throw std::runtime_error(std::string("jb_open: ") + error);
    }
    ~Device() { jb_close(device_); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    jb_device *get() const { return device_; }

    void check(int result, const char *what) const {
        if (result != 0) throw std::runtime_error(std::string(what) + ": " + jb_last_error(device_));
    }

private:
    jb_device *device_ = nullptr;
};

}  // namespace

double process_cpu_us() {
    return clock_us(CLOCK_PROCESS_CPUTIME_ID);
}

Batch floor_batch(const std::string &path, int count, int warmup) {
    const RawPort port(path);
    return time_batch(count, warmup, CLOCK_THREAD_CPUTIME_ID, [&](int) { port.report(false); });
}

Batch floor_flush_batch(const std::string &path, int count, int warmup) {
    const RawPort port(path);
    return time_batch(count, warmup, CLOCK_THREAD_CPUTIME_ID, [&](int) { port.report(true); });
}

Batch direct_report_batch(const std::string &path, int count, int warmup) {
    const Device device(path);
    jb_report report;
    return time_batch(count, warmup, CLOCK_THREAD_CPUTIME_ID,
                      [&](int) { device.check(jb_get_report(device.get(), &report), "jb_get_report"); });
}

Batch direct_set_remote_batch(const std::string &path, int count, int warmup) {
    const Device device(path);
    jb_report report;
    // Even i asks for remote on and odd i for off, so neighbouring commands ask for opposite
    // states.
    return time_batch(count, warmup, CLOCK_THREAD_CPUTIME_ID, [&](int i) {
        device.check(jb_set_remote(device.get(), i % 2 == 0, &report), "jb_set_remote");
    });
}

Batch controller_set_remote_batch(const std::string &path, int count, int warmup) {
    // An hour between polls: none falls among the timed commands.
    const ConnectedController controller(path, 3600 * 1000);
    jb_controller_snapshot snapshot = controller.snapshot();
    // The process clock counts CPU time on whichever thread spends it; the thread clock of the
    // direct batches would see the caller's share alone.
    return time_batch(count, warmup, CLOCK_PROCESS_CPUTIME_ID, [&](int i) {
        uint64_t id = 0;
        if (jb_controller_queue_set_remote(controller.get(), i % 2 == 0, &id) != 0)
            throw std::runtime_error("jb_controller_queue_set_remote refused");
        controller.wait_completed(id, snapshot);
        // This result belongs to the command just queued because the loop has one command in
        // flight at a time.
        if (snapshot.last_command_result != 0)
            throw std::runtime_error(std::string("set_remote failed: ") + snapshot.last_command_error);
    });
}

// Asked is both request and reply: the caller sets it, the responder clears it. Both threads wait
// on one condition variable, so each wait has a predicate that ignores the thread's own
// notification.
Batch handoff_batch(int count, int warmup) {
    std::mutex mutex;
    std::condition_variable cond;
    bool asked = false;
    bool done = false;
    std::thread responder([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return asked || done; });
            if (done) return;
            asked = false;
            cond.notify_all();
        }
    });
    Batch batch = time_batch(count, warmup, CLOCK_PROCESS_CPUTIME_ID, [&](int) {
        std::unique_lock lock(mutex);
        asked = true;
        cond.notify_all();
        cond.wait(lock, [&] { return !asked; });
    });
    {
        // Setting done under the mutex keeps the responder from missing it between testing its
        // predicate and blocking, which would leave join waiting forever.
        std::lock_guard lock(mutex);
        done = true;
        cond.notify_all();
    }
    responder.join();
    return batch;
}

PythonPeer::PythonPeer(std::string name, const std::vector<std::string> &argv)
    : name_(std::move(name)), process_(argv) {}

// Sends count and warmup on one line and reads one line back: total CPU, then each latency, in
// nanoseconds. With count 2, "3000 1500 2500" gives latencies of 1.5 and 2.5 us and 1.5 us of CPU
// per exchange.
Batch PythonPeer::batch(int count, int warmup) {
    process_.write_line(std::to_string(count) + " " + std::to_string(warmup));
    const std::string line = process_.read_line(std::chrono::seconds(60));
    if (line.rfind("error", 0) == 0) throw std::runtime_error(name_ + ": " + line);
    std::istringstream fields(line);
    double cpu_ns = 0;
    fields >> cpu_ns;
    Batch batch;
    batch.latency_us.reserve(static_cast<std::size_t>(count));
    double ns = 0;
    while (fields >> ns) batch.latency_us.push_back(ns / 1e3);
    // A word that is not a number stops the loop short of the end of the line, so eof tells a full
    // parse from a broken one.
    if (!fields.eof() || batch.latency_us.size() != static_cast<std::size_t>(count))
        throw std::runtime_error(name_ + ": malformed answer");
    batch.cpu_us_per_exchange = cpu_ns / 1e3 / count;
    return batch;
}

ConnectedController::ConnectedController(const std::string &path, int poll_interval_ms) : path_(path) {
    jb_controller_config config;
    jb_controller_config_init(&config);
    config.port_path = path_.c_str();
    config.open_delay_ms = 0;
    config.poll_interval_ms = poll_interval_ms;
    config.reconnect_delay_ms = 100;
    if (jb_controller_start(&controller_, &config) != 0)
        throw std::runtime_error("jb_controller_start failed");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    jb_controller_snapshot s = snapshot();
    while (!s.connected) {
        if (Clock::now() > deadline) {
            // The destructor will not run after this throw, so the controller is stopped here.
            jb_controller_stop(controller_);
            throw std::runtime_error("controller did not connect to " + path_ + ": " + s.last_error);
        }
        // Waiting in slices of 100 ms brings the loop back to its deadline check even when no
        // update comes.
        jb_controller_wait_for_update(controller_, s.update_seq, 100, nullptr);
        s = snapshot();
    }
}

ConnectedController::~ConnectedController() {
    jb_controller_stop(controller_);
}

jb_controller_snapshot ConnectedController::snapshot() const {
    jb_controller_snapshot s;
    jb_controller_get_snapshot(controller_, &s);
    return s;
}

// Relies on ids that rise in queue order. The caller's snapshot is refreshed in place; if it
// already covers id, it returns untouched. The 5 s limit applies to each wait, not to the whole
// call.
void ConnectedController::wait_completed(uint64_t id, jb_controller_snapshot &s) const {
    while (s.last_completed_id < id) {
        if (jb_controller_wait_for_update(controller_, s.update_seq, 5000, nullptr) != 0)
            throw std::runtime_error("command did not complete");
        jb_controller_get_snapshot(controller_, &s);
    }
}

}  // namespace jb::bench
