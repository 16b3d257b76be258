// The full update of an installed program, end to end: version 3.17 checks the
// update server, prepares the new executable (from a differential patch when
// one fits, else the whole file), hands over to the updater and exits; the
// updater swaps the file and starts the new version, which acknowledges, or
// puts the old file back when it does not.
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "update_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace fotaro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

json body(const httplib::Result& result) { return result ? json::parse(result->body, nullptr, false) : json(); }

// The text at `key`, or "" when the answer has none there.
std::string text_at(const json& answer, const char* key) {
    return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : "";
}

// The path part of a published URL.
std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

class FullUpdateBlackBox : public ::testing::Test {
protected:
    // One simulator for the file: 3.19 (which never acknowledges) and 3.18,
    // each as a whole build and as a patch from the installed 3.17 build.
    static void SetUpTestSuite() {
        simulator = std::make_unique<update_sim::Simulator>();
        release_3_19 = simulator->publish_full({.version = "3.19",
                                                .executable = ENTRY_3_19_SILENT,
                                                .base_executable = ENTRY_3_17,
                                                .base_version = "3.17"});
        release_3_18 = simulator->publish_full(
            {.version = "3.18", .executable = ENTRY_3_18, .base_executable = ENTRY_3_17, .base_version = "3.17"});
    }
    static void TearDownTestSuite() { simulator.reset(); }

    FullUpdateBlackBox() {
        fs::copy_file(ENTRY_3_17, install / "fotaro");
        write_bytes(install / "static/index.html", "<!doctype html><title>shipped</title>");
        fs::copy_file(fs::path(FOTARO_SOURCE_DIR) / "deployment.json", install / "deployment.json");
        fs::copy_file(simulator->public_key_file(), install / "update_public_key.txt");
        fs::create_directories(install / "updater");
        fs::copy_file(UPDATER_TEST_BINARY, install / "updater/updater");
        simulator->clear_requests();
    }
    // The program, the updater and whatever the updater started.
    ~FullUpdateBlackBox() override {
        app.reset();
        kill_processes_running_from({install.path(), home.path()});
    }

    void start_program(const std::string& health_timeout_seconds) {
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.binary = install / "fotaro";
        o.extra_path = make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        o.env["FOTARO_UPDATE_SERVER_URL"] = simulator->base_url();
        o.env["FOTARO_FULL_UPDATE_BASE_URL"] = simulator->base_url();
        o.env["FOTARO_TEST_CA_FILE"] = simulator->ca_file().string();
        o.env["FOTARO_UPDATER_HEALTH_TIMEOUT"] = health_timeout_seconds;
        app = std::make_unique<FotaroProcess>(o);
    }

    // Starts the program, checks for `version`, applies it and follows the
    // progress until the program has handed over to the updater and exited.
    void update_to(const std::string& version, const std::string& health_timeout_seconds) {
        start_program(health_timeout_seconds);
        const auto first = wait_for_started_service(*app, 1);
        ASSERT_TRUE(first) << app->output();
        httplib::Client client("127.0.0.1", first->port);
        send_service_token(client, first->token);
        client.set_read_timeout(30);

        const json check = body(client.Get("/api/check_update"));
        EXPECT_EQ(check["has_update"], true) << check;
        EXPECT_EQ(check["current"], "3.17");
        EXPECT_EQ(check["latest"], version);
        EXPECT_EQ(check["update_type"], "full");

        const json started = body(client.Post("/api/apply_update", "{}", "application/json"));
        ASSERT_EQ(started["started"], true) << started;
        json progress;
        EXPECT_TRUE(eventually([&] {
            progress = body(client.Get("/api/update_progress"));
            return text_at(progress, "stage") == "ready_to_restart" || text_at(progress, "status") == "error";
        })) << progress;
        EXPECT_EQ(progress["stage"], "ready_to_restart") << progress;
        EXPECT_EQ(progress["progress"], 100);
        EXPECT_EQ(app->wait_for_exit(10s), 0) << app->output();
    }

