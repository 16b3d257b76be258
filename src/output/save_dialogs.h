#pragma once
// The native dialogs in which the user picks where results are saved: the
// main window's save dialog and folder dialog. Both block the calling request
// thread until the user answers; without a main window they give none at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::output {

// The chosen path, or none when the user cancelled or no dialog could be shown.
std::optional<std::filesystem::path> choose_native_save_path(const std::string& suggested_name);
// The chosen folder, or none as above.
std::optional<std::filesystem::path> choose_native_folder();

// Tests only: answers in place of the dialogs (what a dialog would give: the
// chosen paths, empty for cancelled). Empty functions restore the dialogs.
struct ScriptedChooser {
    std::function<std::vector<std::string>(const std::string& suggested_name)> save;
    std::function<std::vector<std::string>()> folder;
};
void set_chooser_for_tests(ScriptedChooser chooser);

}  // namespace fotaro::output
