// The GTK window host on a private Xvfb server: the main window runs its loop
// on the test's main thread against pages served by a local test server, and a
// second thread plays the request threads and the user (X tools and GTK calls).
#ifdef FOTARO_WITH_GTK
#include "app/gtk_thread.h"
#include "app/startup.h"
#include "app/window_host.h"
#include "app/window_host_internal.h"
#include "app/window_layout.h"
#include "core/storage.h"
#include "desktop/xvfb_display.h"
#include "generation/task_store.h"
#include "platform/message_box.h"
#include "printing/print_routes.h"
#include "support/file_modes.h"
#include "support/private_cupsd.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips8>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace fotaro {
namespace {

using namespace std::chrono_literals;

using testing::command_line;
using testing::command_output;
using testing::eventually;
using testing::window_settles;

// X window ids of the visible windows whose whole title is the given one.
std::vector<std::string> windows_titled(const std::string& title) {
    std::istringstream lines(command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

// "x,y widthxheight" of a window.
std::string geometry_of(const std::string& id) {
    std::string text =
        command_output("xdotool getwindowgeometry " + id + " | tail -n 2 | tr -s ' ' | cut -d' ' -f3 | paste -sd' '");
    return text.substr(0, text.find_last_not_of('\n') + 1);
}

// The pages the windows show. Each page tells the server that it has been shown.
class TestSite {
public:
    TestSite() {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            record("requested main");
            res.set_header("Cache-Control", "no-store");  // each load of the main page reaches the site
            res.set_content(page("main", "#1e6fd9", ""), "text/html; charset=utf-8");
        });
        server_.Get(R"(/page/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(page(req.matches[1], "#2a9d57", ""), "text/html; charset=utf-8");
        });
        server_.Get(R"(/editor/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Asks twice in a row to be closed and reports each answer.
            const char* closing = R"(
              window.fotaro.close_editor().then(a => navigator.sendBeacon('/answer?call=1&value=' + a));
              window.fotaro.close_editor().then(b => navigator.sendBeacon('/answer?call=2&value=' + b));)";
            res.set_content(page(req.matches[1], "#d97a1e", req.has_param("close") ? closing : ""),
                            "text/html; charset=utf-8");
        });
        server_.Get("/shown", [this](const httplib::Request& req, httplib::Response&) {
            record("shown " + req.get_param_value("page"));
        });
        server_.Post("/answer", [this](const httplib::Request& req, httplib::Response&) {
            record("answer " + req.get_param_value("call") + " " + req.get_param_value("value"));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~TestSite() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    int count(const std::string& event) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }
    bool saw(const std::string& event) {
        return eventually([&] { return count(event) > 0; });
    }

private:
    static std::string page(const std::string& name, const std::string& colour, const std::string& script) {
        return "<!doctype html><meta charset=utf-8><title>" + name +
               "</title><body style='margin:0;background:" + colour +
               "'><h1 style='font:64px sans-serif;color:#fff;padding:40px'>Fotaro " + name +
               "</h1><div style='height:300px;background:linear-gradient(90deg,#fff,#000)'></div><script>"
               "requestAnimationFrame(() => requestAnimationFrame(() => fetch('/shown?page=" +
               name + "')));" + script + "</script>";
    }
    void record(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Splits the X screen into two monitors side by side, the right one primary,
// for as long as it lives (RandR monitors, as "xrandr --setmonitor" makes them).
class SplitScreen {
public:
    SplitScreen() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        add("FOTARO-LEFT", 0, False);
        add("FOTARO-RIGHT", 960, True);
        XSync(display_, False);
    }
    ~SplitScreen() {
        for (const char* name : {"FOTARO-LEFT", "FOTARO-RIGHT"})
            XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    SplitScreen(const SplitScreen&) = delete;
    SplitScreen& operator=(const SplitScreen&) = delete;

private:
    void add(const char* name, int x, Bool primary) {
        XRRMonitorInfo monitor{};
        monitor.name = XInternAtom(display_, name, False);
        monitor.primary = primary;
        monitor.x = x;
        monitor.width = 960;
        monitor.height = 1080;
        monitor.mwidth = 254;
        monitor.mheight = 286;
        XRRSetMonitor(display_, DefaultRootWindow(display_), &monitor);
    }
    Display* display_;
};

// What a click on a window's close button does.
void close_window_titled(const std::string& title) {
    try {
        call_on_gtk_thread([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next)
                if (const char* t = gtk_window_get_title(GTK_WINDOW(item->data)); t && title == t)
                    gtk_window_close(GTK_WINDOW(item->data));
            g_list_free(windows);
        });
    } catch (const GtkHostStopped&) {
    }
}

// Ends the main window even under a modal dialog, which makes GTK ignore close requests.
void destroy_main_window() {
    try {
        call_on_gtk_thread([] {
            if (GtkWindow* main = detail::main_gtk_window()) gtk_widget_destroy(GTK_WIDGET(main));
        });
    } catch (const GtkHostStopped&) {
    }
}

// Points the program's storage at a fresh home and the desktop's opener
// (xdg-open) at a script that writes down the addresses it is given.
class WindowHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::XvfbDisplay::shared();
        ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"}) ::unsetenv(name);
        initialise_storage();
        // The file chooser keeps its settings in memory instead of asking D-Bus
        // for dconf, and WebKit draws without GL, which Xvfb lacks.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        browser_log_ = home_ / "browser.log";
        std::filesystem::create_directories(home_ / "bin");
        std::filesystem::path opener = home_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << browser_log_.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", ((home_ / "bin").string() + ":" + saved_path_).c_str(), 1);
        ASSERT_TRUE(has_window_host());
        install_window_host();
    }

    void TearDown() override {
        install_window_requests(nullptr);
        ::setenv("PATH", saved_path_.c_str(), 1);
    }

    std::string browser_log() {
        std::ifstream in(browser_log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the main window on this thread while the scenario plays on another;
    // the scenario ends by closing the main window as a user would.
    void with_main_window(const std::function<void()>& scenario) {
        std::thread player([&] {
            // Pages ask for other windows once the main page is up, as the
            // interface does.
            if (eventually([] { return detail::main_window_started(); }) && site_.saw("shown main")) {
                scenario();
            } else {
                ADD_FAILURE() << "the main window never started";
            }
            close_window_titled("Fotaro v3.17");
        });
        launch_main_window(site_.port(), nullptr);
        player.join();
    }

    testing::TempDir home_;
    std::filesystem::path browser_log_;
    std::string saved_path_;
    TestSite site_;
};

TEST_F(WindowHostTest, MainWindowShowsTheInterfaceCentredUnderItsTitle) {
    with_main_window([&] {
        ASSERT_TRUE(site_.saw("shown main"));
        auto ids = windows_titled("Fotaro v3.17");
        ASSERT_EQ(ids.size(), 1u);
        // 1500 x 920 centred on the 1920 x 1080 screen.
        EXPECT_EQ(geometry_of(ids[0]), "210,80 1500x920");

        // The page is really drawn: a screenshot is far from one flat colour.
        std::string png = command_output("import -window " + ids[0] + " png:- 2>/dev/null");
        ASSERT_FALSE(png.empty());
        vips::VImage shot = vips::VImage::new_from_buffer(png.data(), png.size(), "");
        EXPECT_EQ(shot.width(), 1500);
        EXPECT_GT(shot.deviate(), 30.0);
        const std::filesystem::path profile = storage_paths().settings_dir / "webview-data";
        EXPECT_TRUE(std::filesystem::is_directory(profile));
        EXPECT_EQ(testing::mode_of(profile), 0700);
        EXPECT_EQ(testing::mode_of(profile / "cache"), 0700);
    });
    EXPECT_FALSE(detail::main_window_started());
    EXPECT_TRUE(windows_titled("Fotaro v3.17").empty());
}

TEST_F(WindowHostTest, MainWindowIsCentredOnAPrimaryMonitorAwayFromTheOrigin) {
    SplitScreen screens;
    ASSERT_EQ(get_primary_screen(), (ScreenArea{{960, 1080}, {960, 0}}));
    with_main_window([&] {
        auto ids = windows_titled("Fotaro v3.17");
        ASSERT_EQ(ids.size(), 1u);
        // 1500 x 920 fitted to 960 x 1080 less the margins, centred within the right-hand monitor.
        EXPECT_EQ(geometry_of(ids[0]), "980,258 920x564");
    });
}

// Ends the web process behind the main window's page, as a crash would.
void end_main_web_process() {
    call_on_gtk_thread([] {
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(detail::main_gtk_window()));
        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
    });
}

