#include "core/window_requests.h"

#include "core/logging.h"
#include "platform/process.h"

#include <atomic>
#include <cctype>

namespace fotaro {
namespace {
std::atomic<WindowRequests*> installed_host{nullptr};
}  // namespace

std::string case_insensitive_glob(const std::string& pattern) {
    if (pattern == "*.*") return "*";
    std::string glob;
    for (char c : pattern) {
        unsigned char letter = static_cast<unsigned char>(c);
        if (std::isalpha(letter) && letter < 0x80) {
            glob += {'[', static_cast<char>(std::tolower(letter)), static_cast<char>(std::toupper(letter)), ']'};
        } else {
            glob.push_back(c);
        }
    }
    return glob;
}

void install_window_requests(WindowRequests* host) { installed_host.store(host); }

bool open_url_in_browser(const std::string& address) {
    std::string error;
    if (platform::open_in_default_browser(address, &error)) return true;
    logger().warning("Failed to open default browser: " + error);
    return false;
}

bool open_url_in_child_window(const std::string& address) {
    if (WindowRequests* host = installed_host.load()) return host->open_url_in_child_window(address);
    open_url_in_browser(address);
    return false;
}

bool open_color_adjustment_window(const std::string& address) {
    if (WindowRequests* host = installed_host.load()) return host->open_color_adjustment_window(address);
    return open_url_in_browser(address);
}

void present_windows() {
    if (WindowRequests* host = installed_host.load()) host->present_windows();
}

std::vector<std::string> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                          bool allow_multiple) {
    if (WindowRequests* host = installed_host.load()) return host->open_file_dialog(title, filters, allow_multiple);
    return {};
}

std::vector<std::string> save_file_dialog(const std::string& title, const std::string& suggested_name,
                                          const std::vector<FileFilter>& filters, const std::string& start_folder) {
    if (WindowRequests* host = installed_host.load())
        return host->save_file_dialog_in(title, suggested_name, filters, start_folder);
    return {};
}

std::vector<std::string> folder_dialog(const std::string& title, const std::string& start_folder) {
    if (WindowRequests* host = installed_host.load()) return host->folder_dialog_in(title, start_folder);
    return {};
}

Confirmation confirm_dialog(const std::string& title, const std::string& question) {
    if (WindowRequests* host = installed_host.load()) return host->confirm_dialog(title, question);
    return Confirmation::unavailable;
}

}  // namespace fotaro
