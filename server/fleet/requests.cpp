// Requests in flight and their answers.
#include "requests.h"

#include "token.h"

namespace jb::serve::fleet {

std::string Requests::open() {
    std::lock_guard lock(mutex_);
    if (run_.empty()) run_ = generate_token().substr(0, 16);
    std::string correlation = run_ + "-" + std::to_string(++next_);
    open_.emplace(correlation, Answer{});
    return correlation;
}

Answer Requests::wait(const std::string &correlation, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto found = open_.find(correlation);
    if (found == open_.end()) return {};
    answered_.wait_for(lock, limit, [&] { return found->second.what != Answer::What::none; });
    Answer answer = std::move(found->second);
    open_.erase(found);
    return answer;
}

void Requests::answer(const std::string &correlation, Answer answer) {
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(correlation);
        if (found == open_.end() || found->second.what != Answer::What::none) return;
        found->second = std::move(answer);
    }
    answered_.notify_all();
}

}  // namespace jb::serve::fleet
