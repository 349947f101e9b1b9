/*
 * One thread takes callbacks from a queue, oldest first, and calls each with a copy of the fixed
 * reply. The blocking call is built on the asynchronous one: it posts a callback that fills a
 * local variable, then sleeps until that is set. One mutex guards the queue and the stop flag.
 */
#include "reply_worker.h"

#include <optional>
#include <utility>

namespace jb::bench {

ReplyWorker::ReplyWorker(std::string reply) : reply_(std::move(reply)), thread_([this] { run(); }) {}

ReplyWorker::~ReplyWorker() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ReplyWorker::post(std::function<void(std::string)> done) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(done));
    }
    wake_.notify_one();
}

std::string ReplyWorker::wait_for_reply() {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::string> reply;
    post([&](std::string text) {
        // Notified under the lock: the waiter's variables live until it has the reply.
        const std::lock_guard lock(mutex);
        reply = std::move(text);
        answered.notify_one();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return reply.has_value(); });
    return std::move(*reply);
}

void ReplyWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Tested before the queue, so callbacks still queued at destruction are dropped: every
        // wait_for_reply must have returned by then.
        if (stop_) return;
        std::function<void(std::string)> done = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the call, so that others, and done itself, can post meanwhile.
        lock.unlock();
        done(reply_);
        lock.lock();
    }
}

}  // namespace jb::bench
