#include "generation/workflow_profile.h"

#include "generation/api_keys.h"
#include "generation/rh_client.h"
#include "generation/workflow_routes.h"
#include "support/running_frame.h"
#include "support/simulator_route_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fotaro::generation {
namespace {

namespace sim = runninghub_sim;
using ::testing::HasSubstr;

const std::string KEY = "sk-workflow-key-000001";

TEST(WorkflowProfile, ValidationFillsDefaultsAndRefusesWithItsTexts) {
    const json defaults = default_workflow_profile();
    EXPECT_EQ(validate_workflow_profile(json::object()), defaults);
    EXPECT_EQ(defaults["nodes"]["photo"], json({{"nodeId", "35"}, {"fieldName", "image"}}));
    const json given =
        validate_workflow_profile({{"base_url", " https://rh.example/ "},
                                   {"workflow_id", "1234567890123456789"},
                                   {"instance_type", "PLUS"},
                                   {"nodes", {{"seed", {{"nodeId", "7"}, {"fieldName", "noise_seed"}}}}}});
    EXPECT_EQ(given["base_url"], "https://rh.example");
    EXPECT_EQ(given["instance_type"], "plus");
    EXPECT_EQ(given["nodes"]["seed"], json({{"nodeId", "7"}, {"fieldName", "noise_seed"}}));
    EXPECT_EQ(given["nodes"]["photo"], defaults["nodes"]["photo"]);
    struct Case {
        json profile;
        std::string text;
    } cases[] = {
        {{{"base_url", "http://rh.example"}}, "RunningHub 地址必须是 https:// 开头的网址"},
        {{{"workflow_id", "12345"}}, "工作流 ID 必须是 19 位数字"},
        {{{"instance_type", "huge"}}, "实例类型只能是 plus 或 standard"},
        {{{"nodes", {{"wings", {{"nodeId", "1"}, {"fieldName", "x"}}}}}}, "未知的节点映射: wings"},
        {{{"nodes", {{"photo", {{"nodeId", "abc"}, {"fieldName", "image"}}}}}}, "节点映射 photo 的节点 ID 必须是数字"},
        {{{"nodes", {{"photo", {{"nodeId", "3"}, {"fieldName", ""}}}}}},
         "节点映射 photo 的字段名不能为空且不超过 64 个字符"},
        {json::array(), "工作流设置必须是对象"},
    };
    for (const Case& c : cases) {
        try {
            validate_workflow_profile(c.profile);
            ADD_FAILURE() << "accepted " << c.profile.dump();
        } catch (const WorkflowProfileError& error) {
            EXPECT_EQ(error.what(), c.text);
        }
    }
}

TEST(WorkflowProfile, AMappingIsProposedByTypeFieldAndTitle) {
    EXPECT_EQ(propose_workflow_mapping(sim::default_workflow_prompt()), default_workflow_profile()["nodes"]);
    ordered_json other = {
        {"3", {{"class_type", "LoadImage"}, {"inputs", {{"image", "a.png"}}}, {"_meta", {{"title", "Photo"}}}}},
        {"8", {{"class_type", "KSampler"}, {"inputs", {{"noise_seed", 1}}}, {"_meta", {{"title", "Sampler"}}}}},
        {"9", {{"class_type", "Text"}, {"inputs", {{"value", ""}}}, {"_meta", {{"title", "Hair style"}}}}},
    };
    const json proposal = propose_workflow_mapping(other);
    EXPECT_EQ(proposal["photo"], json({{"nodeId", "3"}, {"fieldName", "image"}}));
    EXPECT_EQ(proposal["seed"], json({{"nodeId", "8"}, {"fieldName", "noise_seed"}}));
    EXPECT_EQ(proposal["hairstyle"], json({{"nodeId", "9"}, {"fieldName", "value"}}));
    EXPECT_EQ(list_workflow_nodes(other)[0],
              json({{"id", "3"}, {"class_type", "LoadImage"}, {"title", "Photo"}, {"fields", {"image"}}}));
}

class WorkflowRoutes : public SimulatorRouteTest {
protected:
    WorkflowRoutes() : SimulatorRouteTest(KEY) {}
    void SetUp() override {
        SimulatorRouteTest::SetUp();
        add_api_key(KEY);
    }
    testing::RunningFrame frame{register_workflow_routes};
};

// The page's round: the simulator's workflow listed and mapped, a missing node
// or field refused before saving, a good mapping saved and used by the next create.
TEST_F(WorkflowRoutes, InspectsAWorkflowAndSavesOnlyAMappingItHas) {
    auto inspected = frame.client().Post("/api/workflow-profile/inspect",
                                         json({{"workflow_id", simulator.workflow_id()}}).dump(), "application/json");
    ASSERT_EQ(inspected->status, 200) << inspected->body;
    const json answer = json::parse(inspected->body);
    EXPECT_EQ(answer["nodes"].size(), sim::default_workflow_prompt().size());
    EXPECT_EQ(answer["proposal"], default_workflow_profile()["nodes"]);

    struct Refused {
        json nodes;
        std::string text;
    } refused[] = {
        {{{"seed", {{"nodeId", "999"}, {"fieldName", "seed"}}}}, "工作流中没有节点 999（seed），请重新选择"},
        {{{"seed", {{"nodeId", "45"}, {"fieldName", "cfg"}}}}, "节点 45 没有字段 cfg（seed），请重新选择"},
    };
    for (const Refused& r : refused) {
        auto saved =
            frame.client().Post("/api/workflow-profile", json({{"nodes", r.nodes}}).dump(), "application/json");
        ASSERT_EQ(saved->status, 400) << saved->body;
        EXPECT_EQ(json::parse(saved->body)["error"], r.text);
    }
    auto unknown = frame.client().Post("/api/workflow-profile/inspect",
                                       json({{"workflow_id", "1999999999999999999"}}).dump(), "application/json");
    EXPECT_EQ(unknown->status, 502);
    EXPECT_THAT(json::parse(unknown->body)["error"].get<std::string>(), HasSubstr("工作流不存在"));

    // Another workflow whose seed sits elsewhere: known to the simulator, mapped, saved.
    ordered_json other = sim::default_workflow_prompt();
    other["46"] = {{"class_type", "KSampler"}, {"inputs", {{"noise_seed", 0}}}, {"_meta", {{"title", "采样器2"}}}};
    simulator.add_workflow(simulator.workflow_id(), other);
    const json profile = {{"instance_type", "standard"},
                          {"nodes", {{"seed", {{"nodeId", "46"}, {"fieldName", "noise_seed"}}}}}};
    auto saved = frame.client().Post("/api/workflow-profile", profile.dump(), "application/json");
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(json::parse(saved->body)["profile"]["nodes"]["seed"]["nodeId"], "46");
    EXPECT_EQ(workflow_profile().nodes.at("seed").node_id, "46");
    EXPECT_EQ(workflow_profile().workflow_id, simulator.workflow_id());  // empty in the file: the deployment's
}

}  // namespace
}  // namespace fotaro::generation
