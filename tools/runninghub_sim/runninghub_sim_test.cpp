#include "runninghub_sim.h"

#include "core/outbound_http.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace fotaro::runninghub_sim {
namespace {

// One POST to the simulator at port, trusting ca_file; the answer's status and body.
std::pair<int, std::string> post(int port, const std::filesystem::path& ca_file, const std::string& path,
                                 const std::string& key, const ordered_json& body) {
    SessionOptions options;
    options.use_system_proxy = false;
    options.ca_file = ca_file.string();
    HttpRequest request;
    request.method = "POST";
    request.url = std::string("https://") + API_HOST + ":" + std::to_string(port) + path;
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.pinned_addresses = {*parse_ip_address("127.0.0.1")};
    HttpResponse response = HttpSession(options).send(request);
    return {response.status(), response.read(1 << 20)};
}

TEST(RunningHubSimProgram, PrintsWhereItListensAndTakesScenarios) {
    testing::TempDir home;
    testing::FotaroOptions options;
    options.home = home.path();
    options.runtime_dir = home.path();
    options.binary = RUNNINGHUB_SIM_BINARY;
    options.args = {"--account", "sk-demo-000001=120"};
    testing::FotaroProcess program(options);
    ASSERT_TRUE(program.wait_for_output("workflow: ")) << program.output();
    std::smatch found;
    const std::string output = program.output();
    ASSERT_TRUE(std::regex_search(output, found, std::regex(R"(port: (\d+)\nhosts: (\S+) (\S+)\nca: (\S+)\n)")));
    EXPECT_EQ(found[2], API_HOST);
    EXPECT_EQ(found[3], IMAGE_HOST);
    const int port = std::stoi(found[1]);
    const std::filesystem::path ca_file = found[4].str();
    const std::string account = "/uc/openapi/accountStatus";
    const ordered_json asked = {{"apikey", "sk-demo-000001"}};

    EXPECT_EQ(post(port, ca_file, account, "sk-demo-000001", asked).second,
              R"({"code":0,"msg":"success","data":{"remainCoins":"120","currentTaskCounts":"0"}})");
    const ordered_json scenario = {
        {"accounts", {{"sk-demo-000001", 80.5}}},
        {"shapes", {{"coins_at_top", true}}},
        {"faults", {{{"endpoint", "account"}, {"kind", "http_status"}, {"status", 503}, {"times", 1}}}}};
    EXPECT_EQ(post(port, ca_file, "/_sim/scenario", "", scenario).first, 200);
    EXPECT_EQ(post(port, ca_file, account, "sk-demo-000001", asked).first, 503);
    EXPECT_EQ(post(port, ca_file, account, "sk-demo-000001", asked).second,
              R"({"code":0,"msg":"success","remainCoins":"80.5"})");
    const auto refused = post(port, ca_file, "/_sim/scenario", "", {{"faults", {{{"kind", "explode"}}}}});
    EXPECT_EQ(refused.first, 400);
    EXPECT_NE(refused.second.find("unknown value \\\"explode\\\""), std::string::npos) << refused.second;
    program.terminate();
    EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), 0);
}

TEST(RunningHubSimProgram, DemoModeOpensAccountsAndBadArgumentsAreRefused) {
    testing::TempDir home;
    testing::FotaroOptions options;
    options.home = home.path();
    options.runtime_dir = home.path();
    options.binary = RUNNINGHUB_SIM_BINARY;
    options.args = {"--demo", "--task-seconds", "1.5"};
    {
        testing::FotaroProcess program(options);
        ASSERT_TRUE(program.wait_for_output("workflow: ")) << program.output();
        const std::string output = program.output();
        EXPECT_NE(output.find("demo: tasks of 1500 ms\n"), std::string::npos) << output;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(output, found, std::regex(R"(port: (\d+)\n[\s\S]*ca: (\S+)\n)")));
        const auto answer = post(std::stoi(found[1]), found[2].str(), "/uc/openapi/accountStatus",
                                 "sk-any-plausible-key", {{"apikey", "sk-any-plausible-key"}});
        EXPECT_EQ(ordered_json::parse(answer.second)["data"]["remainCoins"], "1000") << answer.second;
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--demo", "--task-seconds", "0"}, {"--task-seconds", "x"}, {"--port"}, {"--demo", "--colour", "red"}}) {
        options.args = args;
        testing::FotaroProcess program(options);
        EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), 2) << args.back();
        EXPECT_NE(program.output().find("usage: runninghub-sim"), std::string::npos);
    }
}

TEST(RunningHubSim, StepsEndAfterTheirQueriesOrTheirTime) {
    Simulator simulator;
    simulator.add_account("sk-demo-000001", "10");
    TaskScript script;
    script.steps = {{"QUEUED", 2, {}}, {"RUNNING", 1, std::chrono::seconds(60)}, {"SUCCESS", 1, {}}};
    simulator.set_script(script);
    const auto call = [&](const std::string& path, const ordered_json& body) {
        return ordered_json::parse(post(simulator.port(), simulator.ca_file(), path, "sk-demo-000001", body).second);
    };
    ordered_json created = call("/task/openapi/create", {{"apiKey", "sk-demo-000001"}});
    ASSERT_EQ(created["code"], 0) << created;
    const ordered_json task = {{"apiKey", "sk-demo-000001"}, {"taskId", created["data"]["taskId"]}};
    std::vector<std::string> states;
    for (int i = 0; i < 4; ++i) states.push_back(call("/task/openapi/status", task)["data"]);
    EXPECT_EQ(states, (std::vector<std::string>{"QUEUED", "QUEUED", "RUNNING", "RUNNING"}));
    simulator.advance_time(std::chrono::seconds(59));
    EXPECT_EQ(call("/task/openapi/status", task)["data"], "RUNNING");
    simulator.advance_time(std::chrono::seconds(1));
    EXPECT_EQ(call("/task/openapi/status", task)["data"], "SUCCESS");
    EXPECT_EQ(simulator.balance("sk-demo-000001"), "-2");
    // The create above broke the contract in many ways, and each is on record.
    EXPECT_GE(simulator.breaches().size(), 3u);
}

}  // namespace
}  // namespace fotaro::runninghub_sim
