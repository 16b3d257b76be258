// update_sim: the update server simulator as a program, for manual runs and
// black-box tests. Prints where it listens, the CA to trust and the public key
// file, publishes the given release, then serves until interrupted.
//
//   update_sim [--port N] [--folder DIR] [--host NAME]
//              [--publish EXE --version V [--base EXE --base-version V] [--notes TEXT]
//               [--signature-fault KIND]]
//              [--publish-static DIR --static-version V]
//              [--fault PATH=KIND[,NAME=VALUE...]]...
//              [--then-publish EXE --then-version V]
// With --then-publish, the signal SIGUSR1 publishes that release as the full
// one (a later release while the program under test keeps running). Faults take the form of fault_text.h; a signature
// fault replaces the signature of the published full release.
#include "fault_text.h"
#include "update_sim.h"

#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const USAGE =
    "usage: update_sim [--port N] [--folder DIR] [--host NAME] "
    "[--publish EXE --version V [--base EXE --base-version V] [--notes TEXT] [--signature-fault KIND]] "
    "[--publish-static DIR --static-version V] [--fault PATH=KIND[,NAME=VALUE...]]... "
    "[--then-publish EXE --then-version V]\n";

// The options given once; --fault may repeat.
const std::set<std::string> OPTIONS = {
    "--port",           "--folder",       "--host",         "--publish",         "--version",
    "--base",           "--base-version", "--notes",        "--signature-fault", "--publish-static",
    "--static-version", "--then-publish", "--then-version",
};

// Both or neither of the two options.
bool paired(const std::map<std::string, std::string>& options, const char* one, const char* other) {
    return options.count(one) == options.count(other);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fotaro::update_sim;
    std::map<std::string, std::string> options;
    std::vector<Fault> faults;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if ((name != "--fault" && !OPTIONS.count(name)) || i + 1 >= argc) {
            std::cerr << USAGE;
            return 2;
        }
        try {
            if (name == "--fault") faults.push_back(parse_fault(argv[i + 1]));
            if (name == "--signature-fault") parse_signature_fault(argv[i + 1]);
        } catch (const std::invalid_argument& error) {
            std::cerr << "update_sim: " << error.what() << "\n" << USAGE;
            return 2;
        }
        options[name] = argv[i + 1];
    }
    if (!paired(options, "--publish", "--version") || !paired(options, "--base", "--base-version") ||
        !paired(options, "--publish-static", "--static-version") ||
        !paired(options, "--then-publish", "--then-version") ||
        (options.count("--signature-fault") && !options.count("--publish"))) {
        std::cerr << USAGE;
        return 2;
    }
    // Wait for the end signal in this thread only; the server threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        const int port = options.count("--port") ? std::stoi(options["--port"]) : 0;
        Simulator simulator(options["--folder"], port, options.count("--host") ? options["--host"] : "127.0.0.1");
        for (const Fault& fault : faults) simulator.add_fault(fault);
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
            if (options.count("--signature-fault"))
                simulator.corrupt_signature(parse_signature_fault(options["--signature-fault"]));
        }
        if (options.count("--publish-static")) {
            const PublishedStatic published =
                simulator.publish_static(options["--publish-static"], options["--static-version"]);
            std::cout << "static-manifest: " << simulator.base_url() << STATIC_MANIFEST_PATH << "\n";
            std::cout << "static-files: " << published.files_url << "\n";
        }
        std::cout << std::flush;
        int received = 0;
        while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
            if (!options.count("--then-publish")) continue;
            simulator.publish_full({.version = options["--then-version"], .executable = options["--then-publish"]});
            std::cout << "published: " << options["--then-version"] << "\n" << std::flush;
        }
    } catch (const std::exception& error) {
        std::cerr << "update_sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
