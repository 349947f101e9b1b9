// The SCPI socket of one load: a TCP listener (the raw-socket instrument
// port that VISA reaches as TCPIP::HOST::PORT::SOCKET) with a thread per
// client; one thread accepts for every listener of the process. Lines end in LF; each is run by the client's
// Session and its responses sent back as one line. Memory per client is bounded: a line longer than
// kMaxLineLength is dropped as it arrives, a client that does not read its responses within write_timeout is
// closed, so it holds up nobody but itself, and so is one that sends no line within idle_timeout, so silent
// clients cannot hold every slot.
#ifndef JOULEBRAKE_SERVE_SCPI_LISTENER_H
#define JOULEBRAKE_SERVE_SCPI_LISTENER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "instrument.h"
#include "peers.h"

namespace jb::scpi {

class Listener {
public:
    struct Options {
        ListenAddress address;  // a non-loopback address needs a non-empty allow list
        AllowList allow;        // empty: loopback peers only
        std::size_t max_clients = 16;
        std::chrono::milliseconds write_timeout{10000};
        std::chrono::milliseconds idle_timeout{10000};  // from its connection or its last line's reply
        Instrument::Settings instrument{};
    };

    // Binds, listens and starts accepting; null with the reason in error
    // ("127.0.0.1:5025: Address already in use", ...). The controller is
    // borrowed and must outlive the listener.
    static std::unique_ptr<Listener> start(jb_controller *controller, Options options, std::string &error);

    // Stops: no more clients, commands waiting for an outcome give up, every
    // connection is closed and its thread joined. Sends nothing to the load.
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Where it listens, with the port it was given when asked for port 0.
    const ListenAddress &address() const { return options_.address; }
    std::size_t clients() const;
    std::size_t refused_peers() const { return refused_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    struct Acceptor;  // the thread that accepts for every listener

    Listener(std::shared_ptr<Acceptor> acceptor, jb_controller *controller, Options options, int listen_fd,
             int wake_read, int wake_write);
    // Takes one client from the listening socket; false when out of descriptors.
    bool accept_one();
    void serve(Connection &connection);
    bool send_line(int fd, std::string line);
    void reap_locked();

    Options options_;
    Instrument instrument_;
    const int listen_fd_;
    const int wake_read_;  // readable once stopping: every client's poll watches it
    const int wake_write_;
    std::atomic<std::size_t> refused_{0};
    std::shared_ptr<Acceptor> acceptor_;
    mutable std::mutex mutex_;
    std::list<Connection> connections_;
};

}  // namespace jb::scpi

#endif
