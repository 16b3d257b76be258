#include "generation/rh_key_routes.h"

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/sealed_values.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <functional>

namespace fotaro::generation {
namespace {
using testing::body_of;

const std::string KEY_A = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8";  // 36 characters
const std::string KEY_B = "bbbbbbbbbb-22222";

json failure(const std::string& message) { return {{"success", false}, {"message", message}}; }

class RhKeyRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_fernet_for_tests();
        setup_logging();
        logger().set_stderr_enabled(false);
    }
    void TearDown() override {
        logger().set_stderr_enabled(true);
        forget_fernet_for_tests();
    }
    httplib::Client& client() { return running.client(); }
    httplib::Result post(const std::string& path, const std::string& body) {
        return client().Post(path.c_str(), body, "application/json");
    }
    testing::ScopedHome home;
    testing::RunningFrame running{register_rh_key_routes};
};

TEST_F(RhKeyRoutesTest, AddingAnswersTheNewKeyMaskedAndStoresOnlyAToken) {
    auto result = post("/api/rh-keys", json({{"apiKey", " " + KEY_A + "\u3000"}, {"name", "main"}}).dump());
    ASSERT_EQ(result->status, 200);
    json body = body_of(result);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["hasKey"], true);
    EXPECT_EQ(body["key"]["name"], "main");
    EXPECT_EQ(body["key"]["masked"], "a1b2c3***e7f8");
    EXPECT_EQ(body["key"]["selected"], true);
    ASSERT_EQ(body["keys"].size(), 1u);
    EXPECT_EQ(body["keys"][0], body["key"]);
    EXPECT_EQ(result->body.find(KEY_A), std::string::npos);
    std::string config = read_file_bytes(storage_paths().config_file);
    EXPECT_EQ(config.find(KEY_A), std::string::npos);
    EXPECT_EQ(decrypt_value(load_config()["api_keys"][0]["key"].get<std::string>()), KEY_A);

    // api_key is read when apiKey is absent.
    body = body_of(post("/api/rh-keys", json({{"api_key", KEY_B}}).dump()));
    EXPECT_EQ(body["key"]["name"], "RH Key 1");
    EXPECT_EQ(body["key"]["selected"], false);
    EXPECT_EQ(body_of(client().Get("/api/rh-keys")),
              json({{"success", true}, {"hasKey", true}, {"keys", body["keys"]}}));
}

TEST_F(RhKeyRoutesTest, RefusedValuesAnswer400WithTheMessage) {
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {R"({"apiKey":"short"})", MESSAGE_KEY_LENGTH},
        {json({{"apiKey", std::string(513, 'k')}}).dump(), MESSAGE_KEY_LENGTH},
        {R"({"apiKey":"   "})", MESSAGE_KEY_MISSING},
        {R"({})", MESSAGE_KEY_MISSING},
        {"", MESSAGE_KEY_MISSING},
        {"not json", MESSAGE_KEY_MISSING},
        {"[1]", MESSAGE_KEY_MISSING},
        {R"({"apiKey":12345678901})", MESSAGE_KEY_MISSING},
        {R"({"apiKey":["a1b2c3d4e5f6"]})", MESSAGE_KEY_MISSING},
        {R"({"api_key":{"k":1}})", MESSAGE_KEY_MISSING},
    };
    for (const std::string path : {"/api/rh-keys", "/api/config"}) {
        for (const Case& c : cases) {
            auto result = post(path, c.body);
            ASSERT_TRUE(result) << path << c.body;
            EXPECT_EQ(result->status, 400) << path << c.body;
            EXPECT_EQ(body_of(result), failure(c.message)) << path << c.body;
        }
    }
    EXPECT_EQ(post("/api/rh-keys", R"({"apiKey":"short"})")->body,
              R"({"message":"API Key \u957f\u5ea6\u4e0d\u6b63\u786e","success":false})");
    EXPECT_FALSE(std::filesystem::exists(storage_paths().config_file));
}

TEST_F(RhKeyRoutesTest, ChangingSelectingAndDeletingByPath) {
    const std::string a = add_api_key(KEY_A, "a")["id"];
    const std::string b = add_api_key(KEY_B, "b")["id"];

    // Absent or null members leave their fields as they were.
    auto result = client().Put(("/api/rh-keys/" + b).c_str(), R"({"name":null,"apiKey":null})", "application/json");
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(body_of(result)["keys"][1]["name"], "b");
    EXPECT_EQ(list_api_keys(true)[1]["apiKey"], KEY_B);
    result = client().Put(("/api/rh-keys/" + b).c_str(), json({{"name", "bee"}, {"api_key", KEY_A}}).dump(),
                          "application/json");
    EXPECT_EQ(body_of(result)["keys"][1]["name"], "bee");
    EXPECT_EQ(list_api_keys(true)[1]["apiKey"], KEY_A);
    result = client().Put(("/api/rh-keys/" + b).c_str(), R"({"apiKey":5})", "application/json");
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_of(result), failure(MESSAGE_KEY_MISSING));

    result = post("/api/rh-keys/" + b + "/select", "");
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(body_of(result)["keys"][1]["selected"], true);
    EXPECT_EQ(body_of(result)["keys"][0]["selected"], false);

    result = client().Delete(("/api/rh-keys/" + b).c_str());
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(body_of(result)["keys"].size(), 1u);
    EXPECT_EQ(body_of(result)["keys"][0]["selected"], true);
    result = client().Delete(("/api/rh-keys/" + a).c_str());
    EXPECT_EQ(body_of(result), json({{"success", true}, {"hasKey", false}, {"keys", json::array()}}));
    EXPECT_FALSE(load_config().contains("api_key"));
}

