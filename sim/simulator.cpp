// The simulated electronic load: a protocol parser, a small source model and
// a poll() loop that serves a pseudo-terminal master. All state lives in Impl
// behind one mutex; fds are only used or closed while holding it, so a
// hang_up() from another thread can never race the serving thread's I/O.
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "operating_point.h"

namespace jb::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throw_errno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One pseudo-terminal. The slave stays open for the pty's whole life so the
// master never sees a hang-up while a client closes and reopens the port.
// That open slave also keeps the tty from being released when the client
// closes, which on real hardware clears TIOCEXCL and drops unread input; an
// inotify watch on the slave node counts the clients' open files so that the
// last close can do the same.
struct Pty {
    unique_fd master;
    unique_fd slave;
    unique_fd watch;  // inotify; absent when inotify is unavailable
    int client_files = 0;
    std::string slave_path;
};

Pty open_pty() {
    Pty pty;
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) throw_errno("posix_openpt");
    if (::grantpt(pty.master.get()) != 0) throw_errno("grantpt");
    if (::unlockpt(pty.master.get()) != 0) throw_errno("unlockpt");
    char name[128];
    if (::ptsname_r(pty.master.get(), name, sizeof name) != 0) throw_errno("ptsname_r");
    pty.slave_path = name;
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) throw_errno("open pty slave");
    // Raw at once: until the client configures the port, nothing may be
    // echoed back or translated.
    termios tio{};
    if (::tcgetattr(pty.slave.get(), &tio) != 0) throw_errno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(pty.slave.get(), TCSANOW, &tio) != 0) throw_errno("tcsetattr");
    // Without inotify the pty still works; only a non-root client's reopen
    // after TIOCEXCL would then fail with EBUSY.
    pty.watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (pty.watch && ::inotify_add_watch(pty.watch.get(), name, IN_OPEN | IN_CLOSE) < 0) pty.watch.reset();
    const int flags = ::fcntl(pty.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw_errno("fcntl O_NONBLOCK");
    return pty;
}

// Points link at target atomically, so a client never finds it missing or
// half-made while it is re-pointed.
void point_link(const std::string &link, const std::string &target, unsigned serial) {
    const std::string temp = link + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(serial);
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) throw_errno("symlink");
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throw_errno("rename symlink");
    }
}

// Where the symlink at link points; empty when there is no symlink there.
std::string link_target(const std::string &link) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Refuses to take over link unless nothing is there, it is a symlink to
// `ours` (this simulator's own port), or a dangling symlink left behind.
void check_link_free(const std::string &link, const std::string &ours) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno(("--link " + link).c_str());
    }
    if (!S_ISLNK(st.st_mode))
        throw std::runtime_error("--link " + link + ": exists and is not a symlink; refusing to replace it");
    const std::string target = link_target(link);
    if (!ours.empty() && target == ours) return;
    if (::stat(link.c_str(), &st) != 0 && errno == ENOENT) return;  // dangling: its port is gone
    throw std::runtime_error("--link " + link + ": already points at " + target +
                             ", a port that exists (another simulator's?); refusing to replace it");
}

constexpr uint8_t cmd_report = 0x00;
constexpr uint8_t cmd_get_series = 0x1C;
constexpr uint8_t cmd_capabilities = 0x1E;
constexpr uint8_t cmd_identify = 0x1F;
constexpr uint8_t cmd_remote = 0xBD;
constexpr uint8_t cmd_set_series = 0xDC;

std::size_t data_bytes(uint8_t command) {
    return (command & 0x80) != 0 ? static_cast<std::size_t>((command >> 5) & 0x03) : 0;
}

bool is_text_command(uint8_t c) {
    return c == cmd_get_series || c == cmd_capabilities || c == cmd_identify;
}

bool is_target_command(uint8_t c) {
    return c == 0xC0 || c == 0xC1 || c == 0xC4 || c == 0xE2 || c == 0xE3;
}

bool is_known_command(uint8_t c) {
    return c == cmd_report || is_text_command(c) || c == cmd_remote || c == cmd_set_series ||
           is_target_command(c);
}

