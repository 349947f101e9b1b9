// jb_bench: measures what one exchange with the load costs through each way
// of doing it, what a controller costs at rest and at scale, and whether it
// allocates once started; prints one Markdown table. The simulators run in
// processes of their own so that only the host side is in the figures.
//
// Comparisons are ratios of figures taken side by side in the same round,
// the peers interleaved (A B C A B C ...) so that the machine's drift hits
// them all alike.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "child_process.h"
#include "dashboard_cost.h"
#include "event_wake.h"
#include "fleet_bench.h"
#include "http_candidates.h"
#include "http_rounds.h"
#include "mqtt_bench.h"
#include "peers.h"
#include "serve_events.h"
#include "stats.h"
#if JB_BENCH_SCPI
#include "scpi_round_trip.h"
#endif
#include "table.h"
#include "timing.h"

namespace jb::bench {
namespace {

using Clock = std::chrono::steady_clock;

// 1 byte out and 7 back at 115200 baud, 10 bits a byte with start and stop.
constexpr double kWireTimeUs = 8 * 10 / 115200.0 * 1e6;
// Ascending, because scale() takes the last entry as the largest and starts that many simulators
// for all sizes.
constexpr int kScaleSizes[] = {1, 16, 64};
// 10 ms asks for 100 polls a second of each controller, the figure the scale rows are held to.
constexpr int kScalePollMs = 10;
constexpr int kIdlePollMs = 500;
// The table label in allocations_after_start spells this number out, so the two change together.
constexpr int kCommandsCounted = 10000;
constexpr uint64_t kPollsCounted = 50;

// Defaults for a full run; run() overwrites them from the options, except warmup and wake_rounds,
// which have none.
struct Settings {
    int rounds = 100;
    int exchanges = 150;  // timed per peer and round
    int warmup = 20;      // untimed per peer and round
    int idle_seconds = 10;
    int scale_seconds = 3;
    int serve_seconds = 10;
    int mqtt_seconds = 3;  // per CPU window
    int wake_rounds = 10;  // of 100 reports per wait
    int dashboard_seconds = 20;
};

void progress(const char *text) {
    std::fprintf(stderr, "jb_bench: %s\n", text);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Simulators print their ports one to a line, so repeated calls on the same process yield the next
// ones, as scale() does.
std::string first_line(ChildProcess &process) {
    return process.read_line(std::chrono::seconds(10));
}

// Each entry of /proc/self/task is one thread of this process, named by its id; the entries
// starting with a dot are the directory's own links.
std::vector<pid_t> task_ids() {
    std::vector<pid_t> ids;
    DIR *dir = ::opendir("/proc/self/task");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/task");
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    ::closedir(dir);
    return ids;
}

// Voluntary context switches: each one is a sleep, so each ends in a wake-up.
double voluntary_switches(pid_t task) {
    std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
    std::string key;
    while (status >> key) {
        // Tokens are compared whole, so the nonvoluntary_ctxt_switches line cannot match.
        if (key == "voluntary_ctxt_switches:") {
            double count = 0;
            status >> count;
            return count;
        }
    }
    throw std::runtime_error("no voluntary_ctxt_switches for the worker");
}

// The resident set, and its anonymous part: the first controller of a
// process also brings in code pages that every later one shares.
struct Resident {
    double total_bytes = 0;
    double anonymous_bytes = 0;
};

// Reads the file token by token: a known key is followed by its number in kB, and units and other
// lines pass as keys that match nothing. A value of 2048 becomes 2,097,152 bytes. A key that is
// missing leaves its field at 0.
Resident resident() {
    std::ifstream status("/proc/self/status");
    Resident r;
    std::string key;
    double kib = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kib) r.total_bytes = kib * 1024;
        if (key == "RssAnon:" && status >> kib) r.anonymous_bytes = kib * 1024;
    }
    return r;
}

std::string machine_line() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown processor";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // The line holds "model name", a tab, a colon, a space and the name, so the name
            // starts two past the colon.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    loadavg >> load;
    utsname names{};
    ::uname(&names);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " +
           names.release + ", load average " + load + " at start";
}

// ---- exchanges, interleaved rounds ----

std::vector<double> per_round(const std::vector<double> &a, const std::vector<double> &b,
                              double (*combine)(double, double)) {
    // a[i] and b[i] must come from the same round, and b must be at least as long as a.
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(combine(a[i], b[i]));
    return out;
}

