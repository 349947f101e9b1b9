/*
 * Spawns a program with a pipe on each side and trades text lines with it. Bytes read from the
 * child gather in pending_, from which read_line cuts one line at a time, so what arrives early
 * waits there for the next call. CPU time comes by pid in two ways, summed over the threads now
 * listed in /proc or read from the process's own clock. Failed system calls turn into exceptions
 * through fail(), which words them from errno.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace jb::bench {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of helpers started later, where a stray copy of a write
    // end would hold back end-of-file.
    if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // The destructor does not run for a constructor that throws, so the parent's two ends are
    // closed here.
    if (rc != 0) {
        ::close(to_child_);
        ::close(from_child_);
        // posix_spawn returns its error instead of setting errno, where fail() looks for it.
        errno = rc;
        fail("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    ::close(to_child_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(from_child_);
}

void ChildProcess::write_line(const std::string &line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may take part of the text at a time, so the loop carries on from what was written.
    while (done < text.size()) {
        const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write to helper process");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks before waiting: if one read brought "a\nb\n", the first call returns "a" and the
        // next returns "b" without a poll.
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Worked out afresh on each pass, so a line that trickles in cannot stretch the deadline.
        // The cast rounds down, so less than a millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("helper process did not answer in time");
        pollfd fd{from_child_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) fail("poll");
        if (ready <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("helper process ended before answering");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

double ChildProcess::cpu_seconds() const {
    return process_cpu_seconds(pid_);
}

double process_cpu_seconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) fail("open " + dir);
    double total_ns = 0;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/schedstat");
        double run_ns = 0;
        // The first field is the time spent running, in nanoseconds. A thread that ended since the
        // listing yields no number and adds nothing.
        if (stat >> run_ns) total_ns += run_ns;
    }
    ::closedir(tasks);
    return total_ns / 1e9;
}

double process_cpu_clock_us(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (const int rc = ::clock_getcpuclockid(pid, &clock); rc != 0) {
        errno = rc;
        fail("the CPU clock of process " + std::to_string(pid));
    }
    if (::clock_gettime(clock, &t) != 0) fail("read the CPU clock of process " + std::to_string(pid));
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long process_status_number(pid_t pid, const std::string &key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Goes word by word, so the key must include its colon: with "Threads: 4", the key "Threads:"
    // gives 4.
    for (std::string word; status >> word;) {
        long value = 0;
        if (word == key && status >> value) return value;
    }
    throw std::runtime_error("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace jb::bench
