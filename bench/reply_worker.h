// The thread that answers a command, as a load's worker does in the server:
// the request is queued to it and its reply comes back later, from this
// thread. Each HTTP candidate hands its POSTs over to one.
#ifndef JOULEBRAKE_BENCH_REPLY_WORKER_H
#define JOULEBRAKE_BENCH_REPLY_WORKER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace jb::bench {

class ReplyWorker {
public:
    explicit ReplyWorker(std::string reply);
    ~ReplyWorker();
    ReplyWorker(const ReplyWorker &) = delete;
    ReplyWorker &operator=(const ReplyWorker &) = delete;

    // done runs on the worker's thread with a copy of the reply.
    void post(std::function<void(std::string reply)> done);
    // A blocking server's handoff: queues a request and waits for its reply.
    std::string wait_for_reply();

private:
    void run();

    const std::string reply_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(std::string)>> queue_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_REPLY_WORKER_H