double ratio(double a, double b) {
    return a / b;
}
double difference(double a, double b) {
    return a - b;
}

std::string times(double v) {
    return format("%.3f", v);
}
std::string percent(double v) {
    return format("%.2f %%", v);
}

// The Python package's peers, when the build was given an interpreter that has it.
struct PackagePeers {
    // Two processes of the same script, one for each mode, stay up for all rounds; exchange_rounds
    // fills their series.
    explicit PackagePeers(const std::string &port)
        : report("python package", {JB_BENCH_PACKAGE_PYTHON, JB_BENCH_PACKAGE_SCRIPT, port, "report"}),
          controller("python package",
                     {JB_BENCH_PACKAGE_PYTHON, JB_BENCH_PACKAGE_SCRIPT, port, "controller"}) {}
    PythonPeer report, controller;
    Series reports, commands;
};

// The Python package against pyserial in the same rounds, and its
// controller round trip against the C controller's.
void package_rows(const PackagePeers &package, const Series &pyserial, const Series &c_controller,
                  Table &table) {
    const Series &reports = package.reports;
    const Series &commands = package.commands;
    // Each limit is held against the median of the per-round ratios; the p99 is shown but decides
    // nothing.
    const auto lat = per_round(reports.round_median_us, pyserial.round_median_us, ratio);
    const auto cpu = per_round(reports.cpu_us, pyserial.cpu_us, ratio);
    const auto trip = per_round(commands.round_median_us, c_controller.round_median_us, ratio);
    table.add("Python Device.report(): latency", us(median(reports.latency_us)), us(p99(reports.latency_us)));
    table.add("Python Device.report(): CPU per exchange", us(median(reports.cpu_us)),
              us(p99(reports.cpu_us)));
    table.add("Device.report() / pyserial, latency", times(median(lat)), times(p99(lat)), "≤ 1.00",
              median(lat) <= 1.0);
    table.add("Device.report() / pyserial, CPU", times(median(cpu)), times(p99(cpu)), "≤ 0.75",
              median(cpu) <= 0.75);
    table.add("Python Controller set_remote(...).wait(): latency", us(median(commands.latency_us)),
              us(p99(commands.latency_us)));
    table.add("Python Controller: CPU per command, caller and worker", us(median(commands.cpu_us)),
              us(p99(commands.cpu_us)));
    table.add("Python / C controller round trip, latency", times(median(trip)), times(p99(trip)), "≤ 1.2",
              median(trip) <= 1.2);
}

