// SIGINT and SIGTERM as events to poll rather than as process death, so that
// a long-running command can leave the load safe before it exits.
#ifndef JOULEBRAKE_TOOLS_STOP_SIGNALS_H
#define JOULEBRAKE_TOOLS_STOP_SIGNALS_H

namespace jb::cli {

class StopSignals {
public:
    // Blocks both signals in the calling thread, so construct it before any
    // thread starts (threads inherit the mask), and reads them from a signalfd.
    StopSignals();
    // Closes the signalfd. The signals stay blocked: the process is on its way
    // out, and a second Ctrl-C must not cut the final summary short.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The first stop signal received so far (SIGINT or SIGTERM), 0 for none.
    // Never blocks.
    int received();
    // Blocks until a stop signal arrives (negative timeout: no limit) and
    // returns received().
    int wait(int timeout_ms);

private:
    int fd_ = -1;
    int first_ = 0;
};

}  // namespace jb::cli

#endif
