// The bounded memory of recent command identities.
#include "recent_messages.h"

#include <functional>
#include <string>

namespace jb::serve::mqtt {
namespace {

// Folds one more field into a digest; the field's length goes in too, so
// ("ab", "c") and ("a", "bc") differ.
Identity mix(Identity digest, std::string_view field) {
    const Identity h = std::hash<std::string_view>{}(field) ^ (field.size() * 0x9E3779B97F4A7C15ull);
    return digest ^ (h + 0x9E3779B97F4A7C15ull + (digest << 6) + (digest >> 2));
}

}  // namespace

bool RecentMessages::first_time(Identity identity) {
    if (capacity_ == 0) return true;
    if (known_.contains(identity)) return false;
    if (order_.size() == capacity_) {
        known_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(identity);
    known_.insert(identity);
    return true;
}

void RecentMessages::clear() {
    known_.clear();
    order_.clear();
}

Identity requester_identity(std::string_view response_topic, std::string_view correlation) {
    return mix(mix(1, response_topic), correlation);
}

Identity delivery_identity(int packet_id, std::string_view topic, std::string_view payload) {
    return mix(mix(mix(2, std::to_string(packet_id)), topic), payload);
}

}  // namespace jb::serve::mqtt