// Runs one batch per peer in each round, so the same index in two series belongs to the same
// stretch of time, then reduces the pairs to rows. The peers share one simulator port, apart from
// the handoff, so their batches must follow one another and not overlap.
void exchange_rounds(const Settings &settings, const std::string &port, Table &table) {
    PythonPeer pyserial("pyserial", {JB_BENCH_PYTHON, JB_BENCH_PYSERIAL_SCRIPT, port});
    std::unique_ptr<PackagePeers> package;
    // Without a package interpreter the pointer stays null, and both its batches and its rows are
    // left out.
    if (std::strlen(JB_BENCH_PACKAGE_PYTHON) > 0) package = std::make_unique<PackagePeers>(port);
    Series floor, flushed, direct, python, set_remote, queued, handoff;
    for (int r = 0; r < settings.rounds; ++r) {
        const int n = settings.exchanges;
        const int w = settings.warmup;
        floor.add(floor_batch(port, n, w));
        flushed.add(floor_flush_batch(port, n, w));
        direct.add(direct_report_batch(port, n, w));
        python.add(pyserial.batch(n, w));
        set_remote.add(direct_set_remote_batch(port, n, w));
        queued.add(controller_set_remote_batch(port, n, w));
        // Needs no port: it times two threads waking each other, the cost that is taken off the
        // controller's figure below.
        handoff.add(handoff_batch(n, w));
        if (package) {
            package->reports.add(package->report.batch(n, w));
            package->commands.add(package->controller.batch(n, w));
        }
    }

    // Divide first, take the median after. If one round gives 510 µs against 500 and a slower one
    // 1020 against 1000, both ratios are 1.02, though the raw figures differ twofold.
    const auto lat_df = per_round(direct.round_median_us, floor.round_median_us, ratio);
    const auto cpu_df = per_round(direct.cpu_us, floor.cpu_us, ratio);
    const auto lat_dff = per_round(direct.round_median_us, flushed.round_median_us, ratio);
    const auto cpu_dff = per_round(direct.cpu_us, flushed.cpu_us, ratio);
    const auto lat_dp = per_round(direct.round_median_us, python.round_median_us, ratio);
    const auto cpu_dp = per_round(direct.cpu_us, python.cpu_us, ratio);
    // For a round with 1020 µs queued, 1008 µs direct and 9 µs handoff, added is 12 µs and own is
    // 3 µs. A negative own is possible, as the three come from separate batches.
    const auto added = per_round(queued.round_median_us, set_remote.round_median_us, difference);
    const auto own = per_round(added, handoff.round_median_us, difference);
    std::vector<double> wire_share;
    // kWireTimeUs is 80 bits / 115200 baud = 694.4 µs, so 7 µs of CPU is a share of about 1.01 %.
    for (double cpu : direct.cpu_us) wire_share.push_back(cpu / kWireTimeUs * 100);

    table.add("floor, raw termios report exchange: latency", us(median(floor.latency_us)),
              us(p99(floor.latency_us)));
    table.add("floor: CPU per exchange", us(median(floor.cpu_us)), us(p99(floor.cpu_us)));
    table.add("jb_get_report: latency", us(median(direct.latency_us)), us(p99(direct.latency_us)));
    table.add("jb_get_report: CPU per exchange", us(median(direct.cpu_us)), us(p99(direct.cpu_us)));
    table.add("direct / floor, latency", times(median(lat_df)), times(p99(lat_df)), "≤ 1.05",
              median(lat_df) <= 1.05);
    table.add("direct / floor, CPU", times(median(cpu_df)), times(p99(cpu_df)), "≤ 1.15",
              median(cpu_df) <= 1.15);
    table.add("floor + tcflush(TCIFLUSH), as a frame command must: latency", us(median(flushed.latency_us)),
              us(p99(flushed.latency_us)));
    table.add("floor + tcflush: CPU per exchange", us(median(flushed.cpu_us)), us(p99(flushed.cpu_us)));
    table.add("direct / (floor + tcflush), latency", times(median(lat_dff)), times(p99(lat_dff)));
    table.add("direct / (floor + tcflush), CPU", times(median(cpu_dff)), times(p99(cpu_dff)));
    table.add("pyserial report exchange: latency", us(median(python.latency_us)), us(p99(python.latency_us)));
    table.add("pyserial: CPU per exchange", us(median(python.cpu_us)), us(p99(python.cpu_us)));
    table.add("direct / pyserial, latency", times(median(lat_dp)), times(p99(lat_dp)));
    table.add("direct / pyserial, CPU", times(median(cpu_dp)), times(p99(cpu_dp)), "≤ 0.6",
              median(cpu_dp) <= 0.6);
    table.add("jb_set_remote: latency", us(median(set_remote.latency_us)), us(p99(set_remote.latency_us)));
    table.add("queued set_remote, waited for: latency", us(median(queued.latency_us)),
              us(p99(queued.latency_us)));
    table.add("controller − direct, set_remote latency", us(median(added)), us(p99(added)), "≤ 15 µs",
              median(added) <= 15);
    table.add("the machine's thread handoff: condvar round trip, two wake-ups",
              us(median(handoff.latency_us)), us(p99(handoff.latency_us)));
    table.add("controller − direct − handoff: the controller's own share", us(median(own)), us(p99(own)));
    table.add("controller: CPU per command, caller and worker", us(median(queued.cpu_us)),
              us(p99(queued.cpu_us)));
    table.add("jb_get_report CPU / 0.694 ms wire time", percent(median(wire_share)), percent(p99(wire_share)),
              "≤ 3 %", median(wire_share) <= 3);
    if (package) package_rows(*package, python, queued, table);
}

// ---- allocations after start ----

// The kinds a started controller runs most, each with a reply the device accepts.
int queue_one(jb_controller *c, int i, uint64_t *id) {
    switch (i % 6) {
    case 0: return jb_controller_queue_set_remote(c, true, id);
    case 1: return jb_controller_queue_load_on(c, JB_MODE_CURRENT, 250, id);
    case 2: return jb_controller_queue_load_off(c, id);
    case 3: return jb_controller_queue_restore_target(c, id);
    case 4: return jb_controller_queue_set_series_resistance(c, 5, id);
    default: return jb_controller_queue_get_series_resistance(c, id);
    }
}

