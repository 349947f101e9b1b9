// Requests in flight and their answers.
#include "requests.h"

#include "token.h"

namespace jb::serve::fleet {

std::string Requests::open(Done done, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    if (run_.empty()) run_ = generate_token().substr(0, 16);
    // Those that no answer came for in time (their nodes away): their clients had theirs.
    const Clock::time_point now = Clock::now();
    std::erase_if(open_, [now](const auto &entry) { return entry.second.until < now; });
    std::string correlation = run_ + "-" + std::to_string(++next_);
    open_.emplace(correlation, Open{std::move(done), until});
    return correlation;
}

void Requests::forget(const std::string &correlation) {
    std::lock_guard lock(mutex_);
    open_.erase(correlation);
}

void Requests::answer(const std::string &correlation, const Answer &answer) {
    Done done;
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(correlation);
        if (found == open_.end()) return;
        done = std::move(found->second.done);
        open_.erase(found);
    }
    if (done) done(answer);
}

}  // namespace jb::serve::fleet
