#include "update/update_routes.h"

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/static_router.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"
#include "update/canonical_json.h"
#include "update_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <fstream>
#include <future>

namespace fotaro::update {
namespace {

namespace fs = std::filesystem;
namespace support = fotaro::testing;
using nlohmann::ordered_json;

TEST(StaticPrecedence, FollowsTheOrderOfVersionsAndTheMandatoryFlag) {
    struct Case {
        json static_answer;
        json full_answer;
        bool static_wins;
    };
    const json offered = {{"has_update", true}, {"latest", "3.18"}};
    const std::vector<Case> cases = {
        {offered, {{"latest", "3.18"}, {"mandatory", false}}, true},
        {offered, {{"latest", "3.18"}, {"mandatory", true}}, false},
        {{{"has_update", true}, {"latest", "3.19"}}, {{"latest", "3.18"}, {"mandatory", true}}, true},
        {offered, {{"latest", "3.18.0"}}, false},
        {offered, {{"latest", "3.19"}}, false},
        {{{"has_update", false}, {"latest", "3.19"}}, {{"latest", "3.18"}}, false},
        {{{"has_update", true}, {"latest", "3.19"}, {"minimum_supported_version", "3.18"}},
         {{"latest", "3.18"}},
         false},
        {{{"has_update", true}, {"latest_version", "3.19"}, {"min_required", "3.17"}},
         {{"latest_version", "3.18"}},
         true},
        {{{"has_update", true}}, {{"latest", "3.18"}, {"mandatory", true}}, false},
        {offered, json::object(), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(static_takes_precedence(cases[i].static_answer, cases[i].full_answer, "3.17"), cases[i].static_wins)
            << "case " << i;
}

TEST(RestartScript, PausesThenRunsTheProgramFromItsFolder) {
    support::TempDir folder;
    const fs::path script = write_restart_script("/opt/it's here/fotaro", folder.path());
    EXPECT_EQ(script.extension(), ".sh");
    EXPECT_EQ(script.parent_path(), folder.path());
    EXPECT_EQ(read_file_bytes(script),
              "#!/bin/sh\nsleep 2\ncd '/opt/it'\\''s here' && exec '/opt/it'\\''s here/fotaro'\n");
    EXPECT_NE(write_restart_script("/a/b", folder.path()), script);
}

// A source that holds every download until released, so a test can look at
// the routes while an apply runs.
class HeldSource : public IUpdateSource {
public:
    explicit HeldSource(std::shared_ptr<IUpdateSource> inner) : inner_(std::move(inner)) {}
    FetchResult<ManifestJson> get_manifest() override { return inner_->get_manifest(); }
    FetchResult<std::string> get_manifest_signature() override { return inner_->get_manifest_signature(); }
    FetchResult<fs::path> download_file(const std::string& path, const fs::path& dest,
                                        std::uint64_t max_bytes) override {
        entered.set_value();
        release.get_future().wait();
        return inner_->download_file(path, dest, max_bytes);
    }
    std::promise<void> entered;
    std::promise<void> release;

private:
    std::shared_ptr<IUpdateSource> inner_;
};

class UpdateRoutes : public support::RouteTest {
public:
    UpdateRoutes() : policy_(support::test_outbound_policy({}, simulator.ca_file())) {}
    void TearDown() override {
        set_active_static_dir_source({});
        set_override_dir(std::nullopt);
        ::unsetenv("FOTARO_DISABLE_STATIC_OVERRIDE");
        RouteTest::TearDown();
    }

    void publish_static(const ordered_json& manifest) {
        const std::string text = manifest.dump(2);
        simulator.put_file(update_sim::STATIC_MANIFEST_PATH, text);
        simulator.put_file(update_sim::STATIC_SIGNATURE_PATH,
                           simulator.sign(canonical_manifest_bytes(decode_manifest_json(text))));
    }
    ordered_json static_release(const std::string& version, const std::string& path, const std::string& bytes) {
        simulator.put_file("/releases/fotaro/v" + version + "/static/" + path, bytes);
        return {{"version", version},
                {"notes", "notes " + version},
                {"layers",
                 {{"static", {{"files", {{{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}}}}}}}};
    }
    std::shared_ptr<IUpdateSource> http_source(std::string base = "") {
        return std::make_shared<HttpUpdateSource>(base.empty() ? simulator.base_url() : base, 15, "fotaro");
    }
    void use_manager(std::shared_ptr<IUpdateSource> source) {
        manager = std::make_shared<UpdateManager>("3.17", std::move(source), simulator.public_key_text(), store);
        set_active_static_dir_source([this] { return manager->get_static_override_dir(); });
    }
    // A full-update service on the simulator's full channel (or on `manifest_url`).
    void use_full_service(std::string manifest_url = "") {
        UpdateServiceSettings settings;
        settings.current_version = "3.17";
        settings.current_exe_path = "/usr/bin/true";
        settings.manifest_url =
            manifest_url.empty() ? simulator.base_url() + update_sim::FULL_MANIFEST_PATH : manifest_url;
        settings.signature_url = simulator.base_url() + update_sim::FULL_SIGNATURE_PATH;
        settings.public_key_text = simulator.public_key_text();
        settings.allowed_hosts = {"127.0.0.1"};
        settings.temp_root = store / "full";
        settings.updater_launcher = [](const fs::path&) {};
        settings.timing.pause = [](std::chrono::milliseconds) {};
        full = std::make_shared<UpdateService>(create_session(false), settings);
    }
    void publish_full(const std::string& version, bool mandatory) {
        const fs::path exe = store.parent_path() / ("exe-" + version);
        fs::create_directories(exe.parent_path());
        std::ofstream(exe, std::ios::binary) << read_file_bytes("/usr/bin/true") << version;
        simulator.publish_full({.version = version, .executable = exe, .mandatory = mandatory});
    }
    support::RunningFrame& frame() {
        if (!frame_) {
            UpdateRouteContext context{[this] { return manager; }, [this] { return full; },
                                       [this] {
                                           if (!restart_error.empty()) throw std::runtime_error(restart_error);
                                           ++restarts;
                                       },
                                       [this] { return package_install; }};
            frame_ = std::make_unique<support::RunningFrame>([context](HttpFrame& f) {
                register_static_routes(f);
                register_update_routes(f, context);
            });
        }
        return *frame_;
    }
    json get(const std::string& path) { return support::body_of(frame().client().Get(path)); }
    json post(const std::string& path, const std::string& body = "") {
        return support::body_of(frame().client().Post(path, body, "application/json"));
    }

    update_sim::Simulator simulator;
    support::ScopedOutboundPolicy policy_;
    support::TempDir folder;
    fs::path store = folder / "update";
    std::shared_ptr<UpdateManager> manager;
    std::shared_ptr<UpdateService> full;
    std::string restart_error;
    int restarts = 0;
    bool package_install = false;
    std::unique_ptr<support::RunningFrame> frame_;
};

TEST_F(UpdateRoutes, OfflineCheckAnswersTheStaticChannelWithItsError) {
    use_manager(http_source("https://127.0.0.1:" + std::to_string(support::closed_local_port())));
    const json answer = get("/api/check_update");
    EXPECT_EQ(answer["has_update"], false);
    EXPECT_EQ(answer["update_type"], "static");
    EXPECT_EQ(answer["current"], "3.17");
    EXPECT_EQ(answer["latest"], "");
    EXPECT_EQ(answer["download_url"], "");
    EXPECT_TRUE(answer["error"].get<std::string>().rfind("远程更新检查失败: ", 0) == 0) << answer;
    EXPECT_FALSE(answer.contains("full_check_error"));

    const json version = get("/api/version");
    EXPECT_EQ(version["current_version"], "3.17");
    EXPECT_EQ(version["latest_version"], nullptr);
    EXPECT_EQ(version["status"], (json{{"state", "idle"}, {"progress", 0}, {"total", 0}, {"message", ""}}));
}

TEST_F(UpdateRoutes, ApplyRefusesADownloadAddress) {
    use_manager(http_source());
    for (const char* body : {R"({"download_url":"x"})", R"({"download_url":"https://a/b","other":1})"}) {
        const auto result = frame().client().Post("/api/apply_update", body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_EQ(support::body_of(result),
                  (json{{"success", false},
                        {"error", "download_url is not accepted; updates use the trusted manifest only"}}));
    }
    EXPECT_EQ(post("/api/apply_update", "not json")["message"].get<std::string>().rfind("远程更新检查失败: 404", 0),
              0u);
}

TEST_F(UpdateRoutes, StaticApplyServesTheNewFileAndRollbackReturnsToTheShippedOne) {
    use_manager(http_source());
    EXPECT_EQ(post("/api/update/rollback"), (json{{"success", false}, {"message", "没有可回滚的版本"}}));
    publish_static(static_release("3.18", "only_in_update.js", "new file"));
    EXPECT_EQ(get("/api/check_update")["has_update"], true);
    EXPECT_EQ(post("/api/update/apply"), (json{{"success", true}, {"started", true}, {"message", "update ready"}}));
    EXPECT_EQ(frame().client().Get("/static/only_in_update.js")->body, "new file");
    const json version = get("/api/version");
    EXPECT_EQ(version["active_version"], "3.18");
    EXPECT_EQ(version["has_update"], false);
    EXPECT_EQ(version["latest_version"], "3.18");
    EXPECT_EQ(post("/api/apply_update")["message"], "already latest");

    // "1" exactly switches the override off; other texts do not.
    ::setenv("FOTARO_DISABLE_STATIC_OVERRIDE", "true", 1);
    set_override_dir(effective_override_dir());
    EXPECT_EQ(frame().client().Get("/static/only_in_update.js")->status, 200);
    ::setenv("FOTARO_DISABLE_STATIC_OVERRIDE", "1", 1);
    set_override_dir(effective_override_dir());
    EXPECT_EQ(frame().client().Get("/static/only_in_update.js")->status, 404);
    ::unsetenv("FOTARO_DISABLE_STATIC_OVERRIDE");

    // A complete earlier version to go back to.
    fs::create_directories(store / "v3.17/static");
    write_file_atomic(store / "v3.17/manifest.json", "{}");
    EXPECT_EQ(post("/api/update/rollback"), (json{{"success", true}, {"message", "已回滚到 v3.17"}}));
    EXPECT_EQ(frame().client().Get("/static/only_in_update.js")->status, 404);
}

TEST_F(UpdateRoutes, FailedFilesAreListed) {
    use_manager(http_source());
    ordered_json release = static_release("3.18", "a.js", "a");
    release["layers"]["static"]["files"].push_back({{"path", "../b.js"}, {"sha256", sha256_hex("b")}});
    release["layers"]["static"]["files"].push_back({{"path", "c.js"}, {"sha256", sha256_hex("c")}});
    publish_static(release);
    EXPECT_EQ(post("/api/update/apply")["message"], "download failed: ['../b.js', 'c.js']");
    EXPECT_EQ(get("/api/update/status"),
              (json{{"state", "failed"}, {"progress", 3}, {"total", 3}, {"message", "2 个文件下载失败"}}));
}

TEST_F(UpdateRoutes, StaticProgressStaysAtZeroUntilTheApplyEnds) {
    auto held = std::make_shared<HeldSource>(http_source());
    use_manager(held);
    publish_static(static_release("3.18", "a.js", "a"));
    frame();
    auto apply = std::async(std::launch::async, [this] {
        httplib::Client client("127.0.0.1", frame().port());
        client.set_read_timeout(30);
        return support::body_of(client.Post("/api/apply_update", "", "application/json"));
    });
    held->entered.get_future().wait();
    json progress = get("/api/update_progress");
    EXPECT_EQ(progress["status"], "downloading");
    EXPECT_EQ(progress["progress"], 0);
    EXPECT_EQ(progress["total"], 1);
    EXPECT_EQ(progress["message"], "开始更新到 v3.18");
    held->release.set_value();
    EXPECT_EQ(apply.get()["success"], true);
    progress = get("/api/update_progress");
    EXPECT_EQ(progress["status"], "ready");
    EXPECT_EQ(progress["stage"], "ready");
    EXPECT_EQ(progress["progress"], 100);
    EXPECT_EQ(progress["downloaded"], 1);
    EXPECT_EQ(progress["error"], "");
}

TEST_F(UpdateRoutes, CheckChoosesBetweenTheChannels) {
    use_manager(http_source());
    use_full_service();
    publish_full("3.18", false);
    publish_static(static_release("3.18", "a.js", "a"));
    json answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "static");
    EXPECT_EQ(answer["release_notes"], "notes 3.18");

    publish_full("3.18", true);
    answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "full");
    EXPECT_EQ(answer["has_update"], true);
    EXPECT_EQ(answer["mandatory"], true);
    EXPECT_FALSE(answer.contains("error"));

    // With 3.18 active the full 3.18 is no update, though the program itself is 3.17.
    EXPECT_EQ(post("/api/update/apply")["success"], true);
    answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "full");
    EXPECT_EQ(answer["has_update"], false);
    EXPECT_EQ(answer["current"], "3.18");
}

TEST_F(UpdateRoutes, AFailedFullCheckFallsBackToTheStaticAnswer) {
    use_manager(http_source());
    use_full_service(simulator.base_url() + "/nothing/here.json");
    json answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "static");
    EXPECT_EQ(answer["has_update"], false);
    EXPECT_TRUE(answer["full_check_error"].get<std::string>().find("404") != std::string::npos) << answer;

    // The static update is offered as what it is, and applied by the static route.
    publish_static(static_release("3.18", "a.js", "a"));
    answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "static");
    EXPECT_EQ(answer["has_update"], true);
    EXPECT_EQ(answer["latest"], "3.18");
    EXPECT_TRUE(answer.contains("full_check_error"));
    EXPECT_EQ(post("/api/update/apply")["message"], "update ready");
}

TEST_F(UpdateRoutes, CancelWithoutARunningUpdateSaysSo) {
    use_manager(http_source());
    use_full_service();
    EXPECT_EQ(post("/api/update/cancel"), (json{{"success", false}, {"message", "没有正在进行的更新"}}));
}

TEST_F(UpdateRoutes, APackageInstallNamesThePackageForAFullUpdateAndStillAppliesStaticOnes) {
    use_manager(http_source());
    use_full_service();
    package_install = true;
    publish_full("3.18", false);
    json answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "full");
    EXPECT_EQ(answer["has_update"], true);
    EXPECT_EQ(answer["package_install"], true);
    EXPECT_EQ(answer["install_hint"], package_update_message("3.18"));
    EXPECT_NE(package_update_message("3.18").find("fotaro_3.18_amd64.deb"), std::string::npos);

