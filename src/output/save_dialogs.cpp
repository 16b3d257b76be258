#include "output/save_dialogs.h"

#include "core/logging.h"
#include "core/window_requests.h"

#include <mutex>

namespace fotaro::output {
namespace {

const char* const SAVE_DIALOG_TITLE = "保存图片";
const char* const FOLDER_DIALOG_TITLE = "选择保存文件夹";

// Guarded by chooser_mutex.
std::mutex chooser_mutex;
ScriptedChooser scripted;
std::string last_save_folder;
std::string last_batch_folder;

std::string remembered(const std::string& folder) {
    std::lock_guard lock(chooser_mutex);
    return folder;
}

void remember(std::string& folder, const std::optional<std::filesystem::path>& chosen) {
    if (!chosen || !chosen->is_absolute()) return;
    std::lock_guard lock(chooser_mutex);
    folder = chosen->string();
}

ScriptedChooser current_chooser() {
    std::lock_guard lock(chooser_mutex);
    return scripted;
}

const std::vector<FileFilter>& save_filters() {
    static const std::vector<FileFilter> filters = {
        {"图片文件 (*.png;*.jpg;*.jpeg;*.webp)", {"*.png", "*.jpg", "*.jpeg", "*.webp"}},
        {"所有文件 (*.*)", {"*.*"}},
    };
    return filters;
}

// The first chosen entry; a dialog that fails counts as cancelled.
std::optional<std::filesystem::path> first_chosen(const std::function<std::vector<std::string>()>& show) {
    std::vector<std::string> chosen;
    try {
        chosen = show();
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to show the file dialog: ") + error.what());
        return std::nullopt;
    }
    if (chosen.empty() || chosen.front().empty()) return std::nullopt;
    return std::filesystem::path(chosen.front());
}

}  // namespace

std::optional<std::filesystem::path> choose_native_save_path(const std::string& suggested_name) {
    const ScriptedChooser chooser = current_chooser();
    const std::string start = remembered(last_save_folder);
    const std::optional<std::filesystem::path> chosen = first_chosen([&] {
        return chooser.save ? chooser.save(suggested_name, start)
                            : save_file_dialog(SAVE_DIALOG_TITLE, suggested_name, save_filters(), start);
    });
    if (chosen) remember(last_save_folder, chosen->parent_path());
    return chosen;
}

std::optional<std::filesystem::path> choose_native_folder() {
    const ScriptedChooser chooser = current_chooser();
    const std::string start = remembered(last_batch_folder);
    const std::optional<std::filesystem::path> chosen = first_chosen(
        [&] { return chooser.folder ? chooser.folder(start) : folder_dialog(FOLDER_DIALOG_TITLE, start); });
    remember(last_batch_folder, chosen);
    return chosen;
}

void set_chooser_for_tests(ScriptedChooser chooser) {
    std::lock_guard lock(chooser_mutex);
    scripted = std::move(chooser);
    last_save_folder.clear();
    last_batch_folder.clear();
}

}  // namespace fotaro::output
