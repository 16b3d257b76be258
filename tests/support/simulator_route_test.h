#pragma once
// Test fixture: the service's routes on loopback with RunningHub settings
// pointing at an in-process simulator, reached through the test resolver and
// the simulator's CA. Used by the tests of this folder only.
#include "core/deployment.h"
#include "core/ip_address.h"
#include "core/sealed_values.h"
#include "generation/rh_openapi.h"
#include "runninghub_sim.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"

#include <optional>
#include <string>

namespace fotaro::generation {

class SimulatorRouteTest : public testing::RouteTest {
protected:
    // `key` gets an account of 100 coins on the simulator.
    explicit SimulatorRouteTest(std::string key) : key_(std::move(key)) {}

    void SetUp() override {
        RouteTest::SetUp();
        forget_fernet_for_tests();
        DeploymentSettings settings = deployment_settings();
        settings.runninghub_base_url = simulator.base_url();
        settings.workflow_id = simulator.workflow_id();
        deployment_.emplace(settings);
        simulator.add_account(key_, "100");
    }
    void TearDown() override {
        set_rh_timeout_for_tests(std::nullopt);
        forget_fernet_for_tests();
        RouteTest::TearDown();
    }

    static std::vector<IpAddress> loopback() { return {*parse_ip_address("127.0.0.1")}; }

    runninghub_sim::Simulator simulator;
    testing::ScopedOutboundPolicy policy{testing::test_outbound_policy(
        {{runninghub_sim::API_HOST, loopback()}, {runninghub_sim::IMAGE_HOST, loopback()}}, simulator.ca_file())};

private:
    std::string key_;
    std::optional<ScopedDeploymentSettings> deployment_;
};

}  // namespace fotaro::generation