    const auto refused = frame().client().Post("/api/apply_update", "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(support::body_of(refused), (json{{"success", false},
                                               {"started", false},
                                               {"error", "package_install"},
                                               {"message", package_update_message("3.18")}}));
    EXPECT_EQ(full->progress().status, "idle") << "no full run started";
    // The check may remember the version it verified there, but no run folder is prepared.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store / "full", error)) {
        EXPECT_FALSE(entry.is_directory()) << "prepared for the updater: " << entry.path();
    }

    // A static update is offered and applied into the user's store as usual.
    publish_static(static_release("3.18", "a.js", "a"));
    answer = get("/api/check_update");
    EXPECT_EQ(answer["update_type"], "static");
    EXPECT_EQ(answer["package_install"], true);
    EXPECT_FALSE(answer.contains("install_hint"));
    EXPECT_EQ(post("/api/apply_update"), (json{{"success", true}, {"started", true}, {"message", "update ready"}}));
    EXPECT_EQ(frame().client().Get("/static/a.js")->body, "a");
    // Nothing newer on either channel: the static answer, no refusal.
    EXPECT_EQ(post("/api/apply_update"), (json{{"success", false}, {"started", false}, {"message", "already latest"}}));
}

TEST_F(UpdateRoutes, RestartAnswersBeforeItEnds) {
    use_manager(http_source());
    EXPECT_EQ(post("/api/update/restart"), (json{{"success", true}, {"message", "restarting"}}));
    EXPECT_EQ(restarts, 1);
    restart_error = "no temporary folder";
    const auto result = frame().client().Post("/api/update/restart", "", "application/json");
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(support::body_of(result), (json{{"success", false}, {"message", "no temporary folder"}}));
}

}  // namespace
}  // namespace fotaro::update
