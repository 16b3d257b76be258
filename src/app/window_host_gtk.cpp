// The GTK/WebKitGTK window host.
//
// GTK runs on the main thread: has_window_host() initialises it there and
// launch_main_window() holds the thread in gtk_main() until the main window is
// closed. Request threads reach the windows only through call_on_gtk_thread().
//
// The child and editor window references are read and replaced under one
// recursive lock each. Code on the GTK thread never blocks on those locks: a
// request thread may hold one while it waits for the GTK thread, so waiting
// there would deadlock. A closed-event handler that cannot take the lock at once
// leaves the window remembered but marked closed, and the next request that
// tries to use it finds it closed and forgets it.
#include "app/gtk_thread.h"
#include "app/startup_splash.h"
#include "app/web_profile.h"
#include "app/window_host.h"
#include "app/window_host_internal.h"
#include "app/window_layout.h"
#include "core/clock.h"
#include "core/logging.h"
#include "generation/task_store.h"
#include "platform/window_raise.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro {
namespace {

// One window of the host. Its GTK pointers are used on the GTK thread only, and
// only while the window is not closed.
struct HostWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string title;
    bool closed = false;
    bool loaded_once = false;                            // its page has finished loading at least once
    std::vector<clock::TimePoint> web_process_failures;  // the endings of its web process within the last minute
    std::function<void(HostWindow*)> on_closed;
};
using HostWindowPtr = std::shared_ptr<HostWindow>;

// A window whose web process ends this often within a minute is given up.
constexpr std::size_t WEB_PROCESS_FAILURE_LIMIT = 3;
constexpr auto WEB_PROCESS_FAILURE_PERIOD = std::chrono::minutes(1);

std::atomic<bool> MAIN_WINDOW_STARTED{false};  // set while the main window's loop runs
HostWindowPtr main_window;                     // GTK thread only
std::string main_window_failure;               // why the main window's loop ended early; GTK thread only
std::vector<HostWindowPtr> host_windows;       // every open window, the main one first; GTK thread only
HostWindowPtr CHILD_WINDOW;                    // the reusable web-page window
std::recursive_mutex CHILD_WINDOW_LOCK;
HostWindowPtr COLOR_ADJUSTMENT_WINDOW;  // the editor window
std::recursive_mutex COLOR_ADJUSTMENT_WINDOW_LOCK;

// Exposed to the editor page before its own scripts run: window.fotaro.close_editor()
// returns a promise of the host's boolean answer.
constexpr const char* BRIDGE_SCRIPT = R"JS(
window.fotaro = Object.freeze({
  close_editor: function () {
    return window.webkit.messageHandlers.fotaro.postMessage({op: "close_editor"});
  }
});
)JS";

// Forgets the remembered window when it is still the given one (any window
// when null). Safe on the GTK thread: gives up when a request thread holds the lock.
void forget_if_current(std::recursive_mutex& lock, HostWindowPtr& remembered, const HostWindow* window) {
    std::unique_lock guard(lock, std::try_to_lock);
    if (guard.owns_lock() && (!window || remembered.get() == window)) remembered.reset();
}

void clear_color_adjustment_window(const HostWindow* window) {
    forget_if_current(COLOR_ADJUSTMENT_WINDOW_LOCK, COLOR_ADJUSTMENT_WINDOW, window);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    HostWindowPtr record = *static_cast<HostWindowPtr*>(data);
    record->closed = true;
    std::erase(host_windows, record);
    if (record->on_closed) record->on_closed(record.get());
}

void release_window_record(gpointer data, GClosure*) { delete static_cast<HostWindowPtr*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) (*static_cast<HostWindowPtr*>(data))->loaded_once = true;
}

std::string termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was terminated";
    }
    return "ended";
}

// Counts one more ending of the window's web process; true once they come too often to go on.
bool too_many_web_process_failures(HostWindow& record) {
    clock::TimePoint now = clock::now();
    std::erase_if(record.web_process_failures,
                  [&](clock::TimePoint at) { return now - at > WEB_PROCESS_FAILURE_PERIOD; });
    record.web_process_failures.push_back(now);
    return record.web_process_failures.size() >= WEB_PROCESS_FAILURE_LIMIT;
}

