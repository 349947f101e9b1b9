// The identities of the latest commands taken in, so that a QoS 1 message
// delivered twice (its acknowledgement lost with a connection, or resent by
// the requester after a broker restart) runs once. Bounded: the oldest
// identity is forgotten when a new one comes in at capacity.
#ifndef JOULEBRAKE_SERVE_MQTT_RECENT_MESSAGES_H
#define JOULEBRAKE_SERVE_MQTT_RECENT_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace jb::serve::mqtt {

// A 64-bit digest of what identifies a message; two different messages
// sharing one is as likely as a random 64-bit collision, and memory stays
// fixed however long the topics and correlation data are.
using Identity = uint64_t;

class RecentMessages {
public:
    explicit RecentMessages(std::size_t capacity) : capacity_(capacity) {}

    // True the first time an identity is seen (it is remembered), false for
    // one still remembered.
    bool first_time(Identity identity);
    void clear();
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_;
    std::deque<Identity> order_;  // oldest first
    std::unordered_set<Identity> known_;
};

// With correlation data the identity is the requester's own (response topic
// and correlation data), which outlives broker sessions: a requester that
// resends after a broker restart reaches us with a new packet identifier but
// the same correlation.
Identity requester_identity(std::string_view response_topic, std::string_view correlation);
// Without, it is the broker's packet identifier with the topic and payload,
// which holds within one broker session only.
Identity delivery_identity(int packet_id, std::string_view topic, std::string_view payload);

}  // namespace jb::serve::mqtt

#endif
