// The built program, started as a user starts it: browser mode (no display),
// single instance, port choice and the service answering on it.
#include "support/fotaro_process.h"
#include "support/phone_photos.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace fotaro::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string png_of(int width, int height) {
    void* data = nullptr;
    std::size_t size = 0;
    plain_image(width, height).write_to_buffer(".png", &data, &size);
    std::string png(static_cast<const char*>(data), size);
    g_free(data);
    return png;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Whether the process's main thread is in a sleep call, read from /proc.
bool main_thread_sleeps(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return file >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

class ServiceBlackBox : public ::testing::Test {
protected:
    FotaroOptions options(std::vector<std::string> args = {}) {
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.args = std::move(args);
        o.extra_path = make_recording_command(home / "bin", "xdg-open", browser_record);
        return o;
    }
    fs::path log_file() const { return home / ".local/share/Fotaro/logs/app.log"; }
    bool wait_for_file_text(const fs::path& file, const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (read_text(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    TempDir home;
    TempDir runtime;
    fs::path browser_record = home / "browser.txt";
};

TEST_F(ServiceBlackBox, ServesAndOpensTheBrowserWithoutADisplay) {
    FotaroProcess app(options());
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    ASSERT_TRUE(wait_for_file_text(browser_record, "http://127.0.0.1:" + std::to_string(*port)));
    httplib::Client client("127.0.0.1", *port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_NE(health->body.find("\"version\":\"3.17\""), std::string::npos);
    auto page = client.Get("/");
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Fotaro"), std::string::npos);
    // Browser mode keeps serving: its main thread reaches the wait that keeps the process alive.
    for (int i = 0; i < 500 && !main_thread_sleeps(app.pid()) && !app.wait_for_exit(0ms); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(main_thread_sleeps(app.pid()));
    EXPECT_FALSE(app.wait_for_exit(0ms));
    for (const char* folder : {"logs", "uploads", "cache", "results"})
        EXPECT_TRUE(fs::is_directory(home / ".local/share/Fotaro" / folder)) << folder;
}

TEST_F(ServiceBlackBox, OutsidePagesGoToTheDefaultBrowser) {
    FotaroProcess app(options());
    auto port = app.wait_for_port();
    ASSERT_TRUE(port);
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, app.token());
    client.set_read_timeout(30, 0);
    // The shipped deployment configures no tutorial, check-in page or
    // administration server: nothing is opened or asked for them.
    auto tutorial = client.Post("/api/open-key-tutorial");
    ASSERT_TRUE(tutorial);
    EXPECT_EQ(tutorial->status, 404);
    auto checkin = client.Post("/api/open-checkin");
    ASSERT_TRUE(checkin);
    EXPECT_EQ(checkin->status, 404);
    // Without a main window the child-window page falls back to the browser.
    auto page = client.Post("/api/open-url", R"({"url": "  https://example.org/help?a=1  "})", "application/json");
    EXPECT_EQ(page->body, R"({"success":true})");
    EXPECT_TRUE(wait_for_file_text(browser_record, "https://example.org/help?a=1"));
    std::string opened = read_text(browser_record);
    EXPECT_EQ(opened, "https://example.org/help?a=1\n");  // and nothing else
}

TEST_F(ServiceBlackBox, ASecondLaunchFrontsTheFirstAndEnds) {
    FotaroProcess first(options());
    auto port = first.wait_for_port();
    ASSERT_TRUE(port) << first.output();
    ASSERT_TRUE(first.wait_for_output("Falling back to browser mode"));
    // The handed-over address carries the token, so the browser gets the cookie again.
    std::string interface = "http://127.0.0.1:" + std::to_string(*port) + "/?token=" + first.token() + "\n";
    ASSERT_TRUE(wait_for_file_text(browser_record, interface));

    // A local client that connects and says nothing holds up no later launch.
    int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (runtime / "FotaroDesk_SingleInstance.sock").string();
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    FotaroProcess second(options());
    EXPECT_EQ(second.wait_for_exit(10s), 0) << second.output();
    EXPECT_NE(second.output().find("another instance is running, focusing existing window and exiting"),
              std::string::npos);
    EXPECT_TRUE(first.wait_for_output("a second launch asked to present the windows"));
    // In browser mode, fronting the first instance means showing the interface in the browser again.
    EXPECT_TRUE(wait_for_file_text(browser_record, interface + interface)) << read_text(browser_record);
    EXPECT_EQ(count_of(read_text(log_file()), "backend starting"), 1u);
    EXPECT_FALSE(first.wait_for_exit(0ms));
    ::close(idle);
}

// A file manager's "open with": the first image file named at launch waits for
// the interface, which takes it once; files that are no images or missing are
// logged and passed over. A later launch hands over its own photo and ends.
TEST_F(ServiceBlackBox, APhotoNamedAtLaunchGoesToTheInterfaceAndALaterLaunchHandsOverItsOwn) {
    ASSERT_EQ(VIPS_INIT("service_blackbox_tests"), 0);
    const std::string first_photo = png_of(200, 200);
    const std::string later_photo = png_of(320, 240);
    write_bytes(home / "Pictures/first.png", first_photo);
    write_bytes(home / "Pictures/later 照片.png", later_photo);
    write_bytes(home / "notes.txt", "call back on Monday");
    FotaroProcess first(options({"--unknown-option", (home / "notes.txt").string(), (home / "gone.png").string(),
                                 (home / "Pictures/first.png").string(), (home / "Pictures/later 照片.png").string()}));
    auto port = first.wait_for_port();
    ASSERT_TRUE(port) << first.output();
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, first.token());
    auto opened = client.Get("/api/opened-photo");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    EXPECT_TRUE(opened->body == first_photo);
    EXPECT_EQ(opened->get_header_value("X-Photo-Name"), "first.png");
    EXPECT_EQ(client.Get("/api/opened-photo")->status, 204);
    EXPECT_NE(first.output().find("not opening " + (home / "notes.txt").string() + ": not an image file"),
              std::string::npos)
        << first.output();
    EXPECT_NE(first.output().find("not opening " + (home / "gone.png").string()), std::string::npos);
    // Without the token the photo is not handed to anyone.
    httplib::Client stranger("127.0.0.1", *port);
    EXPECT_EQ(stranger.Get("/api/opened-photo")->status, 403);

    FotaroProcess second(options({"--", (home / "Pictures/later 照片.png").string()}));
    EXPECT_EQ(second.wait_for_exit(10s), 0) << second.output();
    EXPECT_TRUE(first.wait_for_output("a second launch handed over a photo")) << first.output();
    std::string later_body;
    std::string later_name;
    EXPECT_TRUE(eventually([&] {
        auto later = client.Get("/api/opened-photo");
        if (!later || later->status != 200) return false;
        later_body = later->body;
        later_name = later->get_header_value("X-Photo-Name");
        return true;
    }));
    EXPECT_TRUE(later_body == later_photo);
    EXPECT_EQ(later_name, "later 照片.png");
    EXPECT_EQ(client.Get("/api/opened-photo")->status, 204);
    EXPECT_EQ(count_of(read_text(log_file()), "backend starting"), 1u);
}

TEST_F(ServiceBlackBox, PostUpdateLaunchSkipsTheInstanceCheck) {
    FotaroProcess first(options());
    auto first_port = first.wait_for_port();
    ASSERT_TRUE(first_port);
    FotaroProcess updated(options({"--post-update", "0123abcd", "--expected-version", "3.17"}));
    auto port = updated.wait_for_port();
    ASSERT_TRUE(port) << updated.output();
    EXPECT_NE(*port, *first_port);
    httplib::Client client("127.0.0.1", *port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(ServiceBlackBox, PostUpdateLaunchTakesTheFreeInstanceLock) {
    FotaroProcess updated(options({"--post-update", "0123abcd", "--expected-version", "3.17"}));
    ASSERT_TRUE(updated.wait_for_port()) << updated.output();
    // A later ordinary launch finds the updated instance running.
    FotaroProcess later(options());
    EXPECT_EQ(later.wait_for_exit(10s), 0) << later.output();
    EXPECT_NE(later.output().find("another instance is running"), std::string::npos) << later.output();
}

TEST_F(ServiceBlackBox, PostUpdateLaunchAcknowledgesOnlyItsOwnVersion) {
    const fs::path health = home / "health" / "health.json";
    FotaroProcess acknowledged(
        options({"--post-update", "0123", "--expected-version", "3.17.0", "--health-file", health.string()}));
    ASSERT_TRUE(wait_for_file_text(health, "\"version\":\"3.17.0\"")) << acknowledged.output();
    EXPECT_EQ(read_text(health), "{\"healthy\":true,\"pid\":" + std::to_string(acknowledged.pid()) +
                                     ",\"update_id\":\"0123\",\"version\":\"3.17.0\"}");
    acknowledged.terminate();
    acknowledged.wait_for_exit(10s);
    fs::remove(health);

    const std::vector<std::vector<std::string>> refused = {
        {"--post-update", "0123", "--expected-version", "3.18", "--health-file", health.string()},
        {"--post-update", "0123", "--expected-version", "3.17-beta", "--health-file", health.string()},
        {"--expected-version", "3.17", "--health-file", health.string()},
        {"--post-update", "0123", "--health-file", health.string()},
    };
    for (const auto& args : refused) {
        FotaroProcess app(options(args));
        // The acknowledgement comes before the service: once it answers, it is too late.
        EXPECT_TRUE(app.wait_for_port()) << app.output();
        EXPECT_FALSE(fs::exists(health)) << args[2];
        app.terminate();
        app.wait_for_exit(10s);
    }
}

TEST_F(ServiceBlackBox, BusyPreferredPortLeadsToASystemPort) {
    // Staged with address reuse, as the program probes: lingering TIME_WAIT
    // connections of earlier tests then do not count, a listening socket does.
    // A refusal means another program already holds 5199, which is this case too.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    int reuse = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5199);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ASSERT_EQ(::listen(holder, 1), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    }
    FotaroProcess app(options());
    auto port = app.wait_for_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 5199);
    EXPECT_TRUE(wait_for_file_text(browser_record, "http://127.0.0.1:" + std::to_string(*port)));
    httplib::Client client("127.0.0.1", *port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ::close(holder);
}

// Without a display the start-up error box falls back to standard error.
TEST_F(ServiceBlackBox, AFolderThatCannotBeMadeEndsTheStartWithTheErrorBox) {
    struct Case {
        const char* blocker;  // a file where a folder belongs
        const char* folder;   // the folder the message names
    } cases[] = {
        {".local", ".local/share/Fotaro"},
        {".config", ".config/FotaroDesk"},
    };
    for (const auto& c : cases) {
        TempDir user_home;
        write_bytes(user_home / c.blocker, "a file");
        FotaroOptions o = options();
        o.home = user_home.path();
        FotaroProcess app(o);
        auto code = app.wait_for_exit(20s);
        ASSERT_TRUE(code) << c.blocker << app.output();
        EXPECT_NE(*code, 0) << c.blocker;
        const std::string output = app.output();
        const std::string where = (user_home / c.blocker).string();
        EXPECT_NE(output.find("软件无法创建它保存数据的文件夹：\n" + (user_home / c.folder).string() +
                              "\n\n原因：路径上的 " + where + " 是一个文件，不是文件夹。"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(" - Fotaro - ERROR - Fotaro failed to start: "), std::string::npos) << output;
        EXPECT_EQ(read_text(browser_record), "") << c.blocker;
    }
}

// Installed beside a static folder that lacks the interface page.
TEST_F(ServiceBlackBox, MissingInterfacePageAnswersTheNotFoundEnvelope) {
    TempDir install;
    fs::copy_file(FOTARO_BINARY, install / "fotaro");
    fs::copy_file(fs::path(FOTARO_SOURCE_DIR) / "deployment.json", install / "deployment.json");
    fs::create_directories(install / "static");
    std::ofstream(install / "static" / "app.js") << "// app";
    FotaroOptions o = options();
    o.binary = install / "fotaro";
    FotaroProcess app(o);
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    httplib::Client client("127.0.0.1", *port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_EQ(page->body, R"({"error":"\u63a5\u53e3\u4e0d\u5b58\u5728"})");
    EXPECT_EQ(client.Get("/static/app.js")->body, "// app");
    EXPECT_EQ(count_of(read_text(log_file()), "ERROR"), 0u);
}

// A retouch plug-in that crashes in its render costs one helper process, not
// the service: the preview comes from the built-in render and the service
// goes on answering.
TEST_F(ServiceBlackBox, APlugInThatCrashesLeavesTheServiceAnswering) {
    FotaroOptions crashing = options();
    crashing.env["FOTARO_RETOUCH_MODULE"] = std::string(FOTARO_TEST_PLUGINS) + "/CRASHES";
    const fs::path results = home / ".local/share/Fotaro/results";
    fs::create_directories(results);
    fs::copy_file(fs::path(FOTARO_SOURCE_DIR) / "tests/fixtures/astronaut.png", results / "portrait.png");
    FotaroProcess app(crashing);
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(60, 0);
    send_service_token(client, app.token());
    auto opened =
        client.Post("/api/color-adjustment/open",
                    R"({"sourceUrl": "/api/result-image/portrait.png", "openWindow": false})", "application/json");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    const std::string id = nlohmann::json::parse(opened->body)["sessionId"];
    for (int i = 0; i < 2; ++i) {
        auto preview = client.Post("/api/color-adjustment/session/" + id + "/preview",
                                   R"({"globalAdjustments": {"exposure": 0.4}})", "application/json");
        ASSERT_TRUE(preview) << app.output();
        EXPECT_EQ(preview->status, 200) << preview->body.substr(0, 300);
        auto health = client.Get("/api/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
    EXPECT_NE(read_text(log_file()).find("Retouch plug-in render failed, using the built-in render"),
              std::string::npos);
}

// A retouch plug-in that aborts in its init ends the start that loads it (for
// the first editor session's capabilities); the next start passes it over,
// keeps serving and tells the editor why.
TEST_F(ServiceBlackBox, APlugInThatEndsItsLoadIsPassedOverByTheNextStart) {
    FotaroOptions aborting = options();
    const fs::path plugin = fs::canonical(fs::path(FOTARO_TEST_PLUGINS) / "INIT_ABORTS");
    aborting.env["FOTARO_RETOUCH_MODULE"] = plugin.string();
    const fs::path results = home / ".local/share/Fotaro/results";
    fs::create_directories(results);
    fs::copy_file(fs::path(FOTARO_SOURCE_DIR) / "tests/fixtures/astronaut.png", results / "portrait.png");
    // The session's answer with the capabilities, or none when the service went away.
    const auto read_session = [](httplib::Client& client) -> std::optional<nlohmann::json> {
        auto opened =
            client.Post("/api/color-adjustment/open",
                        R"({"sourceUrl": "/api/result-image/portrait.png", "openWindow": false})", "application/json");
        if (!opened || opened->status != 200) return std::nullopt;
        const std::string id = nlohmann::json::parse(opened->body)["sessionId"];
        auto session = client.Get("/api/color-adjustment/session/" + id);
        if (!session || session->status != 200) return std::nullopt;
        return nlohmann::json::parse(session->body);
    };
    {
        FotaroProcess first(aborting);
        auto port = first.wait_for_port();
        ASSERT_TRUE(port) << first.output();
        httplib::Client client("127.0.0.1", *port);
        send_service_token(client, first.token());
        EXPECT_FALSE(read_session(client));
        ASSERT_TRUE(first.wait_for_exit(20s)) << first.output();
    }
    FotaroProcess second(aborting);
    auto port = second.wait_for_port();
    ASSERT_TRUE(port) << second.output();
    httplib::Client client("127.0.0.1", *port);
    client.set_read_timeout(60, 0);
    send_service_token(client, second.token());
    const std::optional<nlohmann::json> session = read_session(client);
    ASSERT_TRUE(session) << second.output();
    const nlohmann::json& capabilities = (*session)["capabilities"];
    EXPECT_NE(capabilities.value("pluginDisabledReason", "").find(plugin.string()), std::string::npos) << capabilities;
    EXPECT_EQ(client.Get("/api/health")->status, 200);
    EXPECT_NE(read_text(log_file())
                  .find("ERROR - Retouch plug-in disabled: the program ended while loading it from " + plugin.string()),
              std::string::npos);
}

}  // namespace
}  // namespace fotaro::testing
