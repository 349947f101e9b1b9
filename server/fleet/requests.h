// Commands the fleet page sent through the broker, waiting for their
// answers: the node's outcome on our response topic, or the broker's
// refusal of the request itself (its access rules), matched by the MQTT 5
// correlation data.
#ifndef JOULEBRAKE_SERVE_FLEET_REQUESTS_H
#define JOULEBRAKE_SERVE_FLEET_REQUESTS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace jb::serve::fleet {

struct Answer {
    enum class What { outcome, refused, none } what = What::none;
    std::string text;  // the node's outcome JSON, or the broker's reason
};

class Requests {
public:
    // A correlation for a new request, unique to this process's run.
    std::string open();
    // Until its answer comes or limit passes (What::none); forgets it either way.
    Answer wait(const std::string &correlation, std::chrono::milliseconds limit);
    // Any thread; an answer for no waiting request is dropped.
    void answer(const std::string &correlation, Answer answer);

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, Answer, std::less<>> open_;
    std::string run_;  // random, so that a restarted fleet never meets its predecessor's replies
    uint64_t next_ = 0;
};

}  // namespace jb::serve::fleet

#endif
