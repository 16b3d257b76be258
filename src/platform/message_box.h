#pragma once
// A blocking error box.
#include <string>

namespace fotaro::platform {

// Shows a modal error dialog with an OK button when a display is reachable;
// false when it could not be shown. Call on the thread that runs GTK.
bool show_error_box(const std::string& title, const std::string& message);

// Brings the error box forward if one is showing; any thread, never blocks.
void present_error_box();

}  // namespace fotaro::platform