TEST_F(WindowHostTest, MainPageIsLoadedAgainWhenItsWebProcessEnds) {
    ::testing::internal::CaptureStderr();
    with_main_window([&] {
        ASSERT_EQ(site_.count("requested main"), 1);
        end_main_web_process();
        ASSERT_TRUE(eventually([&] { return site_.count("shown main") == 2; }));
        EXPECT_EQ(site_.count("requested main"), 2);
        EXPECT_TRUE(detail::main_window_started());
    });
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARNING - The web process of the window \"Fotaro v3.17\" was terminated; reloading the page"),
              std::string::npos)
        << log;
}

TEST_F(WindowHostTest, MainWindowGivesUpWhenItsWebProcessKeepsEnding) {
    std::thread player([&] {
        ASSERT_TRUE(eventually([] { return detail::main_window_started(); }) && site_.saw("shown main"));
        for (int shown = 1; shown <= 3; ++shown) {
            ASSERT_TRUE(eventually([&] { return site_.count("shown main") == shown; }));
            try {
                end_main_web_process();
            } catch (const GtkHostStopped&) {
            }
        }
    });
    try {
        launch_main_window(site_.port(), nullptr);
        ADD_FAILURE() << "the main window kept going";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The web process of the window \"Fotaro v3.17\" was terminated, 3 times within a minute");
    }
    player.join();
    EXPECT_FALSE(detail::main_window_started());
    EXPECT_TRUE(windows_titled("Fotaro v3.17").empty());
}

