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

// Each kind of dialog (the single save, the batch folder) opens in the folder
// last chosen in it during this run ("" before that: the host's choice).

// The chosen path, or none when the user cancelled or no dialog could be shown.
std::optional<std::filesystem::path> choose_native_save_path(const std::string& suggested_name);
// The chosen folder, or none as above.
std::optional<std::filesystem::path> choose_native_folder();

// Tests only: answers in place of the dialogs (what a dialog would give: the
// chosen paths, empty for cancelled), given the folder the dialog would open
// in. Empty functions restore the dialogs; setting a chooser also forgets the
// folders chosen before.
struct ScriptedChooser {
    std::function<std::vector<std::string>(const std::string& suggested_name, const std::string& start_folder)> save;
    std::function<std::vector<std::string>(const std::string& start_folder)> folder;
};
void set_chooser_for_tests(ScriptedChooser chooser);

}  // namespace fotaro::output
