// The program for black-box tests of updates, never installed: the same
// start as fotaro, and in addition it trusts the certificate authority named by
// FOTARO_TEST_CA_FILE and reaches 127.0.0.1, so it talks to a local update
// simulator. Built once per version (its own copy of program_version.cpp);
// with FOTARO_TEST_NO_ACKNOWLEDGEMENT it never tells the updater it started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/startup.h"
#include "core/outbound_policy.h"
#include "core/program_version.h"
#include "support/local_https_server.h"
#include "update/post_update.h"

namespace {

void acknowledge_update(const std::vector<std::string>& args) {
#ifndef FOTARO_TEST_NO_ACKNOWLEDGEMENT
    fotaro::update::acknowledge_post_update(fotaro::update::parse_internal_update_args(args), fotaro::VERSION);
#else
    (void)args;
#endif
}

void trust_test_authority() {
    const char* ca_file = std::getenv("FOTARO_TEST_CA_FILE");
    if (ca_file && *ca_file) fotaro::set_outbound_policy_for_tests(fotaro::testing::test_outbound_policy({}, ca_file));
}

}  // namespace

int main(int argc, char** argv) {
    int code = 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        acknowledge_update(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro could not acknowledge the update: %s\n", error.what());
    }
    try {
        trust_test_authority();
        fotaro::initialise_service_module();
        code = fotaro::run_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro failed to start: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
}
