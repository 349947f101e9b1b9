// Runs a program as a separate process and collects what it printed: to its
// end with run_process, or in the background with Process, which a test can
// signal and read while it runs.
#ifndef JOULEBRAKE_TESTS_SUPPORT_RUN_PROCESS_H
#define JOULEBRAKE_TESTS_SUPPORT_RUN_PROCESS_H

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace jb::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where a Process's stdout goes: a file, or a pipe whose read end the test
// holds and may close (the reader going away, as `| head -1` does).
enum class Stdout { file, pipe };

class Process {
public:
    // Starts argv[0] with stdin from /dev/null and stdout and stderr into
    // files (or stdout into a pipe). env entries "NAME=value" are added to
    // the environment, replacing a variable of the same name.
    explicit Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                     Stdout stdout_to = Stdout::file) {
        char dir_pattern[] = "/tmp/jb-proc-XXXXXX";
        const char *dir = mkdtemp(dir_pattern);
        if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        out_path_ = dir_ + "/out";
        err_path_ = dir_ + "/err";
        // Everything the child needs is built before fork: between fork and
        // exec a child of a threaded parent may only make async-signal-safe calls.
        std::vector<std::string> environment = env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string &given : env)
                replaced = replaced || given.substr(0, given.find('=')) == name;
            if (!replaced) environment.push_back(entry);
        }
        std::vector<char *> args, envp;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        const char *out_path = out_path_.c_str(), *err_path = err_path_.c_str();
        int pipe_fds[2] = {-1, -1};
        stdout_to_pipe_ = stdout_to == Stdout::pipe;
        if (stdout_to == Stdout::pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) pipe_fds[0] = pipe_fds[1] = -1;
        pid_ = fork();
        if (pid_ == 0) {
            // A test killed on the spot (a debugger, a timeout) takes its programs with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out =
                pipe_fds[1] >= 0 ? pipe_fds[1] : open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
        pipe_read_ = pipe_fds[0];
        if (pipe_read_ >= 0) fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
    }

    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_out();
        std::remove(out_path_.c_str());
        std::remove(err_path_.c_str());
        rmdir(dir_.c_str());
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void signal(int signal_number) const { kill(pid_, signal_number); }

    // What it has printed so far.
    std::string out() {
        if (stdout_to_pipe_) {
            char buffer[4096];
            for (ssize_t n; pipe_read_ >= 0 && (n = read(pipe_read_, buffer, sizeof buffer)) > 0;)
                piped_.append(buffer, static_cast<std::size_t>(n));
            return piped_;
        }
        return slurp(out_path_);
    }

    // Closes the read end of the stdout pipe: the program's next write to
    // stdout fails with EPIPE (or raises SIGPIPE).
    void close_out() {
        if (pipe_read_ >= 0) close(pipe_read_);
        pipe_read_ = -1;
    }
    std::string err() const { return slurp(err_path_); }

    // Waits until it ends; one still running after limit is killed and
    // reads as status -1.
    ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return {exit_status_, out(), err()};
    }

private:
    std::string dir_, out_path_, err_path_;
    bool stdout_to_pipe_ = false;
    int pipe_read_ = -1;
    std::string piped_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
};

inline ProcessResult run_process(const std::vector<std::string> &argv,
                                 const std::vector<std::string> &env = {}) {
    return Process(argv, env).wait();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

}  // namespace jb::test

#endif
