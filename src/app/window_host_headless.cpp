// The window host of a build without GTK: there are no windows, so every page
// opens in the default browser and the file dialogs answer "cancelled".
#ifndef FOTARO_WITH_GTK
#include "app/startup_splash.h"
#include "app/window_host.h"
#include "core/storage.h"

#include <stdexcept>

namespace fotaro {

bool has_window_host() { return false; }

void launch_main_window(int, StartupSplash*) { throw std::runtime_error("this build has no window host"); }

void reset_window_state() {}

void install_window_host() {}

std::filesystem::path get_startup_splash_path() { return get_base_path() / "assets" / "startup_splash.png"; }
std::unique_ptr<StartupSplash> show_startup_splash() { return nullptr; }

}  // namespace fotaro
#endif
