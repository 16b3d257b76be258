// Fotaro: ID photos from a portrait, served to its own desktop window.
#include "core/logging.h"
#include "app/service.h"
#include "app/startup.h"
#include "core/program_version.h"
#include "update/post_update.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int code = 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    // A new version tells the waiting updater first of all that it starts.
    try {
        fotaro::update::acknowledge_post_update(fotaro::update::parse_internal_update_args(args), fotaro::VERSION);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro could not acknowledge the update: %s\n", error.what());
    }
    try {
        fotaro::initialise_service_module();
        code = fotaro::run_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro failed to start: %s\n", error.what());
    }
    // Request and worker threads may still be running: end without running
    // static destructors underneath them.
    std::fflush(nullptr);
    ::_exit(code);
}
