#pragma once
// What the window host's GTK pieces share among themselves (GTK builds only).
#include "core/window_requests.h"
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace fotaro::detail {

// Whether the main window's loop is running (any thread).
bool main_window_started();

// The main window while it is open, or null; GTK thread only.
GtkWindow* main_gtk_window();

// The main window's native file dialogs (file_dialogs_gtk.cpp); any thread.
std::vector<std::string> run_open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                              bool allow_multiple);
// start_folder: where the dialog opens ("": the user's home folder).
std::vector<std::string> run_save_file_dialog(const std::string& title, const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters,
                                              const std::string& start_folder = "");
std::vector<std::string> run_folder_dialog(const std::string& title, const std::string& start_folder = "");
// A yes/no question of the main window (file_dialogs_gtk.cpp); any thread.
Confirmation run_confirm_dialog(const std::string& title, const std::string& question);

// Installs the clipboard reader that works on the GTK thread (clipboard_host_gtk.cpp).
void install_clipboard_host();
// Tests only: called on the reading thread with what the GTK thread took from
// the clipboard, before it is converted (an empty function: nothing).
using ClipboardConversionHook = std::function<void(const platform::GtkClipboardData&)>;
void set_clipboard_conversion_hook_for_tests(ClipboardConversionHook hook);

// Installs the printer settings dialog that works on the GTK thread (printer_dialog_host_gtk.cpp).
void install_printer_dialog_host();

}  // namespace fotaro::detail
