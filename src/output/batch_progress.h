#pragma once
// How far the batch saves of this run have come, each under the id the page
// gave it, so the page can show "已保存 N / M" while its save request is still
// open. Thread-safe: the request thread that saves writes, the request threads
// of the page's polls read. Bounded: at most KEPT_BATCHES are remembered, a
// new one makes the oldest forgotten.
#include "core/mutex.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace fotaro::output {

class BatchProgress {
public:
    static constexpr std::size_t KEPT_BATCHES = 8;

    struct State {
        std::size_t done = 0;   // items handled so far, written or failed
        std::size_t total = 0;  // items the batch will handle
        bool finished = false;  // the batch ended, in success or failure
    };

    // Starts (or starts again) the batch under id at 0 of total.
    void begin(const std::string& id, std::size_t total);
    // One more item handled; nothing when id is not (or no longer) known.
    void advance(const std::string& id);
    void finish(const std::string& id);
    std::optional<State> find(const std::string& id) const;

private:
    State* state_of(const std::string& id) REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::deque<std::pair<std::string, State>> batches_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace fotaro::output
