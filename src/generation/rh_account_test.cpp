#include "generation/rh_account.h"

#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/sealed_values.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/rh_key_routes.h"
#include "generation/rh_openapi.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace fotaro::generation {
namespace {
using testing::body_of;

struct Answer {
    int status;
    std::string body;
};

// RunningHub's account status, answering each key as the test sets.
class RhAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_fernet_for_tests();
        setup_logging();
        logger().set_stderr_enabled(false);
        DeploymentSettings settings = deployment_settings();
        settings.runninghub_base_url = server.url("127.0.0.1", "");
        deployment.emplace(settings);
        server.routes().Post("/uc/openapi/accountStatus", [this](const httplib::Request& req, httplib::Response& res) {
            json body = json::parse(req.body);
            std::lock_guard lock(mutex);
            seen.push_back({req.get_header_value("Authorization"), req.get_header_value("Content-Type"), body});
            auto answer = answers.find(body.value("apikey", ""));
            res.status = answer == answers.end() ? 401 : answer->second.status;
            res.set_content(answer == answers.end() ? "{}" : answer->second.body, "application/json");
        });
    }
    void TearDown() override {
        logger().set_stderr_enabled(true);
        forget_fernet_for_tests();
    }
    std::string failure_of(const std::string& key) {
        try {
            query_rh_account_balance(key);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no failure";
    }
    testing::ScopedHome home;
    testing::LocalHttpsServer server;
    testing::ScopedOutboundPolicy policy{testing::test_outbound_policy({}, server.ca_file())};
    std::optional<ScopedDeploymentSettings> deployment;
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<std::vector<json>> seen;
};

TEST_F(RhAccountTest, ReadsTheRemainingCoinsInEveryShape) {
    struct Case {
        std::string key;
        Answer answer;
        std::string coins;  // empty when the query fails
        std::string failure_start;
    };
    const std::string long_answer = R"({"msg":")" + std::string(400, 'x') + "\"}";
    const Case cases[] = {
        {"key-data-000", {200, R"({"code":0,"data":{"remainCoins":120}})"}, "120", ""},
        {"key-top-0000", {200, R"({"remainCoins":0,"data":{"remainCoins":5}})"}, "0", ""},
        {"key-text-000", {200, R"({"remainCoins":"88.5"})"}, "88.5", ""},
        {"key-float-00", {200, R"({"data":{"remainCoins":12.5}})"}, "12.5", ""},
        {"key-list-000", {200, "[1]"}, "", "RunningHub 账户状态返回非预期格式 list"},
        {"key-text-ans", {200, R"("ok")"}, "", "RunningHub 账户状态返回非预期格式 str"},
        {"key-missing0",
         {200, R"({"code":1,"data":[]})"},
         "",
         R"(RunningHub 未返回 remainCoins。响应: {"code":1,"data":[]})"},
        {"key-long-000", {200, long_answer}, "", "RunningHub 未返回 remainCoins。响应: " + long_answer.substr(0, 300)},
        {"key-not-json", {200, "<html>"}, "", "RunningHub 账户状态返回无法解析"},
        {"key-deep-000", {200, std::string(100, '[') + std::string(100, ']')}, "", "RunningHub 账户状态返回无法解析"},
        {"key-huge-000",
         {200, "\"" + std::string(MAX_RH_ANSWER_BYTES, 'x') + "\""},
         "",
         "RunningHub 账户状态返回内容过大"},
        {"key-status-0", {500, R"({"remainCoins":1})"}, "", "500 Server Error"},
    };
    for (const Case& c : cases) answers[c.key] = c.answer;
    for (const Case& c : cases) {
        if (!c.coins.empty()) {
            EXPECT_EQ(query_rh_account_balance(c.key), c.coins) << c.key;
            continue;
        }
        std::string failure = failure_of(c.key);
        EXPECT_EQ(failure.rfind(c.failure_start, 0), 0u) << c.key << ": " << failure;
        if (c.key == "key-long-000") {
            EXPECT_EQ(failure, c.failure_start);  // the answer cut to 300 characters
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0][0], "Bearer key-data-000");
    EXPECT_EQ(seen[0][1], "application/json");
    EXPECT_EQ(seen[0][2], json({{"apikey", "key-data-000"}}));
    EXPECT_EQ(seen.size(), std::size(cases));  // POST answers are never asked again
}

TEST_F(RhAccountTest, WithoutAKeyUsesTheActiveOneOrRefuses) {
    EXPECT_EQ(failure_of(""), MESSAGE_NO_KEY);
    EXPECT_TRUE(seen.empty());
    answers["active-key-0"] = {200, R"({"remainCoins":7})"};
    add_api_key("active-key-0");
    EXPECT_EQ(query_rh_account_balance(), "7");
}

TEST_F(RhAccountTest, RefusesAnAddressInsideTheLocalNetwork) {
    answers["key-data-000"] = {200, R"({"remainCoins":1})"};
    testing::ScopedOutboundPolicy release{default_outbound_policy()};
    EXPECT_EQ(failure_of("key-data-000"), MESSAGE_RH_ADDRESS_REFUSED);
    EXPECT_TRUE(seen.empty());
}

TEST_F(RhAccountTest, BalanceRoutes) {
    testing::RunningFrame running{register_rh_key_routes};
    auto active = running.client().Get("/api/account-balance");
    EXPECT_EQ(active->status, 400);
    EXPECT_EQ(body_of(active), json({{"success", false}, {"error", "未配置 API Key"}}));

    answers["good-key-000"] = {200, R"({"remainCoins":42})"};
    add_api_key("good-key-000", "good");
    add_api_key("bad-key-0000", "bad");
    json balances = body_of(running.client().Get("/api/rh-keys/balances"));
    EXPECT_EQ(balances["success"], true);
    ASSERT_EQ(balances["balances"].size(), 2u);
    json good = balances["balances"][0], bad = balances["balances"][1];
    EXPECT_EQ(good, json({{"id", good["id"]},
                          {"name", "good"},
                          {"masked", "good-k***-000"},
                          {"selected", true},
                          {"success", true},
                          {"remainCoins", "42"}}));
    EXPECT_EQ(bad["success"], false);
    EXPECT_TRUE(bad["remainCoins"].is_null());
    EXPECT_EQ(bad["error"].get<std::string>().rfind("401 Client Error", 0), 0u) << bad;
    EXPECT_FALSE(bad.contains("apiKey"));

    active = running.client().Get("/api/account-balance");
    EXPECT_EQ(body_of(active), json({{"success", true}, {"remainCoins", "42"}}));
    select_api_key(bad["id"].get<std::string>());
    active = running.client().Get("/api/account-balance");
    EXPECT_EQ(active->status, 502);
    EXPECT_EQ(body_of(active)["error"], bad["error"]);
    std::string log = read_file_bytes(storage_paths().log_file);
    EXPECT_NE(log.find("Failed to query RunningHub account balance: 401 Client Error"), std::string::npos);
    EXPECT_EQ(log.find("bad-key-0000"), std::string::npos);
}

}  // namespace
}  // namespace fotaro::generation
