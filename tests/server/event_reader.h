// An event stream of the server read on a thread of its own, for tests.
#ifndef JOULEBRAKE_TESTS_SERVE_EVENT_READER_H
#define JOULEBRAKE_TESTS_SERVE_EVENT_READER_H

#include <atomic>
#include <mutex>
#include <thread>

#include "server_fixture.h"

namespace jb::test {

// Collects an event stream's text on a thread of its own until stopped.
class EventReader {
public:
    EventReader(std::unique_ptr<httplib::Client> http, std::string path) : http_(std::move(http)) {
        thread_ = std::thread([this, path] {
            http_->Get(path, [this](const char *data, std::size_t n) {
                std::lock_guard lock(mutex_);
                text_.append(data, n);
                return !stop_;
            });
        });
    }
    ~EventReader() {
        stop_ = true;
        http_->stop();
        thread_.join();
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::size_t count(const std::string &event) {
        const std::string t = text(), line = "event: " + event + "\n";
        std::size_t n = 0;
        for (std::size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
        return n;
    }
    // The data of every event of this type, parsed.
    std::vector<Json> events(const std::string &event) {
        std::vector<Json> out;
        const std::string t = text(), head = "event: " + event + "\ndata: ";
        for (std::size_t at = t.find(head); at != std::string::npos; at = t.find(head, at + 1)) {
            const std::size_t begin = at + head.size(), end = t.find('\n', begin);
            if (end == std::string::npos) break;
            out.push_back(Json::parse(t.substr(begin, end - begin)));
        }
        return out;
    }

private:
    std::unique_ptr<httplib::Client> http_;
    std::thread thread_;
    std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false};
};

}  // namespace jb::test

#endif