// Ends the main window's loop; launch_main_window passes the reason on.
void fail_main_window(const std::string& reason) {
    main_window_failure = reason;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// The page's web process ended. A main window that never showed its page has
// failed to start; otherwise the page is loaded again in a new process, until
// that keeps failing.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    HostWindowPtr record = *static_cast<HostWindowPtr*>(data);
    bool is_main = record == main_window;
    std::string ended = "The web process of the window \"" + record->title + "\" " + termination_reason(reason);
    if (is_main && !record->loaded_once) return fail_main_window(ended + " before its page loaded");
    if (too_many_web_process_failures(*record)) {
        std::string often = ended + ", " + std::to_string(WEB_PROCESS_FAILURE_LIMIT) + " times within a minute";
        if (is_main) return fail_main_window(often);
        logger().warning(often + "; closing the window");
        gtk_widget_destroy(GTK_WIDGET(record->window));
        return;
    }
    logger().warning(ended + "; reloading the page");
    webkit_web_view_reload(view);
}

// Calls the handler with the window's record for as long as the object lives.
void connect_with_record(gpointer object, const char* signal, GCallback handler, const HostWindowPtr& record) {
    g_signal_connect_data(object, signal, handler, new HostWindowPtr(record), release_window_record, GConnectFlags(0));
}

int primary_scale_factor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// Creates a window of the kind (not yet shown) loading the address. The
// placement is in physical pixels; GTK wants them divided by the screen scale.
HostWindowPtr create_host_window(const WindowKind& kind, const std::string& title, const std::string& address,
                                 WebKitUserContentManager* content_manager = nullptr) {
    WindowPlacement place = place_window(kind);
    int scale = primary_scale_factor();
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) throw std::runtime_error("GTK created no window");

    auto record = std::make_shared<HostWindow>();
    record->window = GTK_WINDOW(widget);
    record->title = title;
    gtk_window_set_title(record->window, title.c_str());
    gtk_window_set_default_size(record->window, place.size.width / scale, place.size.height / scale);
    gtk_window_move(record->window, place.position.x / scale, place.position.y / scale);
    GdkGeometry hints{};
    hints.min_width = place.minimum.width / scale;
    hints.min_height = place.minimum.height / scale;
    gtk_window_set_geometry_hints(record->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(record->window, TRUE);

    record->view = new_profile_web_view(content_manager);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(record->view));
    connect_with_record(widget, "destroy", G_CALLBACK(on_window_destroyed), record);
    connect_with_record(record->view, "load-changed", G_CALLBACK(on_load_changed), record);
    connect_with_record(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record);
    host_windows.push_back(record);
    webkit_web_view_load_uri(record->view, address.c_str());
    return record;
}

void load_and_present(HostWindow& window, const std::string& address) {
    if (window.closed) throw std::runtime_error("the window has been closed");
    webkit_web_view_load_uri(window.view, address.c_str());
    platform::present_gtk_window(window.window);
}

void destroy_all_windows() {
    for (const HostWindowPtr& record : std::vector(host_windows))
        if (!record->closed) gtk_widget_destroy(GTK_WIDGET(record->window));
    host_windows.clear();
    main_window.reset();
}

// The editor page's script interface.
struct ColorAdjustmentWindowApi {
    std::weak_ptr<HostWindow> window;  // linked once the window exists

    // Closes the linked editor window and brings the main window forward;
    // false when no window is linked (e.g. on a second call).
    bool close_editor() {
        HostWindowPtr linked = window.lock();
        if (!linked || linked->closed) return false;
        window.reset();
        linked->closed = true;
        // The page is still waiting for this answer. The window is hidden now
        // and destroyed once a script run after the answer has come back, so
        // the page sees its answer first.
        gtk_widget_hide(GTK_WIDGET(linked->window));
        webkit_web_view_evaluate_javascript(
            linked->view, "0", -1, nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer widget) {
                gtk_widget_destroy(GTK_WIDGET(widget));
                g_object_unref(widget);
            },
            g_object_ref(linked->window));
        clear_color_adjustment_window(linked.get());
        if (!host_windows.empty() && host_windows.front() != linked && main_window && !main_window->closed)
            platform::present_gtk_window(main_window->window);
        return true;
    }
};
using ApiPtr = std::shared_ptr<ColorAdjustmentWindowApi>;