// Kinds that only change certain replies match only the commands they can
// change, so a catch-all fault of that kind waits for its command.
bool fault_applies(Fault::Kind kind, uint8_t c) {
    switch (kind) {
    case Fault::Kind::overlong_line: return is_text_command(c);
    case Fault::Kind::bad_number: return c == cmd_capabilities;
    case Fault::Kind::wrong_identity: return c == cmd_identify;
    default: return true;
    }
}

uint16_t clamp16(uint32_t v) {
    return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF));
}

uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(std::lround(v));
}

void append_line(std::vector<uint8_t> &out, const std::string &line) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\r');
    out.push_back('\n');
}

}  // namespace

struct Simulator::Impl {
    struct OutByte {
        uint8_t byte;
        milliseconds delay;  // pause after the previous byte went out
    };

    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;

    mutable std::mutex mutex;
    mutable std::condition_variable io_cv;  // bytes received or sent

    Pty pty;  // master closed while hung up
    std::string last_slave_path;
    std::string private_dir;  // holds the link when the options named none; removed with the simulator
    bool master_dead = false;  // the master failed; ignore it until replug
    unsigned generation = 0;   // bumped whenever the fds change
    unsigned link_serial = 0;
    bool stopping = false;
    unique_fd wake;  // eventfd that interrupts poll()
    unique_fd record;  // options.record_path, open for appending

    std::vector<uint8_t> partial;  // the command being received
    std::vector<Fault> faults;
    std::vector<Received> log;
    std::size_t commands = 0;
    std::size_t sent = 0;

    DeviceState device;
    CellState cell;
    double current_exact_ma = 0;  // the operating point before rounding
    double voltage_exact_mv = 0;
    std::vector<std::pair<uint32_t, Delivered>> delivered;  // falling voltages
    std::vector<std::pair<uint32_t, Delivered>> reported;   // falling voltages in report frames
    double first_drawn_s = -1;                              // when current first flowed
    Clock::time_point last_update = Clock::now();

    std::deque<OutByte> out;
    Clock::time_point head_due{};
    uint64_t rng = 0x9E3779B97F4A7C15ull;  // fixed seed: garbage is reproducible

    std::thread thread;