    std::string phase() const {
        return text_at(json::parse(read_text(install / ".fotaro.update-state.json"), nullptr, false), "phase");
    }
    bool requested(const std::string& url) const {
        const std::string path = path_of(url);
        for (const auto& request : simulator->requests()) {
            if (request.path == path) return true;
        }
        return false;
    }
    // The version the n-th started service reports.
    std::string version_of_service(std::size_t n) {
        const auto service = wait_for_started_service(*app, n, 30s);
        if (!service) return "no service #" + std::to_string(n) + ":\n" + app->output();
        httplib::Client client("127.0.0.1", service->port);
        send_service_token(client, service->token);
        client.set_read_timeout(30);
        return text_at(body(client.Get("/api/health")), "version");
    }
    // The version the most recently started service answers with, or "" while
    // it does not answer.
    std::string version_of_latest_service() const {
        const std::vector<StartedService> started = started_services(*app);
        if (started.empty()) return "";
        httplib::Client client("127.0.0.1", started.back().port);
        send_service_token(client, started.back().token);
        client.set_connection_timeout(1, 0);
        const auto answer = client.Get("/api/health");
        if (!answer || answer->status != 200) return "";
        return text_at(json::parse(answer->body, nullptr, false), "version");
    }
    // Waits until the updater reached `expected` and ended.
    void expect_updater_ended_in(const std::string& expected) {
        EXPECT_TRUE(eventually([&] { return phase() == expected; })) << phase() << "\n" << app->output();
        EXPECT_TRUE(eventually([&] { return processes_running_from(home.path()).empty(); })) << app->output();
    }

    static inline std::unique_ptr<update_sim::Simulator> simulator;
    static inline update_sim::PublishedRelease release_3_18;
    static inline update_sim::PublishedRelease release_3_19;
    TempDir install;
    TempDir home;
    TempDir runtime;
    std::unique_ptr<FotaroProcess> app;
};

TEST_F(FullUpdateBlackBox, PatchesToTheNewVersionThroughTheUpdater) {
    simulator->replay_manifest("3.18");
    update_to("3.18", "20");
    EXPECT_EQ(version_of_service(2), "3.18");
    expect_updater_ended_in("complete");
    EXPECT_FALSE(fs::exists(install / "fotaro.backup"));
    EXPECT_EQ(read_text(install / "fotaro"), read_text(ENTRY_3_18));
    EXPECT_TRUE(requested(release_3_18.patch_url));
    EXPECT_FALSE(requested(release_3_18.full_url));
}

// A patch that decodes to another build than the signed result: the whole
// file is fetched instead and the update ends the same.
TEST_F(FullUpdateBlackBox, DownloadsTheWholeFileWhenThePatchGivesAnotherBuild) {
    ordered_json manifest = ordered_json::parse(release_3_18.manifest);
    ordered_json& patch = manifest["patches"]["3.17"];
    patch["url"] = release_3_19.patch_url;
    patch["sha256"] = release_3_19.patch_sha256;
    patch["size"] = fs::file_size(simulator->folder() / "releases/3.19/from-3.17.xdelta");
    const std::string text = manifest.dump(2) + "\n";
    simulator->put_file(update_sim::FULL_MANIFEST_PATH, text);
    simulator->put_file(update_sim::FULL_SIGNATURE_PATH, simulator->sign(text));

    update_to("3.18", "20");
    EXPECT_EQ(version_of_service(2), "3.18");
    expect_updater_ended_in("complete");
    EXPECT_FALSE(fs::exists(install / "fotaro.backup"));
    EXPECT_EQ(read_text(install / "fotaro"), read_text(ENTRY_3_18));
    EXPECT_TRUE(requested(release_3_19.patch_url));
    EXPECT_TRUE(requested(release_3_18.full_url));
}

TEST_F(FullUpdateBlackBox, PutsTheOldFileBackWhenTheNewVersionNeverAcknowledges) {
    simulator->replay_manifest("3.19");
    update_to("3.19", "2");
    expect_updater_ended_in("failed");
    // The silent 3.19 may be stopped before it logs its start, so the restored
    // 3.17 is the latest start, not a fixed one.
    std::string latest;
    EXPECT_TRUE(eventually([&] { return (latest = version_of_latest_service()) == "3.17"; }, 30s)) << latest << "\n"
                                                                                                   << app->output();
    EXPECT_EQ(read_text(install / "fotaro"), read_text(ENTRY_3_17));
    EXPECT_FALSE(fs::exists(install / "fotaro.backup"));
}

}  // namespace
}  // namespace fotaro::testing
