// One thread that waits for every load at once: each source is a descriptor
// (a controller's event descriptor) with a handler that runs on the loop's
// thread when the descriptor is readable, when the deadline the handler
// returned last has come, or when someone pokes it. Nothing waits in slices:
// the thread sleeps in epoll until one of those happens.
#ifndef JOULEBRAKE_SERVE_EVENT_LOOP_H
#define JOULEBRAKE_SERVE_EVENT_LOOP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace jb::serve {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    // Returns when it wants to run again without news: Clock::time_point::max() for never.
    using Handler = std::function<Clock::time_point()>;

    class Source {
    public:
        Source() = default;
        Source(Source &&other) noexcept;
        Source &operator=(Source &&other) noexcept;
        // After it returns the handler never runs again. Never from the loop's thread.
        ~Source();
        void reset();
        // The handler runs soon on the loop's thread. Any thread.
        void poke();

    private:
        friend class EventLoop;
        Source(EventLoop *loop, uint64_t id) : loop_(loop), id_(id) {}
        EventLoop *loop_ = nullptr;
        uint64_t id_ = 0;
    };

    // Throws host::Failure when the system gives no epoll or eventfd.
    EventLoop();
    ~EventLoop();  // every Source must be gone
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Watches fd (which the caller keeps open until the Source is gone); the
    // handler runs once at once. Without a descriptor (fd -1) it runs only
    // when poked or due: work of a front-end's own after a round of the
    // loads' events, say.
    Source add(int fd, Handler handler);

private:
    struct Entry {
        int fd = -1;
        Handler handler;
        Clock::time_point due = Clock::time_point::min();  // min: as soon as the loop looks
    };

    void run();
    void remove(uint64_t id);
    void poke(uint64_t id);
    void take_pokes_locked();  // what was poked becomes due
    void wake() const;

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;  // entries_, next_id_, stopping_; held while a handler runs
    std::map<uint64_t, Entry> entries_;
    // Pokes come from threads that may hold a lock a handler waits for (the
    // MQTT connection's): they never wait for a handler.
    std::mutex poked_mutex_;
    std::vector<uint64_t> poked_;
    std::atomic<std::thread::id> loop_thread_{};
    uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace jb::serve

#endif
