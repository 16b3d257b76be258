#include "app/frame_routes.h"

#include "app/service.h"
#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/storage.h"
#include "support/local_https_server.h"
#include "support/phone_photos.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>
#include <thread>

namespace fotaro {
namespace {
using testing::body_of;

// The program's own routes, as the service registers them.
class RunningService : public testing::RunningFrame {
public:
    RunningService() : RunningFrame(register_service_routes) {}
};

class FrameTest : public testing::RouteTest {};

TEST_F(FrameTest, HealthReportsVersionAndTime) {
    RunningService running;
    auto result = running.client().Get("/api/health");
    json health = body_of(result);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["version"], "3.17");
    EXPECT_TRUE(health["timestamp"].is_number_float());
    EXPECT_NEAR(health["timestamp"].get<double>(), std::time(nullptr), 5);
}

// What the web view cannot show comes back as the JPEG the routes take in; the
// formats it shows come back unchanged; anything else is refused.
TEST_F(FrameTest, PhotoIntakeGivesTheInterfaceAPhotoItCanShow) {
    ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0);
    RunningService running;
    const vips::VImage photo = testing::plain_image(300, 400);
    for (testing::PhoneFormat format :
         {testing::PhoneFormat::heic, testing::PhoneFormat::avif, testing::PhoneFormat::tiff}) {
        SCOPED_TRACE(testing::name_of(format));
        auto answer =
            running.client().Post("/api/photo-intake", testing::encode_as(photo, format), "application/octet-stream");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "image/jpeg");
        EXPECT_EQ(answer->get_header_value("X-Source-Format"), testing::name_of(format));
        const vips::VImage back = vips::VImage::new_from_buffer(answer->body.data(), answer->body.size(), "");
        EXPECT_EQ(std::pair(back.width(), back.height()), std::pair(300, 400));
    }
    void* png_data = nullptr;
    std::size_t png_size = 0;
    photo.write_to_buffer(".png", &png_data, &png_size);
    const std::string png(static_cast<const char*>(png_data), png_size);
    g_free(png_data);
    auto same = running.client().Post("/api/photo-intake", png, "image/png");
    EXPECT_EQ(same->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(same->body == png);
    auto refused = running.client().Post("/api/photo-intake", std::string(4096, 'x'), "application/octet-stream");
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(body_of(refused).contains("error"));
}

TEST_F(FrameTest, OpenUrlRefusesOtherSchemes) {
    RunningService running;
    for (const char* body : {R"({"url": "file:///etc/passwd"})", R"j({"url": "javascript:alert(1)"})j", "{}",
                             "not json", R"({"url": 5})"}) {
        auto result = running.client().Post("/api/open-url", body, "application/json");
        EXPECT_EQ(result->status, 400) << body;
        EXPECT_EQ(body_of(result), json({{"error", "链接仅支持 http 或 https 协议"}})) << body;
    }
}

// The default browser (xdg-open, where pages go without a window host) is a
// script that writes down the addresses it is given.
class OpenUrlTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        std::filesystem::create_directories(home.path() / "bin");
        std::filesystem::path opener = home.path() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened_.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", ((home.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        FrameTest::TearDown();
    }
    std::string opened() { return read_file_bytes(opened_); }
    std::filesystem::path opened_ = home.path() / "opened.txt";
    std::string saved_path_;
};

TEST_F(OpenUrlTest, TrimsUnicodeWhiteSpaceAroundTheAddress) {
    RunningService running;
    std::string expected;
    for (const auto& [url, address] : {
             std::pair{"\u3000https://ideographic.test/page\u3000", "https://ideographic.test/page"},
             std::pair{"\u00a0\t http://nbsp.test/?q=1 \u2003\n", "http://nbsp.test/?q=1"},
         }) {
        auto result = running.client().Post("/api/open-url", json({{"url", url}}).dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << address;
        EXPECT_EQ(body_of(result), json({{"success", true}})) << address;
        expected += std::string(address) + "\n";
        EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(opened_) && opened() == expected; }))
            << opened();
    }
    // White space inside the scheme is not trimmed away.
    auto inner =
        running.client().Post("/api/open-url", json({{"url", "http\u3000s://x.test"}}).dump(), "application/json");
    EXPECT_EQ(inner->status, 400);
}

class RelayTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        DeploymentSettings settings;
        settings.admin_server_url = server.url("127.0.0.1", "");
        settings.checkin_page_url = "https://runninghub.test/?inviteCode=PLACEHOLDER";
        settings.key_tutorial_url = "https://docs.test/tutorial";
        deployment.emplace(settings);
    }
    // The administration server is a shipped address, reached without the
    // public-address check; the test only needs its certificate trusted.
    testing::LocalHttpsServer server;
    testing::ScopedOutboundPolicy policy{testing::test_outbound_policy({}, server.ca_file())};
    std::optional<ScopedDeploymentSettings> deployment;
};