std::string bridge_operation(JSCValue* message) {
    JSCValue* op = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "op") : nullptr;
    JSCValue* text = op ? op : message;
    std::string name;
    if (jsc_value_is_string(text)) {
        char* value = jsc_value_to_string(text);
        name = value;
        g_free(value);
    }
    if (op) g_object_unref(op);
    return name;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    const ApiPtr& api = *static_cast<ApiPtr*>(data);
    std::string op = bridge_operation(message);
    if (op == "close_editor") {
        JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(message), api->close_editor());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    } else {
        webkit_script_message_reply_return_error_message(reply, ("unknown operation: " + op).c_str());
    }
    return TRUE;
}

void release_api(gpointer data, GClosure*) { delete static_cast<ApiPtr*>(data); }

// A content manager that carries the editor's bridge "fotaro" to the api.
WebKitUserContentManager* new_editor_content_manager(const ApiPtr& api) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect_data(manager, "script-message-with-reply-received::fotaro", G_CALLBACK(on_bridge_message),
                          new ApiPtr(api), release_api, GConnectFlags(0));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "fotaro", nullptr)) {
        g_object_unref(manager);
        throw std::runtime_error("the editor's script bridge could not be registered");
    }
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

void quit_loop_on_destroy(GtkWidget*, gpointer) {
    if (gtk_main_level() > 0) gtk_main_quit();
}

void close_main_window_if_agreed(GtkDialog* dialog, gint response, gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response != GTK_RESPONSE_YES) return;
    logger().info("Main window closed while generation tasks ran");
    gtk_widget_destroy(GTK_WIDGET(window));
}

// Closing the main window ends the program and with it the running generation
// tasks: while any run, the close waits for a yes to a question, "no" preselected.
gboolean ask_before_closing(GtkWidget* window, GdkEvent*, gpointer) {
    const int running = generation::running_task_count();
    if (running == 0) return FALSE;
    const std::string question =
        "还有 " + std::to_string(running) +
        " 个证件照任务正在生成，关闭窗口会中断它们（已提交的云端任务可能仍会计费）。\n确定关闭吗？";
    const auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                               "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), CLOSE_QUESTION_TITLE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    g_signal_connect(dialog, "response", G_CALLBACK(close_main_window_if_agreed), window);
    gtk_window_present(GTK_WINDOW(dialog));
    return TRUE;
}

gboolean close_splash_on_map(GtkWidget*, GdkEvent*, gpointer splash) {
    static_cast<StartupSplash*>(splash)->close();
    return FALSE;
}

void attach_splash(GtkWidget* window, StartupSplash* splash) {
    if (!splash) return;
    if (g_signal_connect(window, "map-event", G_CALLBACK(close_splash_on_map), splash) == 0) {
        logger().debug("Cannot attach the splash to the main window; closing it now");
        splash->close();
    }
}

// Runs the job on the GTK thread when the loop is running (or when called on
// it); reports whether it ran.
bool run_on_gtk_thread_if_running(const std::function<void()>& job) {
    try {
        call_on_gtk_thread(job);
        return true;
    } catch (const GtkHostStopped&) {
        return false;
    }
}

}  // namespace

namespace detail {

bool main_window_started() { return MAIN_WINDOW_STARTED.load(); }

GtkWindow* main_gtk_window() { return main_window && !main_window->closed ? main_window->window : nullptr; }

}  // namespace detail