TEST_F(WindowHostTest, PagesReuseOneChildWindowUntilItIsClosed) {
    with_main_window([&] {
        ASSERT_TRUE(open_url_in_child_window(site_.url("/page/first")));
        ASSERT_TRUE(site_.saw("shown first"));
        auto first = windows_titled("Fotaro - 网页");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(geometry_of(first[0]), "360,140 1200x800");

        ASSERT_TRUE(open_url_in_child_window(site_.url("/page/second")));
        ASSERT_TRUE(site_.saw("shown second"));
        EXPECT_EQ(windows_titled("Fotaro - 网页"), first);

        close_window_titled("Fotaro - 网页");
        ASSERT_TRUE(eventually([] { return windows_titled("Fotaro - 网页").empty(); }));
        ASSERT_TRUE(open_url_in_child_window(site_.url("/page/third")));
        ASSERT_TRUE(site_.saw("shown third"));
        auto third = windows_titled("Fotaro - 网页");
        ASSERT_EQ(third.size(), 1u);
        EXPECT_NE(third, first);
        EXPECT_EQ(browser_log(), "");
    });
}

TEST_F(WindowHostTest, EditorWindowIsReusedAndClosesThroughTheBridgeOnce) {
    with_main_window([&] {
        ASSERT_TRUE(open_color_adjustment_window(site_.url("/editor/one")));
        ASSERT_TRUE(site_.saw("shown one"));
        auto editor = windows_titled("Fotaro - 调整色彩");
        ASSERT_EQ(editor.size(), 1u);
        EXPECT_EQ(geometry_of(editor[0]), "240,80 1440x920");

        // The second address goes into the same window, whose page then asks
        // twice to be closed: true, then false.
        ASSERT_TRUE(open_color_adjustment_window("  " + site_.url("/editor/two?close=1") + "\n"));
        ASSERT_TRUE(site_.saw("answer 1 true"));
        ASSERT_TRUE(site_.saw("answer 2 false"));
        EXPECT_EQ(site_.count("answer 1 false") + site_.count("answer 2 true"), 0);
        ASSERT_TRUE(eventually([] { return windows_titled("Fotaro - 调整色彩").empty(); }));

        // A closed editor is replaced by a new window.
        ASSERT_TRUE(open_color_adjustment_window(site_.url("/editor/three")));
        ASSERT_TRUE(site_.saw("shown three"));
        auto replaced = windows_titled("Fotaro - 调整色彩");
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_NE(replaced, editor);
        EXPECT_FALSE(open_color_adjustment_window(" \t"));
    });
}

