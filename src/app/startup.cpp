#include "app/startup.h"

#include "app/opened_photo.h"
#include "app/service.h"
#include "app/startup_splash.h"
#include "app/window_host.h"
#include "core/cleanup.h"
#include "core/http_connections.h"
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/memory_reuse.h"
#include "core/program_version.h"
#include "core/service_token.h"
#include "core/storage.h"
#include "platform/message_box.h"
#include "platform/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fotaro {
namespace {
using Clock = std::chrono::steady_clock;

// Scripts of the same user find the service and its token here.
void publish_server_file(int port) {
    try {
        write_server_file(port, service_token(), interface_address(port));
    } catch (const std::exception& error) {
        logger().warning(std::string("Cannot write the server file: ") + error.what());
    }
}

// The service lives as long as the process; it is never torn down.
void run_service(int port) {
    auto* frame = new HttpFrame();
    try {
        register_service_routes(*frame);
        frame->require_token(service_token());
        if (!frame->bind(port)) {
            logger().error("backend failed to bind 127.0.0.1:" + std::to_string(port) + ": socket error " +
                           std::strerror(errno));
            return;
        }
        publish_server_file(port);
        if (!frame->listen()) logger().error("backend stopped serving on port " + std::to_string(port));
    } catch (const std::exception& error) {
        logger().error("backend failed on port " + std::to_string(port) + ": " + error.what());
    }
}

bool try_bind(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The text of the exception being handled, for the log.
std::string caught_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Shows the blocking error box; without a display (or when it fails) the
// message goes to standard error instead.
void show_error_box_or_print(const std::string& message) {
    bool shown = false;
    try {
        shown = platform::show_error_box(PRODUCT_NAME, message);
    } catch (...) {
        logger().debug("error box unavailable: " + caught_text());
    }
    if (!shown) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
    }
}

// The first path on the way down to `path` that is there but no folder, else path itself.
std::filesystem::path first_non_folder(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        std::error_code error;
        auto status = std::filesystem::status(partial, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return partial;
    }
    return path;
}

// Why a folder could not be made, in the user's words.
std::string folder_failure_reason(const FolderUnavailable& error) {
    const std::string where = error.path2().empty() ? error.path1().string() : error.path2().string();
    switch (error.code().value()) {
        case ENOTDIR:
        case EEXIST:
            return "路径上的 " + first_non_folder(where).string() + " 是一个文件，不是文件夹。请移走或改名这个文件。";
        case EACCES:
        case EPERM:
            return "没有在 " + where + " 创建文件夹的权限。请检查该位置的权限。";
        case EROFS:
            return where + " 所在的磁盘是只读的。";
        case ENOSPC:
        case EDQUOT:
            return "磁盘空间不足。";
        default:
            return "创建 " + where + " 失败（" + error.code().message() + "）。";
    }
}

// The port the interface is served on in the default browser; 0 while windows show it.
std::atomic<int> browser_mode_port{0};

// Serves in the default browser; the main thread just keeps the process alive.
[[noreturn]] void serve_in_browser(int port, StartupSplash* splash) {
    browser_mode_port = port;
    open_browser(port);
    if (splash) splash->close();
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

void launch_windows_or_browser(int port, StartupSplash* splash) {
    if (!has_window_host()) {
        logger().info("No window host available, using browser mode");
        serve_in_browser(port, splash);
    }
    try {
        launch_main_window(port, splash);
        return;
    } catch (const std::exception& error) {
        logger().error(std::string("Main window failed to start: ") + error.what());
    }
    reset_window_state();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    try {
        launch_main_window(port, splash);
        return;
    } catch (const std::exception& error) {
        logger().error(std::string("Main window failed to start again: ") + error.what());
    }
    serve_in_browser(port, splash);
}

}  // namespace

UpdateArguments parse_update_arguments(const std::vector<std::string>& args) {
    return update::parse_internal_update_args(args);
}

bool ensure_single_instance() {
    try {
        return platform::claim_single_instance(
            SINGLE_INSTANCE_NAME,
            [] {
                logger().info("a second launch asked to present the windows");
                present_running_instance();
            },
            [](const std::string& path) {
                logger().info("a second launch handed over a photo");
                offer_opened_photo(path);
            });
    } catch (const std::exception& error) {
        logger().debug(std::string("single-instance check failed: ") + error.what());
        return true;
    }
}

void present_running_instance() {
    platform::present_error_box();
    if (int port = browser_mode_port.load())
        open_url_in_browser(interface_address(port));
    else
        present_windows();
}

void focus_existing_window(const std::string& opened_path) {
    try {
        platform::ask_running_instance_to_present(SINGLE_INSTANCE_NAME, opened_path);
    } catch (...) {
        logger().debug("could not ask the running instance to present its windows: " + caught_text());
    }
}

int pick_port(int preferred) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return preferred;
    // Address reuse as the service itself binds: on Linux it still refuses a
    // port that another socket listens on, but lets a restart take back its
    // port while old connections linger in TIME_WAIT (the web view's storage
    // belongs to the origin, port included).
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    int port = preferred;
    if (!try_bind(fd, preferred)) {
        port = preferred;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (try_bind(fd, 0) && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool wait_backend_ready(int port, double timeout_seconds) {
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    httplib::Client client(BIND_ADDRESS, port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    client.set_write_timeout(1, 0);
    while (Clock::now() < deadline) {
        if (auto answer = client.Get("/api/health"); answer && answer->status < 500) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

std::string startup_error_message(int port) {
    return "本地服务未能正常启动（端口 " + std::to_string(port) + "）。\n\n请把日志文件发给客服协助排查：\n" +
           storage_paths().log_file.string() + "\n\n可先尝试关闭安全软件网页防护、关闭系统代理后重新打开软件。";
}

void show_startup_error(int port) {
    logger().error("backend health check failed on port " + std::to_string(port));
    show_error_box_or_print(startup_error_message(port));
}

std::string folder_failure_message(const FolderUnavailable& error) {
    return "软件无法创建它保存数据的文件夹：\n" + error.path1().string() + "\n\n原因：" + folder_failure_reason(error) +
           "\n\n请处理后重新打开软件。";
}

namespace {

// Set once at start: a post-update launch acknowledges only once its service
// answers /api/health, so a build that cannot serve is rolled back.
bool acknowledge_when_ready = false;

void acknowledge_update(const std::vector<std::string>& args) {
    try {
        update::acknowledge_post_update(update::parse_internal_update_args(args), VERSION);
    } catch (const std::exception& error) {
        logger().error(std::string("Fotaro could not acknowledge the update: ") + error.what());
    }
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    UpdateArguments update_arguments = parse_update_arguments(args);
    if (update_arguments.post_update) {
        // The updater starts this launch while the old process may still end:
        // never wait or exit for the lock here, but take it when it is free so
        // that later launches find this instance.
        ensure_single_instance();
    } else if (!ensure_single_instance()) {
        logger().info("another instance is running, focusing existing window and exiting");
        focus_existing_window(first_opened_photo_argument(args).value_or("").string());
        return 0;
    }
    if (auto photo = first_opened_photo_argument(args)) offer_opened_photo(*photo);
    // The window toolkit starts before any window shows, so that from here on
    // a lost display is written to the log.
    has_window_host();
    std::unique_ptr<StartupSplash> splash;
    try {
        splash = show_startup_splash();
    } catch (const std::exception& error) {
        logger().debug(std::string("splash unavailable: ") + error.what());
    }
    int port = pick_port(PREFERRED_PORT);
    // The address with the token goes to the terminal only; the log file keeps it hidden.
    logger().info_with_secret("backend starting host=127.0.0.1 port=" + std::to_string(port) +
                                  " pid=" + std::to_string(::getpid()) + " url=" + interface_address(port),
                              service_token());
    std::thread(run_service, port).detach();
    start_cleanup_thread();
    try {
        run_cleanup_pass();
    } catch (...) {
        logger().warning("clean-up pass at start failed: " + caught_text());
    }
    if (!wait_backend_ready(port))
        show_startup_error(port);
    else if (acknowledge_when_ready)
        acknowledge_update(args);
    launch_windows_or_browser(port, splash.get());
    if (splash) splash->close();
    return 0;
}

void run_program(int argc, char** argv, const ProgramStart& start) {
    int code = 1;
    const std::vector<std::string> args(argv + 1, argv + argc);
    acknowledge_when_ready = start.acknowledge_update;
    keep_image_memory_for_reuse();
    raise_open_file_limit();
    try {
        if (start.before_start) start.before_start();
        initialise_service_module();
        code = run_main(args);
    } catch (const FolderUnavailable& error) {
        // Before logging is set up: the log line goes to standard error.
        logger().error(std::string("Fotaro failed to start: ") + error.what());
        show_error_box_or_print(folder_failure_message(error));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro failed to start: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace fotaro
