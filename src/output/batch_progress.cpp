#include "output/batch_progress.h"

#include <algorithm>

namespace fotaro::output {

BatchProgress::State* BatchProgress::state_of(const std::string& id) {
    auto found = std::find_if(batches_.begin(), batches_.end(), [&](const auto& batch) { return batch.first == id; });
    return found == batches_.end() ? nullptr : &found->second;
}

void BatchProgress::begin(const std::string& id, std::size_t total) {
    MutexLock lock(mutex_);
    std::erase_if(batches_, [&](const auto& batch) { return batch.first == id; });
    if (batches_.size() == KEPT_BATCHES) batches_.pop_front();
    batches_.emplace_back(id, State{0, total, false});
}

void BatchProgress::advance(const std::string& id) {
    MutexLock lock(mutex_);
    if (State* state = state_of(id)) state->done = std::min(state->done + 1, state->total);
}

void BatchProgress::finish(const std::string& id) {
    MutexLock lock(mutex_);
    if (State* state = state_of(id)) state->finished = true;
}

std::optional<BatchProgress::State> BatchProgress::find(const std::string& id) const {
    MutexLock lock(mutex_);
    auto found = std::find_if(batches_.begin(), batches_.end(), [&](const auto& batch) { return batch.first == id; });
    if (found == batches_.end()) return std::nullopt;
    return found->second;
}

}  // namespace fotaro::output