namespace {

constexpr const char* DISPLAY_LOST_MESSAGE = "The connection to the display was lost; the program ends";

#ifdef GDK_WINDOWING_X11
XIOErrorHandler gdk_io_error_handler = nullptr;

// Xlib ends the process once this returns; GDK's own handler ends it at once.
int log_lost_display(Display* display) {
    logger().error(DISPLAY_LOST_MESSAGE);
    if (gdk_io_error_handler) gdk_io_error_handler(display);
    ::_exit(1);
}
#endif

void log_closed_display(GdkDisplay*, gboolean is_error, gpointer) {
    if (is_error) logger().error(DISPLAY_LOST_MESSAGE);
}

// GLib ends the program after a message at the error level, e.g. WebKit's
// when it cannot start a web process; the log gets the reason first.
void log_fatal_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL))
        logger().error(std::string("The window toolkit failed and ends the program: ") + (domain ? domain : "") +
                       (domain ? ": " : "") + (message ? message : ""));
    g_log_default_handler(domain, level, message, nullptr);
}

// Losing the display, or a fatal error in GTK or WebKit, ends the program as
// the toolkit decides, but not without a line in the log.
void watch_for_fatal_failures() {
    g_log_set_default_handler(log_fatal_message, nullptr);
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    g_signal_connect(display, "closed", G_CALLBACK(log_closed_display), nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) gdk_io_error_handler = XSetIOErrorHandler(log_lost_display);
#endif
}

}  // namespace

bool has_window_host() {
    static const bool available = [] {
        if (!gtk_init_check(nullptr, nullptr)) {
            logger().info("No display is reachable for the window host");
            return false;
        }
        mark_gtk_thread();
        watch_for_fatal_failures();
        return true;
    }();
    return available;
}

void launch_main_window(int port, StartupSplash* splash) {
    logger().info("Starting main window with native title bar");
    if (!has_window_host()) throw std::runtime_error("the window host is not available");
    if (!on_gtk_thread()) throw std::logic_error("the main window must run on the thread that started GTK");

    main_window_failure.clear();
    main_window = create_host_window(MAIN_WINDOW_KIND, main_window_title(), interface_address(port));
    GtkWidget* widget = GTK_WIDGET(main_window->window);
    g_signal_connect(widget, "destroy", G_CALLBACK(quit_loop_on_destroy), nullptr);
    g_signal_connect(widget, "delete-event", G_CALLBACK(ask_before_closing), nullptr);
    attach_splash(widget, splash);

    MAIN_WINDOW_STARTED = true;
    open_gtk_calls();
    gtk_widget_show_all(widget);
    gtk_main();
    MAIN_WINDOW_STARTED = false;
    close_gtk_calls();
    // The program ends with its main window; whatever is still open goes with it.
    destroy_all_windows();
    // No loop runs now to send that to the display, and in browser mode none will.
    gdk_display_flush(gdk_display_get_default());
    if (!main_window_failure.empty()) throw std::runtime_error(main_window_failure);
}

void reset_window_state() {
    MAIN_WINDOW_STARTED = false;
    {
        std::lock_guard lock(CHILD_WINDOW_LOCK);
        CHILD_WINDOW.reset();
    }
    // The editor reference is kept: its window is destroyed below, so the next
    // editor request finds it closed and replaces it.
    if (has_window_host()) run_on_gtk_thread_if_running(destroy_all_windows);
}

