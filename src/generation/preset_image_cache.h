#pragma once
// Remote preview pictures kept in memory: at most PRESET_IMAGE_CACHE_ENTRIES,
// in the order they were stored, each fresh for PRESET_IMAGE_FRESH_SECONDS by
// the program's clock. One lock guards the entries; callers download outside
// it, so two requests for one address may both download and the later store
// wins.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace fotaro::generation {

inline constexpr std::size_t PRESET_IMAGE_CACHE_ENTRIES = 80;
inline constexpr double PRESET_IMAGE_FRESH_SECONDS = 3600;

struct CachedPicture {
    std::shared_ptr<const std::string> data;
    std::string mime;
    double cached_at = 0;
};

class PresetImageCache {
public:
    // The fresh entry for url; a stale one is removed and none given.
    std::optional<CachedPicture> find(const std::string& url);
    // Stores the picture with the current time. A new address first removes
    // the oldest entry when the cache is full; a known one is replaced in place.
    void store(const std::string& url, std::shared_ptr<const std::string> data, std::string mime);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_; oldest first.
    std::list<std::pair<std::string, CachedPicture>> entries_;
};

}  // namespace fotaro::generation
