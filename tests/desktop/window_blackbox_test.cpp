// The built program on a private Xvfb server of its own: what it does when the
// display or the web-view engine fails under it.
#include "desktop/xvfb_display.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

namespace fotaro::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowBlackBox : public ::testing::Test {
protected:
    // Settings stay in memory (no D-Bus here) and WebKit draws without GL, which Xvfb lacks.
    FotaroOptions options() {
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.extra_path = make_recording_command(home / "bin", "xdg-open", browser_record);
        o.env = {{"DISPLAY", display.name()},
                 {"GDK_BACKEND", "x11"},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
        return o;
    }
    fs::path log_file() const { return home / ".local/share/Fotaro/logs/app.log"; }

    XvfbDisplay display;
    TempDir home;
    TempDir runtime;
    fs::path browser_record = home / "browser.txt";
};

TEST_F(WindowBlackBox, LosingTheDisplayIsLoggedBeforeTheProgramEnds) {
    FotaroProcess app(options());
    ASSERT_TRUE(app.wait_for_port()) << app.output();
    ASSERT_TRUE(app.wait_for_output("Starting main window with native title bar")) << app.output();
    // The window on screen: the loop runs.
    const std::string search = "xdotool search --onlyvisible --name '^Fotaro v3\\.17$' 2>/dev/null";
    ASSERT_TRUE(eventually([&] { return !command_line(search).empty(); })) << app.output();
    display.stop();
    auto code = app.wait_for_exit(20s);
    ASSERT_TRUE(code) << app.output();
    EXPECT_NE(*code, 0);
    std::string log = read_text(log_file());
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("The connection to the display was lost; the program ends"), std::string::npos) << log;
}

// WebKit loads its injected bundle from WEBKIT_INJECTED_BUNDLE_PATH when that
// folder exists; this one ends every web process as it starts.
TEST_F(WindowBlackBox, AWebProcessThatCannotStartLeadsToBrowserModeAfterOneRetry) {
    FotaroOptions o = options();
    o.env["WEBKIT_INJECTED_BUNDLE_PATH"] = CRASHING_BUNDLE_DIR;
    FotaroProcess app(o);
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    ASSERT_TRUE(app.wait_for_output("Falling back to browser mode", 60s)) << app.output();
    std::string log = read_text(log_file());
    const char* failure = "The web process of the window \"Fotaro v3.17\" crashed before its page loaded";
    EXPECT_NE(log.find(std::string("ERROR - Main window failed to start: ") + failure), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("ERROR - Main window failed to start again: ") + failure), std::string::npos) << log;
    std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/?token=" + app.token();
    for (int i = 0; i < 100 && read_text(browser_record).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_text(browser_record), address + "\n");

    // The service goes on serving the interface in the browser.
    httplib::Client client("127.0.0.1", *port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_FALSE(app.wait_for_exit(0ms));
}

}  // namespace
}  // namespace fotaro::testing