TEST_F(RhKeyRoutesTest, UnknownIdsAnswer404) {
    add_api_key(KEY_A, "a");
    const std::string before = read_file_bytes(storage_paths().config_file);
    const std::function<httplib::Result()> requests[] = {
        [&] { return client().Put("/api/rh-keys/nope", R"({"name":"x"})", "application/json"); },
        [&] { return client().Delete("/api/rh-keys/nope"); },
        [&] { return post("/api/rh-keys/nope/select", ""); },
    };
    for (const auto& request : requests) {
        auto result = request();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_EQ(body_of(result), failure(MESSAGE_KEY_NOT_FOUND));
    }
    EXPECT_EQ(read_file_bytes(storage_paths().config_file), before);
}

TEST_F(RhKeyRoutesTest, SingleKeySaveReplacesTheList) {
    EXPECT_EQ(body_of(client().Get("/api/config"))["hasKey"], false);
    // What the deployment configures, for the interface to offer.
    {
        DeploymentSettings pages = deployment_settings();
        pages.key_tutorial_url = "https://docs.test/tutorial";
        pages.checkin_page_url = "";
        pages.admin_server_url = "";
        ScopedDeploymentSettings scoped(pages);
        const json config = body_of(client().Get("/api/config"));
        EXPECT_EQ(config["tutorialConfigured"], true);
        EXPECT_EQ(config["checkinConfigured"], false);
        EXPECT_EQ(config["adminConfigured"], false);
    }
    add_api_key(KEY_A, "a");
    add_api_key(KEY_A, "b");
    auto result = post("/api/config", json({{"apiKey", KEY_B}}).dump());
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(body_of(result), json({{"success", true}, {"message", "API Key 已保存（已加密）"}}));
    json keys = list_api_keys(true);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["name"], "默认 Key");
    EXPECT_EQ(keys[0]["apiKey"], KEY_B);
    EXPECT_EQ(body_of(client().Get("/api/config"))["hasKey"], true);
}

// An oversized file counts as malformed (a sparse one of 1 GiB: no disk, no time).
TEST_F(RhKeyRoutesTest, AMalformedOrOversizedConfigIsAnInternalError) {
    const std::function<httplib::Result()> requests[] = {
        [&] { return client().Get("/api/rh-keys"); },
        [&] { return client().Get("/api/config"); },
        [&] {
            return post("/api/rh-keys", json({{"apiKey", KEY_A}}).dump());
        },
    };
    for (std::uintmax_t size : {std::uintmax_t(1), std::uintmax_t(1) << 30}) {
        write_file_atomic(storage_paths().config_file, "{");
        std::filesystem::resize_file(storage_paths().config_file, size);
        for (const auto& request : requests) {
            auto result = request();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 500) << size;
            EXPECT_EQ(body_of(result), json({{"error", "服务器内部错误"}})) << size;
        }
    }
}

// Keys sealed under a secret.key that holds no key, or that is no file at all,
// are absent; saving replaces a file without a key and refuses, with a message,
// what cannot be replaced.
TEST_F(RhKeyRoutesTest, AnUnusableSecretKeyHidesTheKeysAndSavingReplacesItWhenItCan) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool replaceable;
    } cases[] = {
        {"empty", [](const fs::path& file) { write_file_atomic(file, ""); }, true},
        {"damaged", [](const fs::path& file) { write_file_atomic(file, "not a key at all"); }, true},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, false},
    };
    const fs::path key_file = storage_paths().key_file;
    for (const auto& c : cases) {
        forget_fernet_for_tests();
        fs::remove_all(key_file);
        write_file_atomic(storage_paths().config_file, "{}");
        ASSERT_EQ(post("/api/rh-keys", json({{"apiKey", KEY_A}}).dump())->status, 200);
        fs::remove(key_file);
        c.make(key_file);
        forget_fernet_for_tests();  // as after a restart

        for (int round = 0; round < 2; ++round) {  // no state is kept that turns a read into an error
            EXPECT_EQ(body_of(client().Get("/api/rh-keys")),
                      json({{"success", true}, {"hasKey", false}, {"keys", json::array()}}))
                << c.what;
            EXPECT_EQ(body_of(client().Get("/api/config"))["hasKey"], false) << c.what;
        }
        auto added = post("/api/rh-keys", json({{"apiKey", KEY_B}}).dump());
        auto saved = post("/api/config", json({{"apiKey", KEY_B}}).dump());
        ASSERT_TRUE(added && saved) << c.what;
        if (c.replaceable) {
            EXPECT_EQ(added->status, 200) << c.what;
            EXPECT_EQ(saved->status, 200) << c.what;
            EXPECT_EQ(read_file_bytes(key_file).size(), 44u) << c.what;
            json keys = list_api_keys(true);
            ASSERT_EQ(keys.size(), 1u) << c.what;
            EXPECT_EQ(keys[0]["apiKey"], KEY_B) << c.what;
        } else {
            const std::string before = read_file_bytes(storage_paths().config_file);
            for (const httplib::Result* result : {&added, &saved}) {
                EXPECT_EQ((*result)->status, 500) << c.what;
                json body = body_of(*result);
                EXPECT_EQ(body["success"], false) << c.what;
                EXPECT_NE(body["message"].get<std::string>().find(key_file.string()), std::string::npos) << c.what;
            }
            EXPECT_EQ(read_file_bytes(storage_paths().config_file), before) << c.what;
        }
    }
}

}  // namespace
}  // namespace fotaro::generation