void allocations_after_start(const std::string &port, Table &table) {
    // Connected before counting starts, so what starting it allocates is not in the figure.
    const ConnectedController controller(port, kScalePollMs);

    // The interposition must see operator new, or a 0 below would mean nothing.
    arm_allocation_count();
    // The volatile pointer keeps the compiler from dropping the new and delete as a pair without
    // effect.
    int *volatile probe = new int(1);
    delete probe;
    if (disarm_allocation_count() == 0) throw std::runtime_error("the allocation counter sees nothing");

    jb_controller_snapshot s = controller.snapshot();
    const uint64_t ok_before = s.commands_ok;
    // The request, refusal text and outcome below live on the stack, so the loop adds no heap
    // allocations of its own to the count.
    arm_allocation_count();
    // Every command is waited for through its own outcome; every other one is
    // queued through the entry point that takes a request.
    for (int i = 0; i < kCommandsCounted; ++i) {
        uint64_t id = 0;
        if (i % 2 == 0) {
            jb_command_request request{};
            request.kind = JB_CMD_SET_TARGET;
            request.value = 250;
            char refusal[JB_ERROR_TEXT_SIZE];
            // A refusal ends the loop early rather than throwing here; the commands_ok check after
            // disarming turns the shortfall into an error.
            if (jb_controller_queue(controller.get(), &request, &id, nullptr, refusal, sizeof refusal) != 0)
                break;
        } else if (queue_one(controller.get(), i, &id) != 0) {
            break;
        }
        // Waiting for each id before queuing the next keeps one command of this loop in flight at
        // a time. A failed wait or a nonzero result ends the loop too.
        jb_command_outcome outcome;
        if (jb_controller_wait_command(controller.get(), id, 5000, &outcome) != 0 || outcome.result != 0)
            break;
    }
    // polls_before comes from this snapshot, taken after the last command, so polls made during
    // the commands do not count towards the 50.
    jb_controller_get_snapshot(controller.get(), &s);
    // Commands postpone the polls; these come after them, still counted.
    const uint64_t polls_before = s.polls_ok;
    while (s.polls_ok < polls_before + kPollsCounted) {
        // The update_seq handed in is that of the snapshot just judged, so each pass waits
        // relative to what it has already seen, and the fresh snapshot moves it on. A failed wait
        // leaves the loop, and the check below reports the missing polls.
        if (jb_controller_wait_for_update(controller.get(), s.update_seq, 1000, nullptr) != 0) break;
        jb_controller_get_snapshot(controller.get(), &s);
    }
    // Disarmed before the error text and the row label are built, since those strings allocate.
    const uint64_t allocations = disarm_allocation_count();
    // Both totals must be reached, or a 0 could come from work that never ran. commands_ok must
    // have risen by exactly 10,000.
    if (s.commands_ok - ok_before != kCommandsCounted || s.polls_ok < polls_before + kPollsCounted)
        throw std::runtime_error("not every counted command or poll succeeded: " + std::string(s.last_error));
    table.add("heap allocations after start: 10,000 commands waited for by their outcomes, then " +
                  std::to_string(kPollsCounted) + " polls",
              std::to_string(allocations), "", "0", allocations == 0);
}

// ---- idle ----

void idle_cost(const Settings &settings, const std::string &port, Table &table) {
    // Threads are listed before the controller exists, and one that appears afterwards is taken
    // for its worker. So no other thread may start between the two listings.
    const std::vector<pid_t> before = task_ids();
    const ConnectedController controller(port, kIdlePollMs);
    pid_t worker = 0;
    for (pid_t id : task_ids())
        if (std::find(before.begin(), before.end(), id) == before.end()) worker = id;
    if (worker == 0) throw std::runtime_error("cannot find the controller's worker thread");

    const uint64_t polls_before = controller.snapshot().polls_ok;
    const double switches_before = voluntary_switches(worker);
    const double cpu_before = process_cpu_us();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.idle_seconds));
    const double elapsed = seconds_since(start);
    // CPU in µs over elapsed time in µs: 500 µs in 10 s is 0.005 %, and the 0.05 % limit is 5 ms
    // in 10 s.
    const double cpu_share = (process_cpu_us() - cpu_before) / (elapsed * 1e6) * 100;
    // 45 voluntary switches in 10 s give 4.5 a second, the limit, or a little more than two per
    // poll at two polls a second.
    const double wakeups = (voluntary_switches(worker) - switches_before) / elapsed;
    const uint64_t polls = controller.snapshot().polls_ok - polls_before;

    const std::string label = "idle, " + std::to_string(kIdlePollMs) + " ms poll for " +
                              std::to_string(settings.idle_seconds) + " s (" + std::to_string(polls) +
                              " polls): ";
    table.add(label + "process CPU, share of one core", format("%.4f %%", cpu_share), "", "≤ 0.05 %",
              cpu_share <= 0.05);
    table.add(label + "worker wake-ups per second", format("%.2f", wakeups), "", "≤ 4.5", wakeups <= 4.5);
}

