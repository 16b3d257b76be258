#include "generation/preset_image_cache.h"

#include "core/clock.h"

#include <algorithm>

namespace fotaro::generation {

std::optional<CachedPicture> PresetImageCache::find(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == url; });
    if (found == entries_.end()) return std::nullopt;
    if (clock::now_seconds() - found->second.cached_at < PRESET_IMAGE_FRESH_SECONDS) return found->second;
    entries_.erase(found);
    return std::nullopt;
}

void PresetImageCache::store(const std::string& url, std::shared_ptr<const std::string> data, std::string mime) {
    CachedPicture picture{std::move(data), std::move(mime), clock::now_seconds()};
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == url; });
    if (found != entries_.end()) {
        found->second = std::move(picture);
        return;
    }
    if (entries_.size() >= PRESET_IMAGE_CACHE_ENTRIES) entries_.pop_front();
    entries_.emplace_back(url, std::move(picture));
}

void PresetImageCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t PresetImageCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace fotaro::generation
