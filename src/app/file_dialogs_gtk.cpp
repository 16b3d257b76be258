// The file dialogs and yes/no questions of the main window. The file dialogs
// are GtkFileChooserNative dialogs: inside a sandbox (or with GTK_USE_PORTAL=1)
// GTK shows the desktop portal's chooser, elsewhere its own
// GtkFileChooserDialog; questions are modal GtkMessageDialogs. A request thread
// asks the GTK thread to show the dialog and waits until the user answers; the
// dialog itself never blocks the GTK loop.
#include "app/gtk_thread.h"
#include "app/window_host.h"
#include "app/window_host_internal.h"
#include "core/logging.h"

#include <memory>

namespace fotaro {
namespace {

using Chosen = std::shared_ptr<std::vector<std::string>>;

struct DialogRequest {
    GtkFileChooserAction action;
    std::string title;
    std::string suggested_name;
    const std::vector<FileFilter>* filters;
    bool allow_multiple;
    std::string start_folder;  // "" for none
};

struct PendingAnswer {
    Chosen chosen;  // shared: a waiter released early must not be written to
    GtkFinish finish;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<PendingAnswer*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next)
            answer->chosen->emplace_back(static_cast<char*>(item->data));
        g_slist_free_full(files, g_free);
    }
    answer->finish(nullptr);
    g_object_unref(dialog);  // the reference taken when the dialog was made
}

void release_answer(gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); }

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& wanted : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const std::string& pattern : wanted.patterns)
            gtk_file_filter_add_pattern(filter, case_insensitive_glob(pattern).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Shows the dialog on the GTK thread; finish is called when the user answers.
void show_dialog(const DialogRequest& request, const Chosen& chosen, const GtkFinish& finish) {
    GtkWindow* parent = detail::main_gtk_window();
    if (!parent) {
        finish(nullptr);
        return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), parent, request.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, *request.filters);
    if (request.action == GTK_FILE_CHOOSER_ACTION_OPEN)
        gtk_file_chooser_set_select_multiple(chooser, request.allow_multiple);
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    // A dialog left to itself opens in "Recent" (where a typed path does
    // nothing) or the process's working folder: it starts in a real folder.
    if (request.action != GTK_FILE_CHOOSER_ACTION_OPEN) {
        const std::string folder =
            !request.start_folder.empty() && g_file_test(request.start_folder.c_str(), G_FILE_TEST_IS_DIR)
                ? request.start_folder
                : g_get_home_dir();
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingAnswer{chosen, finish},
                          release_answer, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::vector<std::string> run_dialog(const DialogRequest& request) {
    if (!detail::main_window_started()) return {};
    auto chosen = std::make_shared<std::vector<std::string>>();
    try {
        call_on_gtk_thread_async([&request, chosen](GtkFinish finish) { show_dialog(request, chosen, finish); });
    } catch (const GtkHostStopped&) {
        return {};
    } catch (const std::exception& error) {
        logger().error(std::string("File dialog failed: ") + error.what());
        return {};
    }
    return *chosen;
}

// The user's answer to a question; shared like Chosen.
using Answer = std::shared_ptr<Confirmation>;

struct PendingConfirmation {
    Answer answer;
    GtkFinish finish;
};

void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingConfirmation*>(data);
    *pending->answer = response == GTK_RESPONSE_YES ? Confirmation::yes : Confirmation::no;
    pending->finish(nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void release_confirmation(gpointer data, GClosure*) { delete static_cast<PendingConfirmation*>(data); }

// Shows the question on the GTK thread, modal to the main window, with "no" as
// the default button (Enter does not agree by accident).
void show_confirmation(const std::string& title, const std::string& question, const Answer& answer,
                       const GtkFinish& finish) {
    GtkWindow* parent = detail::main_gtk_window();
    if (!parent) {
        finish(nullptr);
        return;
    }
    const auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_confirm_response), new PendingConfirmation{answer, finish},
                          release_confirmation, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

namespace detail {

Confirmation run_confirm_dialog(const std::string& title, const std::string& question) {
    if (!detail::main_window_started()) return Confirmation::unavailable;
    auto answer = std::make_shared<Confirmation>(Confirmation::unavailable);
    try {
        call_on_gtk_thread_async(
            [&title, &question, answer](GtkFinish finish) { show_confirmation(title, question, answer, finish); });
    } catch (const GtkHostStopped&) {
        return Confirmation::unavailable;
    } catch (const std::exception& error) {
        logger().error(std::string("Confirmation dialog failed: ") + error.what());
        return Confirmation::unavailable;
    }
    return *answer;
}

std::vector<std::string> run_open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                              bool allow_multiple) {
    return run_dialog({GTK_FILE_CHOOSER_ACTION_OPEN, title, "", &filters, allow_multiple, ""});
}

std::vector<std::string> run_save_file_dialog(const std::string& title, const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters, const std::string& start_folder) {
    return run_dialog({GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, &filters, false, start_folder});
}

std::vector<std::string> run_folder_dialog(const std::string& title, const std::string& start_folder) {
    static const std::vector<FileFilter> no_filters;
    return run_dialog({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", &no_filters, false, start_folder});
}

}  // namespace detail
}  // namespace fotaro
