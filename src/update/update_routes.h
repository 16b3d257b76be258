#pragma once
// The update routes of the local service: one check and one apply for the
// static and the full channel, the progress of whichever is busy, and the
// static channel's own apply, status, rollback and restart.
#include "update/update_manager.h"
#include "update/update_service.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::update {

struct UpdateRouteContext {
    std::function<std::shared_ptr<UpdateManager>()> manager;
    // Null when the program runs without a full-update service.
    std::function<std::shared_ptr<UpdateService>()> full_service;
    // Starts the program again after a pause and ends this process once the
    // answer has gone out. Throws std::runtime_error when it cannot.
    std::function<void()> restart;
    // Whether the program is a package install (core/storage.h). A full update
    // then comes as a new package: the check says how to get it and the apply
    // refuses it; static updates still go to the user's update store. Null
    // counts as no.
    std::function<bool()> package_install;
};

// What a package install tells the user about the full update to `latest`.
std::string package_update_message(const std::string& latest);

// The process-wide manager and service, restart_program and the storage's package_install.
UpdateRouteContext default_update_route_context();

void register_update_routes(HttpFrame& frame, UpdateRouteContext context = default_update_route_context());

// Writes a new "*.sh" file in `temp_dir` that pauses two seconds, changes to
// the executable's folder and runs it; answers its path.
std::filesystem::path write_restart_script(const std::filesystem::path& executable,
                                           const std::filesystem::path& temp_dir);
// Runs the restart script in a session of its own and ends this process with
// exit code 0 half a second later.
void restart_program();

// Whether a static answer is offered instead of the full one (both in the
// check answer's form); any failure while comparing means no.
bool static_takes_precedence(const nlohmann::json& static_answer, const nlohmann::json& full_answer,
                             const std::string& active_version);

}  // namespace fotaro::update