TEST_F(WindowHostTest, WithoutTheMainWindowPagesGoToTheBrowserAndDialogsAnswerNothing) {
    EXPECT_FALSE(open_url_in_child_window("http://127.0.0.1:9/page"));
    EXPECT_TRUE(open_color_adjustment_window("http://127.0.0.1:9/editor"));
    EXPECT_TRUE(save_file_dialog("Save", "a.png", {}).empty());
    EXPECT_TRUE(open_file_dialog("Open", {}, true).empty());
    EXPECT_TRUE(folder_dialog("Folder").empty());
    EXPECT_EQ(confirm_dialog("Question", "确定吗？"), Confirmation::unavailable);
    present_windows();  // nothing to present, and no hang
    // Each page goes to its own detached opener, so they may write in either order.
    ASSERT_TRUE(eventually([&] {
        std::string log = browser_log();
        return std::count(log.begin(), log.end(), '\n') >= 2;
    }));
    std::string log = browser_log();
    EXPECT_TRUE(log == "http://127.0.0.1:9/page\nhttp://127.0.0.1:9/editor\n" ||
                log == "http://127.0.0.1:9/editor\nhttp://127.0.0.1:9/page\n")
        << log;
}

// Runs a dialog on its own thread, as a request thread would, and answers it
// with key commands, each sent once the dialog has drawn what the one before
// brought up. A busy machine may swallow keys sent while the chooser is still
// setting itself up, so unanswered keys are sent again (they select before
// typing, so a repeat does no harm).
template <typename Dialog>
auto answer_dialog(const std::string& title, Dialog dialog, const std::vector<std::string>& keys) {
    decltype(dialog()) chosen{};
    std::atomic<bool> answered{false};
    std::thread request([&] {
        chosen = dialog();
        answered = true;
    });
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        std::string id = command_line("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
        id.erase(id.find_last_not_of('\n') + 1);
        if (!id.empty()) {
            // Bounded: --sync waits for the focus as long as it takes.
            command_output("timeout 5 xdotool windowfocus --sync " + id);
            for (const std::string& step : keys) {
                window_settles(id);
                command_output(step);
            }
        }
        eventually([&] { return answered.load(); }, 5000ms);
    }
    if (!answered) {
        ADD_FAILURE() << "the dialog \"" << title << "\" was never answered";
        destroy_main_window();  // ends the loop, which releases the waiting request
    }
    request.join();
    return chosen;
}

TEST_F(WindowHostTest, FileDialogsAnswerWithTheChosenPathsOrNothing) {
    std::filesystem::path existing = home_ / "portrait.png";
    std::ofstream(existing) << "x";
    std::filesystem::path target = home_ / "saved.png";
    with_main_window([&] {
        std::vector<FileFilter> png{{"PNG", {"*.png"}}};
        auto saved = answer_dialog(
            "Save test", [&] { return save_file_dialog("Save test", "photo.png", png); },
            {"xdotool key ctrl+a && xdotool type --delay 30 '" + target.string() + "' && xdotool key Return"});
        EXPECT_EQ(saved, std::vector<std::string>{target.string()});

        auto cancelled = answer_dialog("Save test", [&] { return save_file_dialog("Save test", "photo.png", png); },
                                       {"xdotool key Escape"});
        EXPECT_TRUE(cancelled.empty());

        auto opened = answer_dialog(
            "Open test", [&] { return open_file_dialog("Open test", png, true); },
            {"xdotool key ctrl+l", "xdotool key ctrl+a && xdotool type --delay 30 '" + existing.string() + "'",
             "xdotool key Return"});
        EXPECT_EQ(opened, std::vector<std::string>{existing.string()});
    });
}

// "No" is the default answer: Enter and closing the question both refuse.
TEST_F(WindowHostTest, QuestionsAnswerYesOnlyWhenTheUserSaysYes) {
    with_main_window([&] {
        const auto ask = [] { return confirm_dialog("Question test", "确定使用 /opt/editor 作为外部编辑器吗？"); };
        EXPECT_EQ(answer_dialog("Question test", ask, {"xdotool key Return"}), Confirmation::no);
        EXPECT_EQ(answer_dialog("Question test", ask, {"xdotool key Escape"}), Confirmation::no);
        EXPECT_EQ(answer_dialog("Question test", ask, {"xdotool key alt+y"}), Confirmation::yes);
    });
}

