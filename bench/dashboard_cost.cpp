// The dashboard's cost in headless Chromium.
#include "dashboard_cost.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace jb::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kChromium = "/usr/bin/chromium";
// Text, as it goes straight onto the server's command line.
constexpr const char *kPollInterval = "0.01";  // 100 polls a second per load
constexpr auto kPageLimit = std::chrono::seconds(60);

// The process and all its descendants, from the parents /proc names.
std::vector<pid_t> process_tree(pid_t root) {
    // Keyed by parent, with one entry per child, so that the walk below can go downwards although
    // /proc names only parents.
    std::multimap<pid_t, pid_t> children;
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc");
    while (const dirent *entry = ::readdir(dir)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // A process may end between the listing and this read, and is then left out.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) continue;
        // Starts past the last parenthesis and the space after it: from "12 (a) b) S 7" this
        // leaves "S 7", so the parent is 7.
        std::istringstream rest(line.substr(end + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, pid);
    }
    ::closedir(dir);
    // The list is also the queue of the walk: children are appended and visited later in the same
    // loop. With 11 and 12 under 10, and 13 under 11, it becomes 10, 11, 12, 13. The index stays
    // valid when push_back moves the storage, as an iterator would not.
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

// CPU seconds of every process of the tree, by pid.
std::map<pid_t, double> tree_cpu(pid_t root) {
    std::map<pid_t, double> cpu;
    for (const pid_t pid : process_tree(root)) cpu[pid] = process_cpu_seconds(pid);
    return cpu;
}

// Shares of one core, in %, over the window: the tree's (a process that came
// during it counts whole) and one process's.
struct Shares {
    double tree = 0, single = 0;
};

Shares cpu_shares(pid_t tree_root, pid_t single, int seconds) {
    const std::map<pid_t, double> before = tree_cpu(tree_root);
    const double single_before = process_cpu_seconds(single);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::map<pid_t, double> after = tree_cpu(tree_root);
    const double single_after = process_cpu_seconds(single);
    // Taken from the clock after both readings, because the sleep may overrun and reading /proc
    // takes time too.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double used = 0;
    // Goes by the later reading, so a process that ended during the window drops out along with
    // the time it used. If one process went from 1.0 to 1.2 s and a new one shows 0.1 s, 0.3 s
    // were used, which is 3 % over 10 s.
    for (const auto &[pid, cpu] : after) {
        const auto earlier = before.find(pid);
        used += cpu - (earlier == before.end() ? 0 : earlier->second);
    }
    return {used / elapsed * 100, (single_after - single_before) / elapsed * 100};
}

void write_private(const std::string &path, const std::string &text) {
    // O_EXCL makes an existing file an error instead of writing into it, and mode 0600 keeps the
    // token from other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write counts as a failure as well, so a cut-off token is never taken for a whole
    // one.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

}  // namespace

void dashboard_cost(Table &table, int seconds) {
    const std::string label = "dashboard in headless Chromium, 2 loads at 100 polls/s: ";
    if (::access(kChromium, X_OK) != 0) {
        table.add(label + "not measured: no " + std::string(kChromium), "", "");
        return;
    }
    // Declared first and so stopped last: the locals go in reverse order, the browser, the server,
    // the scratch directory, then the simulators the server talks to.
    ChildProcess left({JB_BENCH_SIM}), right({JB_BENCH_SIM});
    // The first line a simulator prints is passed on unchanged as the port of its load.
    const std::string left_port = left.read_line(std::chrono::seconds(10));
    const std::string right_port = right.read_line(std::chrono::seconds(10));
    const ScratchDir directory("jb-bench-dashboard-XXXXXX");  // outlives the server and the browser
    const std::string token = "5d0c2b7e9a4f4e1d8c6b3a2f1e0d9c8b";
    const std::string token_file = directory.path + "/token";
    write_private(token_file, token);
    // Listening on port 0 leaves the choice of a free port to the system, so the number has to be
    // read from the line the server prints.
    ChildProcess server({JB_BENCH_TOOL, "--open-delay", "0", "serve", "--load", "left=" + left_port, "--load",
                         "right=" + right_port, "--poll-interval", kPollInterval, "--listen", "127.0.0.1:0",
                         "--db", directory.path + "/history.db", "--socket", "", "--token-file", token_file});
    const std::string line = server.read_line(std::chrono::seconds(10));
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
        throw std::runtime_error("the server printed no address: " + line);
    const int port = std::stoi(match[1].str());
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--window-size=1280,1000",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + directory.path + "/chromium"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses root inside its sandbox
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
    ChildProcess browser(argv);

    // The page is live once its event stream is open, as the server's metrics say.
    httplib::Client http("127.0.0.1", port);
    http.set_default_headers({{"Authorization", "Bearer " + token}});
    // Accepts whatever labels the metric has but only the value 1: the newline after the digit
    // keeps 10 or 12 from matching.
    const std::regex open_stream(R"(joulebrake_http_event_streams\{[^}]*\} 1\n)");
    for (const auto deadline = Clock::now() + kPageLimit;;) {
        const httplib::Result metrics = http.Get("/metrics");
        // A failed request or another status counts as not ready yet and is tried again until the
        // deadline. The check comes before the deadline's, so a success on the last try still
        // counts.
        if (metrics && metrics->status == 200 && std::regex_search(metrics->body, open_stream)) break;
        if (Clock::now() > deadline) throw std::runtime_error("the dashboard did not open its event stream");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(
        std::chrono::seconds(3));  // the page's start-up work done, the charts filling
    // The browser is measured with its descendants, as Chromium spreads its work over several
    // processes, and the server as a single process.
    const Shares shares = cpu_shares(browser.pid(), server.pid(), seconds);
    // Only the browser's share is held to the limit; the server's is given in the label for
    // comparison.
    table.add(label + "the browser's CPU over " + std::to_string(seconds) +
                  " s, share of one core (the server: " + format("%.1f %%", shares.single) + ")",
              format("%.1f %%", shares.tree), "", "≤ 5 % of a core", shares.tree <= 5.0);
}

}  // namespace jb::bench
