// update_sim: the update server simulator as a program, for manual runs and
// black-box tests. Prints where it listens, the CA to trust and the public key
// file, publishes the given release, then serves until interrupted.
//
//   update_sim [--port N] [--folder DIR] [--host NAME]
//              [--publish EXE --version V [--base EXE --base-version V] [--notes TEXT]]
#include <csignal>
#include <iostream>
#include <map>
#include <string>

#include "update_sim.h"

namespace {

const char* const USAGE =
    "usage: update_sim [--port N] [--folder DIR] [--host NAME] "
    "[--publish EXE --version V [--base EXE --base-version V] [--notes TEXT]]\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace fotaro::update_sim;
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        const bool known = name == "--port" || name == "--folder" || name == "--host" || name == "--publish" ||
                           name == "--version" || name == "--base" || name == "--base-version" || name == "--notes";
        if (!known || i + 1 >= argc) {
            std::cerr << USAGE;
            return 2;
        }
        options[name] = argv[i + 1];
    }
    if (options.count("--publish") != options.count("--version") ||
        options.count("--base") != options.count("--base-version")) {
        std::cerr << USAGE;
        return 2;
    }
    // Wait for the end signal in this thread only; the server threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        const int port = options.count("--port") ? std::stoi(options["--port"]) : 0;
        Simulator simulator(options["--folder"], port, options.count("--host") ? options["--host"] : "127.0.0.1");
        std::cout << "port: " << simulator.port() << "\n";
        std::cout << "ca: " << simulator.ca_file().string() << "\n";
        std::cout << "public-key: " << simulator.public_key_file().string() << "\n";
        std::cout << "base-url: " << simulator.base_url() << "\n";
        if (options.count("--publish")) {
            FullRelease release;
            release.version = options["--version"];
            release.executable = options["--publish"];
            release.base_executable = options["--base"];
            release.base_version = options["--base-version"];
            release.release_notes = options["--notes"];
            const PublishedRelease published = simulator.publish_full(release);
            std::cout << "manifest: " << simulator.base_url() << FULL_MANIFEST_PATH << "\n";
            std::cout << "full: " << published.full_url << "\n";
            if (!published.patch_url.empty()) std::cout << "patch: " << published.patch_url << "\n";
        }
        std::cout << std::flush;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "update_sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
