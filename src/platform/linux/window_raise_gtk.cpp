#include "platform/window_raise.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace fotaro::platform {

void present_gtk_window(GtkWindow* window) {
    gtk_window_deiconify(window);
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Window managers weigh a raise request by its time stamp; "now" on the
    // X server counts as a fresh user request.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
    gtk_window_present_with_time(window, time);
}

}  // namespace fotaro::platform