namespace {

bool show_in_child_window(const std::string& address) {
    if (!MAIN_WINDOW_STARTED) {
        open_url_in_browser(address);
        return false;
    }
    std::lock_guard lock(CHILD_WINDOW_LOCK);
    try {
        if (CHILD_WINDOW) {
            try {
                call_on_gtk_thread([&] { load_and_present(*CHILD_WINDOW, address); });
                return true;
            } catch (const std::exception& error) {
                logger().info(std::string("Child window is no longer available: ") + error.what());
                CHILD_WINDOW.reset();
            }
        }
        HostWindowPtr created;
        call_on_gtk_thread([&] {
            created = create_host_window(CHILD_WINDOW_KIND, CHILD_WINDOW_TITLE, address);
            created->on_closed = [](HostWindow* closed) { forget_if_current(CHILD_WINDOW_LOCK, CHILD_WINDOW, closed); };
            gtk_widget_show_all(GTK_WIDGET(created->window));
        });
        CHILD_WINDOW = created;
        return true;
    } catch (const std::exception& error) {
        logger().warning(std::string("Cannot open the page in a child window: ") + error.what());
        open_url_in_browser(address);
        return false;
    }
}

bool show_in_color_adjustment_window(const std::string& address) {
    const char* blanks = " \t\r\n\f\v";
    std::size_t first = address.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    std::string trimmed = address.substr(first, address.find_last_not_of(blanks) - first + 1);
    if (!MAIN_WINDOW_STARTED) return open_url_in_browser(trimmed);

    std::lock_guard lock(COLOR_ADJUSTMENT_WINDOW_LOCK);
    if (COLOR_ADJUSTMENT_WINDOW) {
        try {
            call_on_gtk_thread([&] { load_and_present(*COLOR_ADJUSTMENT_WINDOW, trimmed); });
            return true;
        } catch (const std::exception& error) {
            logger().debug(std::string("Editor window is no longer available: ") + error.what());
            COLOR_ADJUSTMENT_WINDOW.reset();
        }
    }
    try {
        HostWindowPtr created;
        call_on_gtk_thread([&] {
            auto api = std::make_shared<ColorAdjustmentWindowApi>();
            WebKitUserContentManager* bridge = new_editor_content_manager(api);
            created = create_host_window(COLOR_ADJUSTMENT_WINDOW_KIND, COLOR_ADJUSTMENT_WINDOW_TITLE, trimmed, bridge);
            g_object_unref(bridge);
            api->window = created;
            created->on_closed = [](HostWindow* closed) { clear_color_adjustment_window(closed); };
            gtk_widget_show_all(GTK_WIDGET(created->window));
        });
        COLOR_ADJUSTMENT_WINDOW = created;
        return true;
    } catch (const std::exception& error) {
        logger().error(std::string("Cannot open the colour adjustment window: ") + error.what());
        COLOR_ADJUSTMENT_WINDOW.reset();
        bool opened = open_url_in_browser(trimmed);
        if (!opened) logger().error("The colour adjustment page could not be opened in the browser either");
        return opened;
    }
}

void present_host_windows() {
    if (!MAIN_WINDOW_STARTED) return;
    run_on_gtk_thread_if_running([] {
        for (const HostWindowPtr& record : std::vector(host_windows))
            if (!record->closed) platform::present_gtk_window(record->window);
    });
}

// What the subsystems reach through the window requests of the core.
class GtkWindowHost final : public WindowRequests {
public:
    bool open_url_in_child_window(const std::string& address) override { return show_in_child_window(address); }
    bool open_color_adjustment_window(const std::string& address) override {
        return show_in_color_adjustment_window(address);
    }
    void present_windows() override { present_host_windows(); }
    std::vector<std::string> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                              bool allow_multiple) override {
        return detail::run_open_file_dialog(title, filters, allow_multiple);
    }
    std::vector<std::string> save_file_dialog(const std::string& title, const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) override {
        return detail::run_save_file_dialog(title, suggested_name, filters);
    }
    std::vector<std::string> folder_dialog(const std::string& title) override {
        return detail::run_folder_dialog(title);
    }
    std::vector<std::string> save_file_dialog_in(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters,
                                                 const std::string& start_folder) override {
        return detail::run_save_file_dialog(title, suggested_name, filters, start_folder);
    }
    std::vector<std::string> folder_dialog_in(const std::string& title, const std::string& start_folder) override {
        return detail::run_folder_dialog(title, start_folder);
    }
    Confirmation confirm_dialog(const std::string& title, const std::string& question) override {
        return detail::run_confirm_dialog(title, question);
    }
};

}  // namespace

void install_window_host() {
    static GtkWindowHost host;
    install_window_requests(&host);
    detail::install_clipboard_host();
    detail::install_printer_dialog_host();
}

}  // namespace fotaro
