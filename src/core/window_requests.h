#pragma once
// What the program's subsystems may ask of the desktop windows: pages in the
// reusable child window or the editor window, the main window's file dialogs
// and yes/no questions, and bringing the windows forward. The shell installs
// its window host at start-up; until then, or without one (no display, a build
// without GTK), pages open in the default browser, the file dialogs answer
// "cancelled" and questions cannot be asked.
#include <string>
#include <vector>

namespace fotaro {

// Patterns match file names ignoring case, and "*.*" matches every file, as
// in the Windows dialogs the interface was written for.
struct FileFilter {
    std::string name;                   // e.g. "PNG 图片"
    std::vector<std::string> patterns;  // e.g. {"*.png"}
};

// A filter pattern as a case-sensitive glob with the meaning above:
// "*.png" gives "*.[pP][nN][gG]", "*.*" gives "*".
std::string case_insensitive_glob(const std::string& pattern);

// The answer to a yes/no question; `unavailable` when no main window could ask it.
enum class Confirmation { yes, no, unavailable };

class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    // False when the page went to the browser instead.
    virtual bool open_url_in_child_window(const std::string& address) = 0;
    // The window's result, otherwise the result of the browser fall-back.
    virtual bool open_color_adjustment_window(const std::string& address) = 0;
    virtual void present_windows() = 0;
    virtual std::vector<std::string> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                                      bool allow_multiple) = 0;
    virtual std::vector<std::string> save_file_dialog(const std::string& title, const std::string& suggested_name,
                                                      const std::vector<FileFilter>& filters) = 0;
    virtual std::vector<std::string> folder_dialog(const std::string& title) = 0;
    // The same dialogs opened in start_folder ("" or a folder that is gone: the
    // host's choice). A host that cannot choose the folder shows them as above.
    virtual std::vector<std::string> save_file_dialog_in(const std::string& title, const std::string& suggested_name,
                                                         const std::vector<FileFilter>& filters,
                                                         const std::string& /*start_folder*/) {
        return save_file_dialog(title, suggested_name, filters);
    }
    virtual std::vector<std::string> folder_dialog_in(const std::string& title, const std::string& /*start_folder*/) {
        return folder_dialog(title);
    }
    // A host without a main window cannot ask; it keeps this answer.
    virtual Confirmation confirm_dialog(const std::string& /*title*/, const std::string& /*question*/) {
        return Confirmation::unavailable;
    }
};

// Installs the window host (null removes it). The host must outlive its use.
void install_window_requests(WindowRequests* host);

// Hands the address to the default browser; false (and a WARNING) when it refused.
bool open_url_in_browser(const std::string& address);

// The operations of the installed host, or their browser-only answers.
bool open_url_in_child_window(const std::string& address);
bool open_color_adjustment_window(const std::string& address);
void present_windows();
// Native dialogs of the main window; they block until the user answers. An
// empty list means cancelled, or no main window.
std::vector<std::string> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                          bool allow_multiple = false);
// They open in start_folder when one is given (see WindowRequests).
std::vector<std::string> save_file_dialog(const std::string& title, const std::string& suggested_name,
                                          const std::vector<FileFilter>& filters, const std::string& start_folder = "");
std::vector<std::string> folder_dialog(const std::string& title, const std::string& start_folder = "");
// A yes/no question in a modal dialog of the main window, "no" preselected; it
// blocks until the user answers. Closing the dialog counts as no.
Confirmation confirm_dialog(const std::string& title, const std::string& question);

}  // namespace fotaro
