#pragma once
// Bringing a GTK window to the front (GTK builds only).
#include <gtk/gtk.h>

namespace fotaro::platform {

// Restores the window and raises it as if the user asked for it; GTK thread only.
void present_gtk_window(GtkWindow* window);

}  // namespace fotaro::platform
