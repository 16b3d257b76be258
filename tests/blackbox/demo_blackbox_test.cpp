// fotaro-demo started as a user starts it, with tasks of two seconds: the whole
// job offline against the demo's cloud (the RunningHub simulator as a process
// of its own), a task that outlives a kill of the program, the 工作流 page's
// workflow, and the interface in Debian's headless chromium.
#include "core/atomic_file.h"
#include "core/image_check.h"
#include "core/storage.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace fotaro::testing {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> DEMO_NODES = {"加载图像", "换装", "发型", "背景替换", "高清放大"};

json body_of(const httplib::Result& answer) {
    EXPECT_TRUE(answer);
    return answer ? json::parse(answer->body, nullptr, false) : json();
}

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::array<char, 4096> buffer;
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    return output;
}

class DemoBlackBox : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("demo_blackbox_tests"), 0); }
    FotaroOptions options(const std::string& task_seconds = "2") {
        fs::create_directories(home / "tmp");
        FotaroOptions o;
        o.binary = FOTARO_DEMO_BINARY;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.args = {"--task-seconds", task_seconds};
        // The simulator's certificate folder goes here, not into the machine's /tmp.
        o.env = {{"TMPDIR", (home / "tmp").string()}};
        o.extra_path = make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        return o;
    }
    // No test leaves a cloud behind: removing its record ends it.
    void TearDown() override {
        const std::optional<json> cloud = cloud_record();
        if (!cloud) return;
        fs::remove(cloud_file());
        EXPECT_TRUE(eventually([&] { return !is_running((*cloud)["pid"]); }, 10s)) << "the demo cloud stayed";
    }
    fs::path data_dir() const { return home / ".local/share/Fotaro"; }
    fs::path cloud_file() const { return data_dir() / "demo-cloud.json"; }
    fs::path journal_file() const { return home / ".config/FotaroDesk/task_journal.json"; }
    std::optional<json> cloud_record() const {
        if (!fs::exists(cloud_file())) return std::nullopt;
        const json record = json::parse(read_text(cloud_file()), nullptr, false);
        return record.is_object() ? std::optional<json>(record) : std::nullopt;
    }
    // Alive and not a zombie waiting for its parent.
    static bool is_running(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text{std::istreambuf_iterator<char>(stat), {}};
        const std::size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
    }
    TempDir home;
    TempDir runtime;
};

// One start of the demo and a client of it with the run's token.
struct DemoRun {
    explicit DemoRun(FotaroOptions options) : app(std::move(options)) {
        port = app.wait_for_port();
        if (!port) return;
        client = std::make_unique<httplib::Client>("127.0.0.1", *port);
        send_service_token(*client, app.token());
        client->set_read_timeout(30, 0);
    }
    FotaroProcess app;
    std::optional<int> port;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(DemoBlackBox, GeneratesARedBackgroundResultFromTheSamplePortrait) {
    FotaroProcess app(options());
    const auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, app.token());
    client.set_read_timeout(30, 0);

    // The first start stored the demo key, which has the demo balance.
    const json keys = body_of(client.Get("/api/rh-keys"));
    ASSERT_EQ(keys["keys"].size(), 1u) << keys;
    EXPECT_EQ(keys["keys"][0]["masked"], "sk-dem***0001");
    EXPECT_EQ(body_of(client.Get("/api/account-balance"))["remainCoins"], "1000");

    const std::string portrait = read_file_bytes(FOTARO_SOURCE_DIR "/assets/demo/sample_portrait.jpg");
    const httplib::MultipartFormDataItems form = {{"file", portrait, "sample_portrait.jpg", "image/jpeg"},
                                                  {"bg_color", "#CC0000", "", ""},
                                                  {"clothing", "黑色西装", "", ""}};
    const json submitted = body_of(client.Post("/api/submit", form));
    const std::string id = submitted.value("taskId", "");
    ASSERT_FALSE(id.empty()) << submitted;

