#include "update/static_update_setup.h"

#include "core/active_version.h"
#include "core/program_version.h"
#include "core/static_router.h"
#include "update/update_addresses.h"
#include "update/update_log.h"

#include <mutex>

namespace fotaro::update {
namespace {

std::mutex manager_mutex;
std::shared_ptr<UpdateManager> manager;  // Guarded by manager_mutex.

std::shared_ptr<UpdateManager> create_static_update_manager() {
    std::string key;
    try {
        key = load_update_public_key(update_public_key_folders());
    } catch (const std::exception& error) {
        update_log().warning(std::string("Static update public key unavailable: ") + error.what());
    }
    auto created = std::make_shared<UpdateManager>(VERSION, create_update_source(), key, get_update_dir());
    created->remove_leftovers();  // what applies killed in an earlier run left
    return created;
}

}  // namespace

void start_static_update_manager() {
    {
        std::lock_guard lock(manager_mutex);
        if (manager) return;
        try {
            manager = create_static_update_manager();
        } catch (const std::exception& error) {
            update_log().warning(std::string("Static update manager unavailable: ") + error.what());
            return;
        }
    }
    set_active_static_dir_source([]() -> OptionalPath {
        auto current = static_update_manager();
        return current ? current->get_static_override_dir() : std::nullopt;
    });
    set_active_version_source([]() -> std::optional<std::string> {
        auto current = static_update_manager();
        return current ? std::optional(current->get_active_version()) : std::nullopt;
    });
}

std::shared_ptr<UpdateManager> static_update_manager() {
    std::lock_guard lock(manager_mutex);
    return manager;
}

}  // namespace fotaro::update
