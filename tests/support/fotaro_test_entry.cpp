// The program for black-box tests of updates, never installed: the same
// start as fotaro, and in addition it trusts the certificate authority named by
// FOTARO_TEST_CA_FILE and reaches 127.0.0.1, so it talks to a local update
// simulator. Built once per version (its own copy of program_version.cpp);
// with FOTARO_TEST_NO_ACKNOWLEDGEMENT it never tells the updater it started.
#include "app/startup.h"
#include "core/outbound_policy.h"
#include "support/local_https_server.h"

#include <cstdlib>

namespace {

void trust_test_authority() {
    const char* ca_file = std::getenv("FOTARO_TEST_CA_FILE");
    if (ca_file && *ca_file) fotaro::set_outbound_policy_for_tests(fotaro::testing::test_outbound_policy({}, ca_file));
}

}  // namespace

int main(int argc, char** argv) {
    fotaro::ProgramStart start;
#ifdef FOTARO_TEST_NO_ACKNOWLEDGEMENT
    start.acknowledge_update = false;
#endif
    start.before_start = trust_test_authority;
    fotaro::run_program(argc, argv, start);
}