// ---- scale, each size in a fresh process of its own ----

struct ScaleResult {
    // Carries the six figures of the child's line, with CPU as a percentage of one core and memory
    // in bytes.
    double polls_median = 0, polls_low = 0, cpu_share = 0, bytes_per_controller = 0,
           anonymous_per_controller = 0, sim_cpu_share = 0;
};

// Runs in the child: n controllers on the first n ports.
int scale_child(pid_t host, int seconds, const std::vector<std::string> &ports) {
    // Taken before the first controller, so the later difference is what the controllers added. It
    // takes a fresh process, because memory freed by an earlier size could be reused and hide the
    // growth.
    const Resident before = resident();
    std::vector<std::unique_ptr<ConnectedController>> controllers;
    for (const std::string &port : ports)
        controllers.push_back(std::make_unique<ConnectedController>(port, kScalePollMs));
    // Half a second to settle before memory is read and the poll counts start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Resident after = resident();

    std::vector<double> polls;
    // polls holds the starting counts first and is overwritten with rates below; index i stays the
    // same controller in both.
    for (const auto &c : controllers) polls.push_back(static_cast<double>(c->snapshot().polls_ok));
    const double cpu_before = process_cpu_us();
    const double sim_before = process_cpu_seconds(host);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = seconds_since(start);
    const double cpu = process_cpu_us() - cpu_before;
    const double sim = process_cpu_seconds(host) - sim_before;
    // A controller that went from 50 to 344 polls in 3 s made 98 polls a second.
    for (std::size_t i = 0; i < controllers.size(); ++i)
        polls[i] = (static_cast<double>(controllers[i]->snapshot().polls_ok) - polls[i]) / elapsed;

    const double n = static_cast<double>(controllers.size());
    // run_scale reads these six numbers back by position, so the order here and there must stay
    // the same. Memory is the growth shared out: 16 controllers that add 3,200 KiB count 200 KiB
    // each.
    std::printf("%f %f %f %f %f %f\n", median(polls), p1(polls), cpu / (elapsed * 1e6) * 100,
                (after.total_bytes - before.total_bytes) / n,
                (after.anonymous_bytes - before.anonymous_bytes) / n, sim / elapsed * 100);
    return 0;
}

// Runs one size in a new process of this same program and reads its figures from a single line. n
// must not exceed ports.size(), as the first n are copied.
ScaleResult run_scale(const Settings &settings, const ChildProcess &host,
                      const std::vector<std::string> &ports, int n) {
    // /proc/self/exe starts the same binary again whatever the working directory or the name it
    // was called by; run() picks the child's path from argv[1].
    std::vector<std::string> argv = {"/proc/self/exe", "--scale-child", std::to_string(host.pid()),
                                     std::to_string(settings.scale_seconds)};
    argv.insert(argv.end(), ports.begin(), ports.begin() + n);
    ChildProcess child(argv);
    // The child prints only after its window, so the wait covers scale_seconds and 60 s more for
    // starting and settling.
    std::istringstream fields(child.read_line(std::chrono::seconds(settings.scale_seconds + 60)));
    ScaleResult r;
    if (!(fields >> r.polls_median >> r.polls_low >> r.cpu_share >> r.bytes_per_controller >>
          r.anonymous_per_controller >> r.sim_cpu_share))
        throw std::runtime_error("the scale run gave no figures");
    return r;
}

