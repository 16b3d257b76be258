#include "app/web_profile.h"
#include "core/logging.h"
#include "core/storage.h"

#include <filesystem>

namespace fotaro {
namespace {

WebKitWebContext* create_web_context() {
    std::filesystem::path folder = get_window_storage_path();
    // Cookies and local storage of the interface stay with the user: WebKit
    // creates its files with modes of its own, so the folders keep others out.
    try {
        create_private_directory(folder);
        create_private_directory(folder / "cache");
    } catch (const std::filesystem::filesystem_error& error) {
        logger().warning("Cannot create the web-view profile folder " + folder.string() + ": " + error.what());
    }

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", (folder / "cache").c_str(), nullptr);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    webkit_cookie_manager_set_persistent_storage(cookies, (folder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
}

WebKitWebContext* shared_web_context() {
    static WebKitWebContext* context = create_web_context();  // lives as long as the process
    return context;
}

WebKitSettings* shared_settings() {
    static WebKitSettings* settings =
        webkit_settings_new_with_settings("enable-developer-extras", FALSE, "enable-javascript", TRUE, nullptr);
    return settings;
}

}  // namespace

std::filesystem::path get_window_storage_path() { return storage_paths().settings_dir / "webview-data"; }

WebKitWebView* new_profile_web_view(WebKitUserContentManager* content_manager) {
    WebKitUserContentManager* manager = content_manager ? content_manager : webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_web_context(), "settings",
                                              shared_settings(), "user-content-manager", manager, nullptr));
    if (!content_manager) g_object_unref(manager);  // the view holds its own reference
    return view;
}

}  // namespace fotaro