// Presses keys in the visible window of that title; false when none shows.
bool press_in_window(const std::string& title, const std::string& keys) {
    std::string id;
    const bool shown = eventually([&] {
        id = command_line("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
        id.erase(id.find_last_not_of('\n') + 1);
        return !id.empty();
    });
    if (!shown) return false;
    command_output("timeout 5 xdotool windowfocus --sync " + id);
    window_settles(id);
    command_output(keys);
    return true;
}

// Closing the main window ends the program's generation tasks: while one runs,
// the close asks first, "no" preselected; only a yes closes.
TEST_F(WindowHostTest, ClosingWhileATaskRunsAsksFirst) {
    generation::clear_tasks_for_tests();
    {
        generation::TaskRecord running;
        running.task_id = "0123456789abcdef0123456789abcdef";
        running.state = generation::STATE_PROCESSING;
        std::lock_guard lock(generation::task_store_lock());
        generation::task_records()[running.task_id] = running;
    }
    with_main_window([&] {
        close_window_titled(main_window_title());
        ASSERT_TRUE(press_in_window(CLOSE_QUESTION_TITLE, "xdotool key Return"));
        EXPECT_TRUE(eventually([] { return windows_titled(CLOSE_QUESTION_TITLE).empty(); }));
        EXPECT_TRUE(detail::main_window_started());
        EXPECT_EQ(windows_titled(main_window_title()).size(), 1u);

        close_window_titled(main_window_title());
        ASSERT_TRUE(press_in_window(CLOSE_QUESTION_TITLE, "xdotool key alt+y"));
        EXPECT_TRUE(eventually([] { return !detail::main_window_started(); }));
    });
    generation::clear_tasks_for_tests();
}

// The printer's settings dialog over the main window, for the queue of the
// tests' own CUPS scheduler: Print records the chosen profile with the saved
// choices kept, Cancel saves nothing; the queue's defaults stay as they were.
TEST_F(WindowHostTest, PrinterPreferencesDialogRecordsTheChosenProfile) {
    auto& cupsd = testing::PrivateCupsd::shared();
    if (!cupsd.unavailable().empty()) GTEST_SKIP() << cupsd.unavailable();
    testing::RunningFrame frame(printing::register_print_routes);
    frame.client().set_read_timeout(60, 0);  // the user takes their time
    const nlohmann::json saved = {{"cups_options", {{"Resolution", "1200dpi"}, {"PDFVer", "1.4"}, {"PageSize", "A5"}}},
                                  {"Orientation", 2}};
    const auto preferences = [&] {
        auto answer = frame.client().Post("/api/printers/preferences",
                                          nlohmann::json{{"printer", "FotaroPDF"}, {"driver_profile", saved}}.dump(),
                                          "application/json");
        return answer ? testing::body_of(answer) : nlohmann::json();
    };
    const std::string title = "打印机首选项 - FotaroPDF";
    nlohmann::json printed, cancelled;
    with_main_window([&] {
        printed = answer_dialog(title, preferences, {"xdotool key Return"});
        cancelled = answer_dialog(title, preferences, {"xdotool key Escape"});
    });
    ASSERT_EQ(printed["success"], true) << printed.dump();
    const nlohmann::json& profile = printed["driver_profile"];
    EXPECT_EQ(profile["DriverVersion"], "Generic CUPS-PDF Printer (w/ options) 1.1");
    EXPECT_EQ(profile["printer_name"], "FotaroPDF");
    EXPECT_EQ(profile["cups_options"]["Resolution"], "1200dpi");
    EXPECT_EQ(profile["cups_options"]["PDFVer"], "1.4");
    EXPECT_EQ(profile["PrintQuality"], 1200);
    EXPECT_EQ(profile["PaperSize"], "A5");
    EXPECT_EQ(profile["PaperWidth"], 1480);
    EXPECT_EQ(profile["Orientation"], 2);
    EXPECT_EQ(cancelled, (nlohmann::json{{"error", "打印机首选项未保存：用户取消或驱动校验失败"}, {"success", false}}));
    EXPECT_NE(command_output("lpoptions -p FotaroPDF -l | grep '^Resolution'").find("*300dpi"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".cups" / "lpoptions"));
}

TEST_F(WindowHostTest, SecondLaunchRequestFrontsTheWindows) {
    with_main_window([&] {
        ASSERT_TRUE(open_url_in_child_window(site_.url("/page/front")));
        ASSERT_TRUE(site_.saw("shown front"));
        // Something else takes the focus, as another program would.
        command_output("xdotool search --onlyvisible --name '^Fotaro v3.17$' windowunmap --sync");
        ASSERT_TRUE(windows_titled("Fotaro v3.17").empty());
        present_windows();
        EXPECT_EQ(windows_titled("Fotaro v3.17").size(), 1u);
    });
}

// The start-up error box runs its own loop on the main thread, before the
// window host's; a second launch's request reaches it there.
TEST_F(WindowHostTest, SecondLaunchRequestFrontsTheStartupErrorBox) {
    bool shown = false;
    std::thread player([&] {
        if (eventually([] { return windows_titled("Fotaro").size() == 1; })) {
            command_output("xdotool search --onlyvisible --name '^Fotaro$' windowunmap --sync");
            EXPECT_TRUE(windows_titled("Fotaro").empty());
            present_running_instance();
            EXPECT_TRUE(eventually([] { return windows_titled("Fotaro").size() == 1; }));
        } else {
            ADD_FAILURE() << "the error box never showed";
        }
        // The user answers the box.
        g_idle_add(
            [](gpointer) -> gboolean {
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item; item = item->next)
                    if (GTK_IS_DIALOG(item->data)) gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
                g_list_free(windows);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    shown = platform::show_error_box("Fotaro", "本地服务未能正常启动（端口 1）。");
    player.join();
    EXPECT_TRUE(shown);
    EXPECT_EQ(browser_log(), "");
}

// WebKit ends the program through GLib when it cannot start a web process at all.
TEST_F(WindowHostTest, AFatalToolkitErrorIsLoggedBeforeTheProgramEnds) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(g_log("WebKit", G_LOG_LEVEL_ERROR, "Unable to spawn a new child process: %s", "no such file"),
                 "ERROR - The window toolkit failed and ends the program: WebKit: Unable to spawn a new child "
                 "process: no such file");
}

// A width x height BMP of one colour, as an image program puts it on the clipboard.
std::string one_colour_bmp(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x1E64C8FF);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "bmp", nullptr, nullptr));
    std::string bmp(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bmp;
}

// This process as the clipboard's owner, offering one BMP; GTK thread only.
struct ClipboardBmp {
    std::string bmp;
    std::function<void(std::string)> handed_over;

    void offer() {
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/bmp"), 0, 0}};
        gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 1, &ClipboardBmp::get, nullptr,
                                    this);
    }
    static void get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer self) {
        auto* owner = static_cast<ClipboardBmp*>(self);
        gtk_selection_data_set(selection, gdk_atom_intern("image/bmp", FALSE), 8,
                               reinterpret_cast<const guchar*>(owner->bmp.data()),
                               static_cast<gint>(owner->bmp.size()));
        owner->handed_over("bmp handed over");
    }
};