void scale(const Settings &settings, Table &table) {
    constexpr int largest = kScaleSizes[std::size(kScaleSizes) - 1];
    // One simulator host serves all sizes with its 64 ports; the smaller runs use the first of
    // them.
    ChildProcess host({JB_BENCH_SIM_HOST, std::to_string(largest)});
    std::vector<std::string> ports;
    for (int i = 0; i < largest; ++i) ports.push_back(first_line(host));
    const double target = 1000.0 / kScalePollMs;
    for (int n : kScaleSizes) {
        const ScaleResult r = run_scale(settings, host, ports, n);
        const std::string label = std::to_string(n) + (n == 1 ? " controller" : " controllers") + ", " +
                                  std::to_string(kScalePollMs) + " ms poll: ";
        // Judged by the lowest 1 % and not by the median, so a few starved controllers can fail
        // the row. At 100 polls a second asked for, it passes from 95 up.
        table.add(label + "polls/s each, median and lowest 1 %", format("%.1f", r.polls_median),
                  format("%.1f", r.polls_low), "≥ 95 % of 100", r.polls_low >= 0.95 * target);
        table.add(label + "process CPU, share of one core (simulators apart: " +
                      format("%.1f %%", r.sim_cpu_share) + ")",
                  format("%.2f %%", r.cpu_share), "");
        table.add(label + "memory per controller, RSS delta / n (its anonymous part)",
                  format("%.0f KiB", r.bytes_per_controller / 1024) +
                      format(" (%.0f KiB)", r.anonymous_per_controller / 1024),
                  "");
    }
}

// Accepts whole numbers from 1 to 1,000,000 and throws on the rest: "12x" leaves end before the
// terminator, "x" leaves it at the start, and 0 is below the range.
int parse_int(const char *text) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 1000000)
        throw std::runtime_error(std::string("bad number ") + text);
    return static_cast<int>(v);
}

