#pragma once
// The web-view profile shared by every window: one persistent web context whose
// cookies, local storage and caches live in settings_dir/webview-data and
// survive restarts; the folder is private to the user (mode 0700). Private mode
// and the developer tools are off. GTK builds
// only; call from the GTK thread.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace fotaro {

// settings_dir/webview-data.
std::filesystem::path get_window_storage_path();

// A new web view on the shared profile. The content manager (new when null)
// carries a window's script bridge.
WebKitWebView* new_profile_web_view(WebKitUserContentManager* content_manager = nullptr);

}  // namespace fotaro
