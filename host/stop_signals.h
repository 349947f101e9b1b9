// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-\) as events to poll rather than
// as process death, so that a long-running command can leave the load safe
// before it exits.
// (SIGPIPE the tool ignores altogether: a closed output is a failed write,
// which the commands treat as a stop request of their own.)
#ifndef JOULEBRAKE_HOST_STOP_SIGNALS_H
#define JOULEBRAKE_HOST_STOP_SIGNALS_H

namespace jb::host {

class StopSignals {
public:
    // Blocks the signals in the calling thread, so construct it before any
    // thread starts (threads inherit the mask), and reads them from a signalfd.
    StopSignals();
    // Closes the signalfd. The signals stay blocked: the process is on its way
    // out, and a second Ctrl-C must not cut the final summary short.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The first stop signal received so far (SIGINT, SIGTERM, SIGHUP or SIGQUIT), 0
    // for none. Never blocks.
    int received();
    // Blocks until a stop signal arrives (negative timeout: no limit) and
    // returns received().
    int wait(int timeout_ms);

    // How many stop signals have arrived so far, so that a wait can end on
    // the next one ("Ctrl-C again to give up"). Never blocks.
    unsigned count();

private:
    void drain();

    int fd_ = -1;
    int first_ = 0;
    unsigned count_ = 0;
};

}  // namespace jb::host

#endif