    void notify() const {
        const uint64_t one = 1;
        // A full counter still leaves the eventfd readable, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }

    void record_bytes(const uint8_t *bytes, std::size_t n) const {
        // A short or failed write loses the tail of the record, never a reply.
        if (record) [[maybe_unused]] const ssize_t ignored = ::write(record.get(), bytes, n);
    }

    void install_pty(Pty fresh) {
        if (!options.link_path.empty()) check_link_free(options.link_path, last_slave_path);
        pty = std::move(fresh);
        last_slave_path = pty.slave_path;
        master_dead = false;
        if (!options.link_path.empty()) point_link(options.link_path, pty.slave_path, ++link_serial);
    }

    ~Impl() {
        if (!private_dir.empty()) ::rmdir(private_dir.c_str());
    }

    // Removes the link only while it is still this simulator's own.
    void remove_link() const {
        if (!options.link_path.empty() && link_target(options.link_path) == last_slave_path)
            ::unlink(options.link_path.c_str());
    }

    void close_pty() {
        pty.master.reset();
        pty.slave.reset();
        pty.watch.reset();
        pty.client_files = 0;
        remove_link();
        out.clear();
        partial.clear();
        ++generation;
    }

    uint8_t next_random() {
        // splitmix64
        uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint8_t>((z ^ (z >> 31)) >> 56);
    }

    // ---- the load model ----

    bool has_cell() const { return options.source.cell.capacity_mah > 0; }

    double open_circuit_mv() const {
        const SourceModel &s = options.source;
        if (s.battery_capacity_mah == 0) return s.open_circuit_mv;
        const double used = std::min(device.charge_drawn_mah / s.battery_capacity_mah, 1.0);
        return s.open_circuit_mv + (static_cast<double>(s.empty_mv) - s.open_circuit_mv) * used;
    }

    // The source as the load's terminals see it now. mA times ohm is mV; an
    // ideal source counts as 1 milliohm to keep every mode finite.
    Thevenin source_now() const {
        const SourceModel &s = options.source;
        if (has_cell())
            return {device.source_connected ? cell_source_mv(s.cell, cell) : 0,
                    std::max(cell_series_ohm(s.cell), 0.001)};
        return {device.source_connected ? open_circuit_mv() : 0,
                std::max<uint32_t>(s.internal_resistance_mohm, 1) / 1000.0};
    }

    LoadLimits load_limits() const {
        const DeviceInfo &info = options.info;
        return {static_cast<double>(std::max(info.current_limit_1_ma, info.current_limit_2_ma)),
                static_cast<double>(std::max(info.voltage_limit_1_mv, info.voltage_limit_2_mv)),
                static_cast<double>(info.power_limit_mw), options.load.switch_off_on_over_power};
    }

    SupplyLimit supply_limit() const {
        const SourceModel &s = options.source;
        return {static_cast<double>(s.current_limit_ma),
                s.current_limit_ma * std::min<uint32_t>(s.foldback_percent, 100) / 100.0};
    }

    // Integrates what flows over the simulated time since the last update, in
    // steps short enough for the cell's voltage and the constant-power and
    // constant-resistance currents to follow, then recomputes the operating point.
    void advance(Clock::time_point now) {
        double left_s = std::chrono::duration<double>(now - last_update).count() * options.source.time_scale;
        last_update = now;
        const double longest_s =
            has_cell() ? std::min(1.0, options.source.cell.rc_time_constant_s / 10) : 1.0;
        while (left_s > 0) {
            // Nothing flowing: nothing changes but the RC pair, exact in one step.
            const double h = current_exact_ma > 0 ? std::min(left_s, std::max(longest_s, 1e-3)) : left_s;
            device.charge_drawn_mah += current_exact_ma * h / 3600.0;
            device.energy_drawn_mwh += current_exact_ma * voltage_exact_mv * h / 3.6e6;
            device.simulated_s += h;
            if (has_cell()) step_cell(options.source.cell, cell, current_exact_ma, h);
            left_s -= h;
            recompute();
        }
        recompute();
    }

    void recompute() {
        const Thevenin source = source_now();
        const LoadLimits limits = load_limits();
        OperatingPoint p;
        if (device.switched_off) {
            p = open_terminals(source, limits);
            p.status |= 0x04;
        } else {
            p = operating_point(source, supply_limit(), limits, device.mode, device.target);
            device.switched_off = p.switched_off;
        }
        current_exact_ma = p.current_ma;
        voltage_exact_mv = p.voltage_mv;
        device.current_ma = to_u32(p.current_ma);
        device.voltage_mv = to_u32(p.voltage_mv);
        device.status = p.status;
        const SourceModel &s = options.source;
        device.state_of_charge = has_cell() ? cell.soc
                                 : s.battery_capacity_mah > 0
                                     ? 1 - std::min(device.charge_drawn_mah / s.battery_capacity_mah, 1.0)
                                     : 1.0;
        note_delivered();
        const uint32_t cells = std::max<uint32_t>(s.cell.cells_in_series, 1);
        if (has_cell() && s.cell.protection_mv > 0 && device.source_connected && p.current_ma > 0 &&
            p.voltage_mv / cells < s.cell.protection_mv) {
            // The cell's protection opens: from now on there is no source.
            device.source_connected = false;
            recompute();
        }
    }

    Delivered delivered_now() const {
        return {device.charge_drawn_mah, device.energy_drawn_mwh, device.simulated_s,
                first_drawn_s < 0 ? 0 : device.simulated_s - first_drawn_s};
    }

    // Keeps the moments the terminal voltage under load reached a new low:
    // at most one per millivolt, so the record stays small.
    void note_delivered() {
        if (current_exact_ma <= 0) return;
        if (first_drawn_s < 0) first_drawn_s = device.simulated_s;
        if (!delivered.empty() && device.voltage_mv >= delivered.back().first) return;
        delivered.push_back({device.voltage_mv, delivered_now()});
    }

    // The same for the report frames sent: what a host that integrates the
    // reports can know at each.
    void note_reported() {
        if (device.current_ma == 0) return;
        if (!reported.empty() && device.voltage_mv >= reported.back().first) return;
        reported.push_back({device.voltage_mv, delivered_now()});
    }

    std::vector<uint8_t> frame() const {
        const uint16_t i = clamp16(device.current_ma);
        const uint16_t v = clamp16(device.voltage_mv);
        // The aux byte reads as a heat-sink temperature: 25 C plus 1 C per 4 W.
        const double watts = static_cast<double>(device.current_ma) * device.voltage_mv / 1e6;
        const auto temperature = static_cast<uint8_t>(std::min(25.0 + watts / 4, 255.0));
        return {static_cast<uint8_t>(i >> 8),
                static_cast<uint8_t>(i & 0xFF),
                static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v & 0xFF),
                temperature,
                static_cast<uint8_t>(device.remote ? 1 : 0),
                device.status};
    }

