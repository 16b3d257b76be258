#include "platform/message_box.h"

#ifdef FOTARO_WITH_GTK
#include "platform/window_raise.h"

#include <gtk/gtk.h>
#endif

namespace fotaro::platform {

#ifdef FOTARO_WITH_GTK
namespace {

GtkWidget* showing_box = nullptr;  // the box while it is shown; GTK thread only

gboolean present_showing_box(gpointer) {
    if (showing_box) present_gtk_window(GTK_WINDOW(showing_box));
    return G_SOURCE_REMOVE;
}

}  // namespace

// Called on the main thread before the window host runs its loop.
bool show_error_box(const std::string& title, const std::string& message) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    showing_box = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    showing_box = nullptr;
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

// The box's loop runs the request on the GTK thread; with no box showing it
// does nothing whenever the loop gets to it.
void present_error_box() { g_idle_add(present_showing_box, nullptr); }
#else
bool show_error_box(const std::string&, const std::string&) { return false; }
void present_error_box() {}
#endif

}  // namespace fotaro::platform