TEST_F(RelayTest, PassesStatusAndJsonThrough) {
    server.routes().Get("/api/fotaro-notice/latest", [](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_header_value("Accept"), "application/json");
        res.status = 404;
        res.set_content(R"({"detail": "没有公告", "b": 1})", "application/json");
    });
    server.routes().Get("/api/client-assets/shared/recharge-qr/meta",
                        [](const httplib::Request&, httplib::Response& res) {
                            res.set_content("<html>maintenance</html>", "text/html");
                        });
    // Well within the relay's size limit, far beyond the nesting limit.
    server.routes().Get("/api/client-assets/fotaro/wechat-group-qr/meta",
                        [](const httplib::Request&, httplib::Response& res) {
                            res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
                        });
    RunningService running;
    auto notice = running.client().Get("/api/fotaro-notice/latest?ignored=1");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->status, 404);
    EXPECT_EQ(notice->body, R"({"b":1,"detail":"\u6ca1\u6709\u516c\u544a"})");
    auto qr = running.client().Get("/api/client-assets/shared/recharge-qr/meta");
    EXPECT_EQ(qr->status, 502);
    EXPECT_EQ(body_of(qr), json({{"error", "管理端资产接口响应异常"}}));
    auto deep = running.client().Get("/api/client-assets/fotaro/wechat-group-qr/meta");
    EXPECT_EQ(deep->status, 502);
    EXPECT_EQ(body_of(deep), json({{"error", "管理端资产接口响应异常"}}));
    EXPECT_EQ(server.requested_paths(),
              (std::vector<std::string>{"/api/fotaro-notice/latest", "/api/client-assets/shared/recharge-qr/meta",
                                        "/api/client-assets/fotaro/wechat-group-qr/meta"}));
}

// Settings left empty are not configured: no request goes out for them, and
// the interface learns which pages to hide.
TEST_F(RelayTest, EmptySettingsAreNotConfiguredAndNeverRequested) {
    ScopedDeploymentSettings unconfigured(DeploymentSettings{});
    RunningService running;
    struct Case {
        std::string path;
        bool post;
        std::string error;
    } cases[] = {
        {"/api/fotaro-notice/latest", false, MESSAGE_ADMIN_NOT_CONFIGURED},
        {"/api/client-assets/shared/recharge-qr/meta", false, MESSAGE_ADMIN_NOT_CONFIGURED},
        {"/api/open-checkin", true, MESSAGE_CHECKIN_NOT_CONFIGURED},
        {"/api/open-key-tutorial", true, MESSAGE_TUTORIAL_NOT_CONFIGURED},
    };
    for (const Case& c : cases) {
        auto answer = c.post ? running.client().Post(c.path) : running.client().Get(c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, 404) << c.path;
        EXPECT_EQ(body_of(answer), json({{"error", c.error}})) << c.path;
    }
    EXPECT_EQ(resolve_checkin_url(), "");
    EXPECT_TRUE(server.requested_paths().empty());
}

TEST_F(RelayTest, UnreachableServerAnswers502) {
    DeploymentSettings settings = deployment_settings();
    settings.admin_server_url = "https://127.0.0.1:" + std::to_string(testing::closed_local_port());
    ScopedDeploymentSettings unreachable(settings);
    RunningService running;
    auto result = running.client().Get("/api/client-assets/fotaro/wechat-group-qr/meta");
    EXPECT_EQ(result->status, 502);
    EXPECT_EQ(body_of(result), json({{"error", "管理端资产接口不可用"}}));
    EXPECT_NE(read_file_bytes(storage_paths().log_file)
                  .find("WARNING - Failed to proxy client metadata /api/client-assets/fotaro/wechat-group-qr/meta: "),
              std::string::npos);
}

TEST_F(RelayTest, CheckinLinkComesFromTheServerWithFallbacks) {
    std::string answer;
    int status = 200;
    server.routes().Get("/api/client-links/shared", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    });
    struct Case {
        std::string answer;
        int status;
        std::string expected;
    } cases[] = {
        {R"({"fields": {"signin_url": {"value": "https://rh.test/signin", "default": "https://rh.test/d"}}})", 200,
         "https://rh.test/signin"},
        {R"({"fields": {"signin_url": {"value": "", "default": "https://rh.test/d"}}})", 200, "https://rh.test/d"},
        {R"({"fields": {"signin_url": {"value": "https://rh.test/signin"}}})", 500,
         "https://runninghub.test/?inviteCode=PLACEHOLDER"},
        {R"({"fields": {}})", 200, "https://runninghub.test/?inviteCode=PLACEHOLDER"},
        {"not json", 200, "https://runninghub.test/?inviteCode=PLACEHOLDER"},
        {std::string(100000, '{'), 200, "https://runninghub.test/?inviteCode=PLACEHOLDER"},
        {R"({"fields": {"signin_url": {"value": "file:///etc/passwd"}}})", 200,
         "https://runninghub.test/?inviteCode=PLACEHOLDER"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        status = c.status;
        EXPECT_EQ(resolve_checkin_url(), c.expected) << c.answer;
    }
}

TEST_F(RelayTest, KeepsLargeIntegersExactAndLimitsNesting) {
    std::string answer;
    server.routes().Get("/api/fotaro-notice/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    RunningService running;
    struct Case {
        std::string remote;
        int status;
        std::string relayed;
    } cases[] = {
        {R"({"id": 123456789012345678901234567890, "n": -98765432109876543210987654321, "small": 7, "f": 1.5,
            "list": [18446744073709551616, {"z": 1, "a": "证"}], "e": 2e3})",
         200,
         R"({"e":2000.0,"f":1.5,"id":123456789012345678901234567890,)"
         R"("list":[18446744073709551616,{"a":"\u8bc1","z":1}],"n":-98765432109876543210987654321,"small":7})"},
        {std::string(64, '[') + std::string(64, ']'), 200, std::string(64, '[') + std::string(64, ']')},
        {std::string(65, '[') + std::string(65, ']'), 502, to_json_text({{"error", "管理端资产接口响应异常"}})},
        {R"({"a": 1} trailing)", 502, to_json_text({{"error", "管理端资产接口响应异常"}})},
    };
    for (const auto& c : cases) {
        answer = c.remote;
        auto result = running.client().Get("/api/fotaro-notice/latest");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.remote;
        EXPECT_EQ(result->body, c.relayed) << c.remote;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    }
}

}  // namespace
}  // namespace fotaro
