/*
 * Returns the version reported by a replaceable, mutex-guarded source, or the built-in VERSION
 * when there is no source or it reports none.
 */
#include "core/active_version.h"

#include "core/program_version.h"

#include <mutex>

namespace fotaro {
namespace {
std::mutex source_mutex;
std::function<std::optional<std::string>()> version_source;
}  // namespace

std::string active_version() {
    std::function<std::optional<std::string>()> source;
    {
        std::lock_guard lock(source_mutex);
        // Copied so the call below runs without the lock; a source that itself calls
        // set_active_version_source would otherwise deadlock.
        source = version_source;
    }
    if (source)
        if (auto version = source()) return *version;
    return VERSION;
}

void set_active_version_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(source_mutex);
    version_source = std::move(source);
}

}  // namespace fotaro