    // Polled as the interface polls, noting each step the progress names.
    json status = json::object();
    std::vector<std::string> nodes;
    for (int i = 0; i < 1200 && status.value("state", "") != "SUCCESS" && status.value("state", "") != "FAILED"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = body_of(client.Get("/api/status/" + id));
        const json realtime = status.value("realtime_progress", json());
        for (const json& node : {status.value("current_node", json()),
                                 realtime.is_object() ? realtime.value("node_name", json()) : json()}) {
            const std::string name = node.is_string() ? node.get<std::string>() : "";
            if (!name.empty() && (nodes.empty() || nodes.back() != name)) nodes.push_back(name);
        }
    }
    ASSERT_EQ(status["state"], "SUCCESS") << status;
    EXPECT_EQ(status["percent"], 100);
    // The steps appear in the workflow's order (a quick poll may miss one).
    auto next = DEMO_NODES.begin();
    for (const std::string& node : nodes) {
        next = std::find(next, DEMO_NODES.end(), node);
        ASSERT_NE(next, DEMO_NODES.end()) << "out of order or unknown: " << node;
    }
    EXPECT_GE(nodes.size(), 3u);

    ASSERT_EQ(status["results"].size(), 1u) << status;
    const auto image = client.Get(status["results"][0]["url"].get<std::string>());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200);
    const ImageInfo info = validate_image_bytes(image->body, MAX_RESULT_BYTES);
    EXPECT_EQ(info.format, "PNG");
    EXPECT_EQ(info.height, 720);
    const vips::VImage result = vips::VImage::new_from_buffer(image->body.data(), image->body.size(), "");
    const std::vector<double> corner = result.getpoint(2, 2);
    EXPECT_NEAR(corner[0], 204, 3);
    EXPECT_NEAR(corner[1], 0, 3);
    EXPECT_NEAR(corner[2], 0, 3);

    const json history = body_of(client.Get("/api/history"));
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["id"], id);
    const fs::path cached = status["result_urls"][0].get<std::string>();
    EXPECT_TRUE(is_within(cached, home / ".local/share/Fotaro")) << cached;
    EXPECT_EQ(body_of(client.Get("/api/account-balance"))["remainCoins"], "988");
}

TEST_F(DemoBlackBox, ATaskKilledMidRunFinishesAfterTheRestartOnTheSameCloud) {
    // A record left by a cloud that has gone (a pid nothing runs under) is replaced.
    const int gone = std::stoi(command_line("sh -c 'echo $$'"));
    write_bytes(cloud_file(), json{{"pid", gone}, {"port", 9}, {"ca_file", "/nonexistent"}}.dump());
    auto run = std::make_unique<DemoRun>(options());
    ASSERT_TRUE(run->port) << run->app.output();
    const std::optional<json> cloud = cloud_record();
    ASSERT_TRUE(cloud);
    const int cloud_pid = (*cloud)["pid"];
    EXPECT_NE(cloud_pid, gone);

    const std::string portrait = read_file_bytes(FOTARO_SOURCE_DIR "/assets/demo/sample_portrait.jpg");
    const json submitted = body_of(run->client->Post(
        "/api/submit", httplib::MultipartFormDataItems{{"file", portrait, "sample_portrait.jpg", "image/jpeg"}}));
    const std::string id = submitted.value("taskId", "");
    ASSERT_FALSE(id.empty()) << submitted;
    // Killed once the cloud task exists (the journal names it) and before it ends.
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(journal_file()) && read_text(journal_file()).find(id) != std::string::npos; }));
    const json before = body_of(run->client->Get("/api/status/" + id));
    ASSERT_EQ(::kill(run->app.pid(), SIGKILL), 0);
    ASSERT_EQ(run->app.wait_for_exit(5s), 128 + SIGKILL);
    ASSERT_NE(before.value("state", ""), "SUCCESS") << "the task ended before the kill; make it longer";
    EXPECT_TRUE(is_running(cloud_pid)) << "the cloud went with the program";

    // Asked for tasks of another length, the restart still keeps the cloud its task runs on.
    run = std::make_unique<DemoRun>(options("3"));
    ASSERT_TRUE(run->port) << run->app.output();
    EXPECT_EQ(cloud_record().value_or(json())["pid"], cloud_pid) << "the restart did not find the running cloud";
    json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = body_of(run->client->Get("/api/status/" + id));
            return status.value("state", "") == "SUCCESS" || status.value("state", "") == "FAILED";
        },
        30s))
        << status;
    ASSERT_EQ(status["state"], "SUCCESS") << status << run->app.output();
    EXPECT_TRUE(run->app.wait_for_output("Resuming journaled task " + id, 0s)) << run->app.output();
    ASSERT_EQ(status["result_urls"].size(), 1u) << status;
    const fs::path cached = status["result_urls"][0].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(cached) && is_within(cached, data_dir())) << cached;
    const auto image = run->client->Get(status["results"][0]["url"].get<std::string>());
    ASSERT_TRUE(image && image->status == 200);
    EXPECT_EQ(validate_image_bytes(image->body, MAX_RESULT_BYTES).format, "PNG");
    const json history = body_of(run->client->Get("/api/history"));
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const json& item) {
        return item.value("id", "") == id;
    })) << history;
    EXPECT_EQ(read_text(journal_file()).find(id), std::string::npos) << "the finished task stays journaled";
}

