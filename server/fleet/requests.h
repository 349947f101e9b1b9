// Commands the fleet page sent through the broker, waiting for their
// answers: the node's outcome on our response topic, or the broker's
// refusal of the request itself (its access rules), matched by the MQTT 5
// correlation data.
#ifndef JOULEBRAKE_SERVE_FLEET_REQUESTS_H
#define JOULEBRAKE_SERVE_FLEET_REQUESTS_H

#include <chrono>
#include <cstdint>
#include <functional>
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
    using Clock = std::chrono::steady_clock;
    using Done = std::function<void(const Answer &)>;

    // A correlation for a new request, unique to this process's run; done
    // gets its answer if one comes before until.
    std::string open(Done done, Clock::time_point until);
    void forget(const std::string &correlation);
    // Any thread; done is called on it, outside the lock. An answer for no
    // open request is dropped.
    void answer(const std::string &correlation, const Answer &answer);

private:
    struct Open {
        Done done;
        Clock::time_point until;
    };
    std::mutex mutex_;
    std::map<std::string, Open, std::less<>> open_;
    std::string run_;  // random, so that a restarted fleet never meets its predecessor's replies
    uint64_t next_ = 0;
};

}  // namespace jb::serve::fleet

#endif