    // ---- commands ----

    std::optional<Fault> take_fault(uint8_t c) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if ((it->command >= 0 && it->command != c) || !fault_applies(it->kind, c)) continue;
            Fault chosen = *it;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return chosen;
        }
        return std::nullopt;
    }

    void handle(const std::vector<uint8_t> &cmd, Clock::time_point now) {
        const uint8_t c = cmd[0];
        if (!is_known_command(c)) return;  // ignored, data bytes already consumed
        ++commands;
        const std::optional<Fault> fault = take_fault(c);
        using Kind = Fault::Kind;
        // A swallowed command never reached the device: it changes nothing.
        if (fault && fault->kind == Kind::no_reply) return;

        uint32_t value = 0;
        for (std::size_t k = 1; k < cmd.size(); ++k) value = (value << 8) | cmd[k];

        advance(now);
        if (c == cmd_remote) {
            device.remote = value != 0;
        } else if (c == cmd_set_series) {
            device.series_resistance = static_cast<uint16_t>(value);
        } else if (is_target_command(c)) {
            device.mode = c & 0x1Fu;
            device.target = value;
            device.switched_off = false;  // a new target re-arms the input
        }
        recompute();

        std::vector<uint8_t> reply;
        const DeviceInfo &info = options.info;
        if (fault && fault->kind == Kind::overlong_line) {
            append_line(reply, std::string(fault->length, 'x'));
        } else if (c == cmd_identify) {
            append_line(reply, fault && fault->kind == Kind::wrong_identity ? "joulebrake?" : info.identity);
        } else if (c == cmd_get_series) {
            append_line(reply, std::to_string(device.series_resistance));
        } else if (c == cmd_capabilities) {
            append_line(reply, info.info_line_1);
            append_line(reply, info.info_line_2);
            append_line(reply, std::to_string(info.current_limit_1_ma));
            append_line(reply, std::to_string(info.current_limit_2_ma));
            append_line(reply, fault && fault->kind == Kind::bad_number
                                   ? "12.5V"
                                   : std::to_string(info.voltage_limit_1_mv));
            append_line(reply, std::to_string(info.voltage_limit_2_mv));
            append_line(reply, std::to_string(info.power_limit_mw));
            append_line(reply, std::to_string(info.resistance_limit_ohm));
            append_line(reply, std::to_string(info.aux_value));
        } else {
            reply = frame();
            if (!fault) note_reported();
        }

        milliseconds first{0};
        milliseconds each{0};
        if (fault) {
            switch (fault->kind) {
            case Kind::cut_short: reply.resize(std::min(reply.size(), fault->length)); break;
            case Kind::garbage:
                reply.resize(fault->length);
                for (uint8_t &b : reply) b = next_random();
                break;
            case Kind::slow_bytes: first = each = fault->gap; break;
            case Kind::late_reply: first = fault->gap; break;
            case Kind::reply:
                reply = fault->bytes;
                first = fault->gap;
                break;
            default: break;
            }
        }
        enqueue(reply, first, each, now);
    }

    void enqueue(const std::vector<uint8_t> &bytes, milliseconds first, milliseconds each,
                 Clock::time_point now) {
        const bool was_empty = out.empty();
        for (std::size_t k = 0; k < bytes.size(); ++k) out.push_back({bytes[k], k == 0 ? first : each});
        if (was_empty && !out.empty()) head_due = now + out.front().delay;
    }

    void feed(uint8_t byte, Clock::time_point now) {
        partial.push_back(byte);
        if (partial.size() < 1 + data_bytes(partial.front())) return;
        handle(partial, now);
        partial.clear();
    }

    // ---- I/O, all with the mutex held; the master is non-blocking ----

    void read_input() {
        uint8_t buf[512];
        for (int rounds = 0; rounds < 64; ++rounds) {
            const ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
            if (n > 0) {
                const Clock::time_point at = Clock::now();
                for (ssize_t k = 0; k < n; ++k) {
                    log.push_back({buf[k], at});
                    feed(buf[k], at);
                }
                record_bytes(buf, static_cast<std::size_t>(n));
                io_cv.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of file or EIO: the pty is gone from under us. Stop polling
            // it, or poll() would report it ready forever.
            master_dead = true;
            out.clear();
            return;
        }
    }

    // Writes every byte that is due; returns true when the master is full.
    bool flush_output() {
        while (!out.empty() && pty.master && !master_dead) {
            if (head_due > Clock::now()) return false;
            uint8_t buf[512];
            std::size_t n = 0;
            buf[n++] = out.front().byte;
            while (n < sizeof buf && n < out.size() && out[n].delay.count() == 0) {
                buf[n] = out[n].byte;
                ++n;
            }
            const ssize_t w = ::write(pty.master.get(), buf, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                master_dead = true;
                out.clear();
                return false;
            }
            out.erase(out.begin(), out.begin() + w);
            sent += static_cast<std::size_t>(w);
            io_cv.notify_all();
            if (!out.empty()) head_due = Clock::now() + out.front().delay;
        }
        if (master_dead) out.clear();
        return false;
    }

    // Tracks the clients' opens and closes of the slave; after the last close
    // the tty forgets its exclusive flag and its unread input, as a real
    // port does when it is released.
    void read_watch() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(pty.watch.get(), buf, sizeof buf);
            if (n <= 0) return;
            bool closed = false;
            for (ssize_t at = 0; at < n;) {
                inotify_event event{};
                std::memcpy(&event, buf + at, sizeof event);
                if ((event.mask & IN_OPEN) != 0) ++pty.client_files;
                if ((event.mask & IN_CLOSE) != 0) {
                    pty.client_files = std::max(pty.client_files - 1, 0);
                    closed = true;
                }
                if ((event.mask & IN_Q_OVERFLOW) != 0) pty.client_files = 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
            if (closed && pty.client_files == 0) {
                ::ioctl(pty.slave.get(), TIOCNXCL, 0);
                ::tcflush(pty.slave.get(), TCIFLUSH);
            }
        }
    }

    void serve() noexcept {
        try {
            std::unique_lock lock(mutex);
            bool blocked = false;  // the master refused the last write
            while (!stopping) {
                const bool use_master = pty.master && !master_dead;
                const unsigned seen = generation;
                // A negative fd is skipped by poll().
                pollfd fds[3] = {{wake.get(), POLLIN, 0},
                                 {use_master ? pty.master.get() : -1, POLLIN, 0},
                                 {pty.watch ? pty.watch.get() : -1, POLLIN, 0}};
                int timeout = -1;
                if (use_master && !out.empty()) {
                    if (blocked) {
                        fds[1].events |= POLLOUT;
                    } else {
                        const auto wait = head_due - Clock::now();
                        // Round up so the wake-up is never early.
                        timeout = wait.count() <= 0
                                      ? 0
                                      : static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
                    }
                }
                lock.unlock();
                const int ready = ::poll(fds, 3, timeout);
                const int poll_errno = errno;
                lock.lock();
                if (ready < 0 && poll_errno != EINTR) return;  // cannot happen with valid arguments
                if ((fds[0].revents & POLLIN) != 0) {
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t ignored = ::read(wake.get(), &count, sizeof count);
                }
                if (stopping) break;
                if (seen != generation) {
                    blocked = false;
                    continue;  // the fds polled are closed or replaced
                }
                if (use_master && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_input();
                if (pty.watch && (fds[2].revents & POLLIN) != 0) read_watch();
                blocked = flush_output();
            }
        } catch (...) {
            // Only allocation can fail here; the device falls silent rather
            // than take the process down.
        }
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl &s = *impl_;
    if (s.options.link_path.empty()) {
        std::string pattern = "/tmp/jb-sim-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
        s.private_dir = pattern;
        s.options.link_path = pattern + "/ttyJB";
    }
    s.wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!s.wake) throw_errno("eventfd");
    if (!s.options.record_path.empty()) {
        s.record.reset(::open(s.options.record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                              0644));
        if (!s.record) throw_errno("cannot open the record file");
    }
    s.install_pty(open_pty());
    s.cell.soc = s.options.source.cell.initial_soc;
    s.recompute();
    try {
        s.thread = std::thread([&s] { s.serve(); });
    } catch (...) {
        s.remove_link();
        throw;
    }
}