int run(int argc, char **argv) {
    // The child's form, as run_scale builds it: pid of the simulator host, seconds, then the
    // ports. It has to come before the options, which would reject --scale-child.
    if (argc >= 4 && std::strcmp(argv[1], "--scale-child") == 0)
        return scale_child(static_cast<pid_t>(parse_int(argv[2])), parse_int(argv[3]),
                           std::vector<std::string>(argv + 4, argv + argc));
    Settings settings;
    bool mqtt_only = false;
    bool dashboard_only = false;
    bool http_only = false;
    bool http_candidates_only = false;
    bool serve_only = false;
    bool fleet_only = false;
    // Flags take one argument and continue; anything else falls through and takes the next
    // argument as its value.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--mqtt-only") {
            mqtt_only = true;
            continue;
        }
        if (option == "--http-only") {
            http_only = true;
            continue;
        }
        if (option == "--http-candidates") {
            http_candidates_only = true;
            continue;
        }
        if (option == "--dashboard-only") {
            dashboard_only = true;
            continue;
        }
        if (option == "--fleet-only") {
            fleet_only = true;
            continue;
        }
        if (option == "--serve-only") {
            serve_only = true;
            continue;
        }
        // Reached by a last argument without a value, so a lone unknown word such as --help gets
        // the usage as an error.
        if (i + 1 >= argc)
            throw std::runtime_error(
                "usage: jb_bench [--rounds N] [--exchanges N] [--idle-seconds N] [--scale-seconds N] "
                "[--serve-seconds N] [--mqtt-seconds N] [--dashboard-seconds N] [--mqtt-only] "
                "[--dashboard-only] [--http-only] [--http-candidates] [--serve-only] [--fleet-only]");
        // The value is parsed before the option's name is checked, so an unknown option with a bad
        // number reports the number.
        const int value = parse_int(argv[++i]);
        if (option == "--rounds")
            settings.rounds = value;
        else if (option == "--exchanges")
            settings.exchanges = value;
        else if (option == "--idle-seconds")
            settings.idle_seconds = value;
        else if (option == "--scale-seconds")
            settings.scale_seconds = value;
        else if (option == "--serve-seconds")
            settings.serve_seconds = value;
        else if (option == "--mqtt-seconds")
            settings.mqtt_seconds = value;
        else if (option == "--dashboard-seconds")
            settings.dashboard_seconds = value;
        else
            throw std::runtime_error("unknown option " + option);
    }

    // Some rows alone, for working on one part.
    if (mqtt_only || dashboard_only || http_only || http_candidates_only || serve_only || fleet_only) {
        // Flags can be combined; the rows come out in the order below, whatever the order on the
        // command line. Options such as --rounds still apply.
        Table table;
        if (serve_only) serve_event_clients(table, settings.serve_seconds);
        if (http_only) {
            http_rounds(settings.rounds, settings.exchanges, settings.warmup, table);
            http_idle_connections(table, settings.serve_seconds);
        }
        if (http_candidates_only)
            http_candidates(settings.rounds, settings.exchanges, settings.warmup, table);
        if (mqtt_only) mqtt_rows(settings.mqtt_seconds, table);
        // Fleet rows come with either flag, but just once when both are given.
        if (mqtt_only || fleet_only) fleet_rows(2 * settings.mqtt_seconds, table);
        if (dashboard_only) dashboard_cost(table, settings.dashboard_seconds);
        table.print(stdout);
        return 0;
    }
    // Taken first, since the load average would soon show the benchmark's own work.
    const std::string machine = machine_line();
    Table table;
    {
        // The object lives for this block only; the parts in it take turns on its one port, and
        // nothing after the block uses it.
        ChildProcess simulator({JB_BENCH_SIM});
        const std::string port = first_line(simulator);
        progress(
            "exchanges, interleaved: floor, floor + tcflush, jb_get_report, pyserial, jb_set_remote, "
            "controller, handoff, Python package");
        exchange_rounds(settings, port, table);
        progress("allocations after start");
        allocations_after_start(port, table);
        progress("idle controller");
        idle_cost(settings, port, table);
        progress("wake-up on a report, alternating: condition variable, event descriptor");
        event_wake_rows(port, settings.wake_rounds, table);
        if (std::strlen(JB_BENCH_PACKAGE_PYTHON) > 0) {
            progress("Python updates, alternating: Controller.wait_for_update in a thread, joulebrake.aio");
            python_update_rows(port, settings.wake_rounds, table);
        }
#if JB_BENCH_SCPI
        progress("SCPI round trips, interleaved: FETCh:VOLTage?, MEASure:VOLTage?, controller");
        scpi_round_trips(port, settings.rounds, settings.exchanges, settings.warmup, table);
#endif
    }
    progress("controllers at scale");
    scale(settings, table);
    progress("joulebrake serve over HTTP, interleaved: command, floor server, controller, snapshot");
    http_rounds(settings.rounds, settings.exchanges, settings.warmup, table);
    progress("joulebrake serve over HTTP: 500 kept-alive connections and 64 event streams at once");
    http_idle_connections(table, settings.serve_seconds);
    progress("HTTP server libraries, interleaved: floor, cpp-httplib, libmicrohttpd, Boost.Beast");
    http_candidates(settings.rounds, settings.exchanges, settings.warmup, table);
    progress("joulebrake serve with event clients");
    serve_event_clients(table, settings.serve_seconds);
    progress("MQTT through Mosquitto: reports, commands, server CPU");
    mqtt_rows(settings.mqtt_seconds, table);
    progress("the dashboard in headless Chromium");
    dashboard_cost(table, settings.dashboard_seconds);
    progress("joulebrake fleet: 1,000 loads through Mosquitto");
    fleet_rows(2 * settings.mqtt_seconds, table);

    // Results are printed only once all parts are through; an exception before this leaves the
    // table unprinted.
    std::printf("joulebrake benchmarks: %s\n", machine.c_str());
    // The text describes how the figures were taken, so it has to follow changes in
    // exchange_rounds and scale; "%%" prints one percent sign.
    std::printf(
        "%d rounds of %d timed exchanges per peer (after %d untimed), peers interleaved in each round; "
        "simulators in separate processes.\n"
        "Latency over all exchanges. CPU: the calling thread's CPU clock, pyserial's time.process_time, "
        "the whole process for the controller and the handoff; one figure per round.\n"
        "Ratios and differences per round, then their median and p99. For polls/s the p99 column is the "
        "lowest 1 %% of the controllers.\n\n",
        settings.rounds, settings.exchanges, settings.warmup);
    table.print(stdout);
    return 0;
}

}  // namespace
}  // namespace jb::bench

int main(int argc, char **argv) {
    try {
        return jb::bench::run(argc, argv);
    } catch (const std::exception &e) {
        // Errors of the scale child end here too: it then exits with 1 without having printed its
        // line of figures.
        std::fprintf(stderr, "jb_bench: %s\n", e.what());
        return 1;
    }
}
