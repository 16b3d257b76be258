// Fotaro: ID photos from a portrait, served to its own desktop window.
#include "core/logging.h"
#include "app/service.h"
#include "app/startup.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int code = 1;
    try {
        fotaro::initialise_service_module();
        std::vector<std::string> args(argv + 1, argv + argc);
        code = fotaro::run_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro failed to start: %s\n", error.what());
    }
    // Request and worker threads may still be running: end without running
    // static destructors underneath them.
    std::fflush(nullptr);
    ::_exit(code);
}
