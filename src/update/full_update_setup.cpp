#include "update/full_update_setup.h"

#include "core/logging.h"
#include "core/program_version.h"
#include "update/update_addresses.h"
#include "update/updater_launch.h"
#include "update/xdelta_patch.h"

#include <mutex>

namespace fotaro::update {
namespace {

std::mutex service_mutex;
std::shared_ptr<UpdateService> service;  // Guarded by service_mutex.
bool started = false;                    // Guarded by service_mutex.

}  // namespace

std::shared_ptr<UpdateService> create_full_update_service() {
    UpdateServiceSettings settings;
    try {
        settings.public_key_text = load_update_public_key(update_public_key_folders());
    } catch (const std::exception& error) {
        logger().warning(std::string("Full update service disabled: ") + error.what());
        return nullptr;
    }
    try {
        settings.current_version = VERSION;
        settings.current_exe_path = running_executable();
        settings.manifest_url = full_update_manifest_url();
        settings.signature_url = full_update_signature_url();
        settings.allowed_hosts = full_update_allowed_hosts();
        settings.temp_root = get_update_dir() / "full";
        settings.updater_launcher = [](const std::filesystem::path& job) {
            launch_trusted_updater(job, default_updater_launch_settings());
        };
        settings.patch_applier = [](const std::filesystem::path& base, const std::filesystem::path& patch,
                                    const std::filesystem::path& output) { apply_xdelta_patch(base, patch, output); };
        settings.background = true;
        return std::make_shared<UpdateService>(create_session(), std::move(settings));
    } catch (const std::exception& error) {
        logger().warning(std::string("Full update service unavailable: ") + error.what());
        return nullptr;
    }
}

void start_full_update_service() {
    std::lock_guard lock(service_mutex);
    if (started) return;
    started = true;
    service = create_full_update_service();
}

std::shared_ptr<UpdateService> full_update_service() {
    std::lock_guard lock(service_mutex);
    return service;
}

}  // namespace fotaro::update