Simulator::~Simulator() {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.notify();
    s.thread.join();
    std::lock_guard lock(s.mutex);
    if (s.pty.master || s.pty.slave) s.close_pty();
    s.remove_link();
}

std::string Simulator::path() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->options.link_path;
}

std::string Simulator::slave_path() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_slave_path;
}

void Simulator::add_fault(const Fault &fault) {
    if (fault.count == 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

void Simulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void Simulator::hang_up() {
    Impl &s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.pty.master && !s.pty.slave) return;
        s.close_pty();
    }
    s.notify();
}

void Simulator::replug() {
    Impl &s = *impl_;
    Pty fresh = open_pty();  // outside the lock: the device keeps serving meanwhile
    {
        std::lock_guard lock(s.mutex);
        if (s.pty.master || s.pty.slave) s.close_pty();
        s.install_pty(std::move(fresh));
        ++s.generation;
    }
    s.notify();
}

std::vector<Received> Simulator::received_log() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<uint8_t> Simulator::received() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<uint8_t> bytes;
    bytes.reserve(impl_->log.size());
    for (const Received &r : impl_->log) bytes.push_back(r.byte);
    return bytes;
}

void Simulator::clear_received() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool Simulator::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->io_cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool Simulator::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->io_cv.wait_for(lock, timeout, [&] { return impl_->sent >= n; });
}