TEST_F(DemoBlackBox, TheWorkflowPageListsTheDemoWorkflowsNodes) {
    // A start that asks for tasks of another length replaces a cloud nothing waits on.
    const int first_cloud = [&] {
        DemoRun first(options());
        return first.port ? cloud_record().value_or(json()).value("pid", 0) : 0;
    }();
    ASSERT_NE(first_cloud, 0);
    DemoRun run(options("3"));
    ASSERT_TRUE(run.port) << run.app.output();
    EXPECT_EQ(cloud_record().value_or(json()).value("task_ms", 0), 3000);
    EXPECT_TRUE(eventually([&] { return !is_running(first_cloud); }, 10s)) << "the replaced cloud stayed";

    const json profile = body_of(run.client->Get("/api/workflow-profile"));
    const std::string workflow = profile["effective"].value("workflow_id", "");
    EXPECT_EQ(workflow, cloud_record().value_or(json()).value("workflow_id", "?")) << profile;

    // As the page asks when opened with the workflow id it shows.
    const json inspected = body_of(
        run.client->Post("/api/workflow-profile/inspect", json{{"workflow_id", workflow}}.dump(), "application/json"));
    ASSERT_EQ(inspected.value("success", false), true) << inspected;
    std::set<std::string> ids, titles;
    for (const json& node : inspected["nodes"]) {
        ids.insert(node.value("id", ""));
        titles.insert(node.value("title", ""));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"9", "35", "45", "115", "195", "233", "284", "294", "317", "318", "336"}));
    EXPECT_TRUE(titles.contains("加载图像") && titles.contains("背景")) << inspected["nodes"];
    EXPECT_EQ(inspected["proposal"]["photo"].value("nodeId", ""), "35") << inspected["proposal"];
}

TEST_F(DemoBlackBox, HeadlessChromiumShowsTheDemoKeyWithItsBalance) {
    const fs::path chromium = "/usr/bin/chromium";
    if (!fs::exists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed";
    FotaroProcess app(options());
    const auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();

    // The top bar names the active key and the balance the simulator gives it.
    const std::string dom = output_of(
        chromium.string() + " --headless --no-sandbox --disable-gpu --user-data-dir='" + (home / "chromium").string() +
        "' --virtual-time-budget=15000 --dump-dom 'http://127.0.0.1:" + std::to_string(*port) +
        "/?token=" + app.token() + "' 2>/dev/null");
    EXPECT_NE(dom.find("</html>"), std::string::npos) << dom.substr(0, 400);
    EXPECT_NE(dom.find("演示 Key"), std::string::npos) << "the demo key is not shown";
    EXPECT_NE(dom.find("余额 1,000"), std::string::npos) << "the demo balance is not shown";

    // The clothing cards come from the service's catalogue.
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, app.token());
    const json categories = body_of(client.Get("/api/options"))["categories"];
    ASSERT_TRUE(categories.is_array() && !categories.empty()) << categories;
    const std::string preset = categories[0]["options"][0]["name"].get<std::string>();
    EXPECT_NE(dom.find(preset), std::string::npos) << "the preset " << preset << " is not shown";
}

}  // namespace
}  // namespace fotaro::testing