// While a large image from the clipboard is converted, the GTK thread is free:
// the conversion starts from the raw bytes the GTK thread handed over, on the
// reading thread, and a question asked meanwhile is shown and answered before
// the conversion goes on.
TEST_F(WindowHostTest, QuestionsAreAnsweredWhileAClipboardImageIsConverted) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    ClipboardBmp clipboard{one_colour_bmp(2400, 1600), record};
    detail::set_clipboard_conversion_hook_for_tests([&](const platform::GtkClipboardData& data) {
        record(on_gtk_thread() ? "converted on the GTK thread" : "converted on the reading thread");
        const bool raw = data.offer.png.empty() && data.image_type == "image/bmp" && data.image_data == clipboard.bmp;
        record(raw ? "raw bmp in hand" : "already decoded");
        const auto ask = [] { return confirm_dialog("Clipboard test", "剪贴板图片转换时仍可回答吗？"); };
        if (answer_dialog("Clipboard test", ask, {"xdotool key alt+y"}) == Confirmation::yes)
            record("question answered");
    });
    with_main_window([&] {
        call_on_gtk_thread([&] { clipboard.offer(); });
        const platform::ClipboardOffer offer = platform::read_clipboard();
        const vips::VImage image = vips::VImage::new_from_buffer(offer.png, "");
        record("read " + std::to_string(image.width()) + "x" + std::to_string(image.height()));
        call_on_gtk_thread([] { gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)); });
    });
    detail::set_clipboard_conversion_hook_for_tests({});
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"bmp handed over", "converted on the reading thread", "raw bmp in hand",
                                                "question answered", "read 2400x1600"}));
}

}  // namespace
}  // namespace fotaro
#endif