std::size_t Simulator::commands_seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->commands;
}

DeviceState Simulator::state() const {
    std::lock_guard lock(impl_->mutex);
    impl_->advance(Clock::now());
    return impl_->device;
}

namespace {

std::optional<Delivered> first_at_or_below(const std::vector<std::pair<uint32_t, Delivered>> &record,
                                           uint32_t mv) {
    for (const auto &[voltage_mv, delivered] : record)
        if (voltage_mv <= mv) return delivered;
    return std::nullopt;
}

}  // namespace

std::optional<Delivered> Simulator::delivered_at(uint32_t mv) const {
    std::lock_guard lock(impl_->mutex);
    impl_->advance(Clock::now());
    return first_at_or_below(impl_->delivered, mv);
}

std::optional<Delivered> Simulator::reported_at(uint32_t mv) const {
    std::lock_guard lock(impl_->mutex);
    return first_at_or_below(impl_->reported, mv);
}

void Simulator::set_open_circuit_mv(uint32_t mv) {
    std::lock_guard lock(impl_->mutex);
    impl_->advance(Clock::now());
    impl_->options.source.open_circuit_mv = mv;
    impl_->recompute();
}

void Simulator::set_source_connected(bool connected) {
    std::lock_guard lock(impl_->mutex);
    impl_->advance(Clock::now());
    impl_->device.source_connected = connected;
    impl_->recompute();
}

void Simulator::set_source(const SourceModel &source) {
    std::lock_guard lock(impl_->mutex);
    impl_->advance(Clock::now());  // the charge so far at the old source
    impl_->options.source = source;
    impl_->recompute();
}

}  // namespace jb::sim
