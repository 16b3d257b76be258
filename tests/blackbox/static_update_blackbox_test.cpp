// The static update of an installed program, end to end: a signed manifest and
// its files in the installation's updates/ folder (the update server is down),
// checked and applied through the routes, served at once, kept across a
// restart of the program by itself, and rolled back.
#include "core/digest.h"
#include "support/fotaro_process.h"
#include "support/local_https_server.h"
#include "support/temp_dir.h"
#include "update/canonical_json.h"
#include "update/manifest_json.h"
#include "update_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>

namespace fotaro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

class StaticUpdateBlackBox : public ::testing::Test {
protected:
    StaticUpdateBlackBox() {
        fs::copy_file(FOTARO_BINARY, install / "fotaro");
        write_bytes(install / "static/index.html", "<!doctype html><title>shipped</title>");
        write_bytes(install / "static/js/app.js", "shipped app");
        fs::copy_file(signer.public_key_file(), install / "update_public_key.txt");
    }
    ~StaticUpdateBlackBox() override {
        for (int pid : started_pids) ::kill(pid, SIGTERM);
    }

    // Puts version `version` with these files into updates/.
    void publish(const std::string& version, const std::map<std::string, std::string>& files) {
        ordered_json entries = ordered_json::array();
        for (const auto& [path, bytes] : files) {
            entries.push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
            write_bytes(install / "updates/files" / ("v" + version) / "static" / path, bytes);
        }
        ordered_json manifest = {{"version", version}, {"notes", "版本 " + version}};
        manifest["layers"]["static"]["files"] = entries;
        const std::string text = manifest.dump(2);
        write_bytes(install / "updates/manifest.json", text);
        write_bytes(install / "updates/manifest.sig",
                    signer.sign(update::canonical_manifest_bytes(update::decode_manifest_json(text))));
    }
    FotaroOptions options() {
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.binary = install / "fotaro";
        o.extra_path = make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        o.env["FOTARO_UPDATE_SERVER_URL"] = "https://127.0.0.1:" + std::to_string(closed_local_port());
        return o;
    }
    update_sim::Simulator signer;
    TempDir install;
    TempDir home;
    TempDir runtime;
    std::vector<int> started_pids;
};

json body(const httplib::Result& result) { return result ? json::parse(result->body) : json(); }

TEST_F(StaticUpdateBlackBox, AppliesRestartsAndRollsBack) {
    publish("3.17.5", {{"js/app.js", "app of 3.17.5"}});
    FotaroProcess app(options());
    const auto first = wait_for_started_service(app, 1);
    ASSERT_TRUE(first) << app.output();
    httplib::Client client("127.0.0.1", first->port);
    send_service_token(client, first->token);
    client.set_read_timeout(30);

    const json check = body(client.Get("/api/check_update"));
    EXPECT_EQ(check["has_update"], true) << check;
    EXPECT_EQ(check["latest"], "3.17.5");
    EXPECT_EQ(body(client.Post("/api/update/apply", "", "application/json"))["message"], "update ready");
    EXPECT_EQ(client.Get("/static/js/app.js")->body, "app of 3.17.5");

    publish("3.18", {{"js/app.js", "app of 3.18"}, {"js/new.js", "only in 3.18"}});
    EXPECT_EQ(body(client.Post("/api/apply_update", "{}", "application/json"))["success"], true);
    EXPECT_EQ(client.Get("/static/js/new.js")->body, "only in 3.18");
    EXPECT_EQ(body(client.Get("/api/update/status"))["state"], "ready");
    // The version route checks again: nothing newer sets the status back to idle.
    const json version = body(client.Get("/api/version"));
    EXPECT_EQ(version["current_version"], "3.17");
    EXPECT_EQ(version["active_version"], "3.18");
    EXPECT_EQ(version["status"]["state"], "idle");
    EXPECT_EQ(version["has_update"], false);

    EXPECT_EQ(body(client.Post("/api/update/restart", "", "application/json")),
              (json{{"success", true}, {"message", "restarting"}}));
    EXPECT_EQ(app.wait_for_exit(10s), 0);
    const auto second = wait_for_started_service(app, 2);
    ASSERT_TRUE(second) << app.output();
    started_pids.push_back(second->pid);
    EXPECT_NE(second->pid, app.pid());
    httplib::Client again("127.0.0.1", second->port);
    send_service_token(again, second->token);
    again.set_read_timeout(30);
    EXPECT_EQ(body(again.Get("/api/health"))["version"], "3.18");
    EXPECT_EQ(again.Get("/static/js/new.js")->body, "only in 3.18");

    EXPECT_EQ(body(again.Post("/api/update/rollback", "", "application/json")),
              (json{{"success", true}, {"message", "已回滚到 v3.17.5"}}));
    EXPECT_EQ(again.Get("/static/js/new.js")->status, 404);
    EXPECT_EQ(again.Get("/static/js/app.js")->body, "app of 3.17.5");
}

}  // namespace
}  // namespace fotaro::testing
