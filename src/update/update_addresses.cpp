#include "update/update_addresses.h"

#include "core/config.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/storage.h"
#include "core/text.h"
#include "update/update_url.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : std::string(trim_white_space(value));
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string configured_server_url() {
    try {
        const ordered_json config = load_config();
        const auto found = config.find("update_server_url");
        if (found != config.end() && found->is_string())
            return std::string(trim_white_space(found->get<std::string>()));
    } catch (const std::exception& error) {
        logger().warning(std::string("config.json unreadable for update_server_url: ") + error.what());
    }
    return "";
}

std::string full_channel_base() {
    std::string base = environment("FOTARO_FULL_UPDATE_BASE_URL");
    if (base.empty()) base = std::string(trim_white_space(deployment_settings().admin_server_url));
    return without_trailing_slashes(base);
}

std::string full_channel_url(const char* variable, const char* path) {
    const std::string url = environment(variable);
    return url.empty() ? full_channel_base() + path : url;
}

// The lower-cased host of a URL, or "" when it has none that can be read.
std::string host_of(const std::string& url) {
    try {
        std::string host = detail::summarise_url(url).host;
        for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return host;
    } catch (const std::invalid_argument& error) {
        logger().debug(std::string("An update address has no readable host: ") + error.what());
        return "";
    }
}

}  // namespace

std::string update_server_url() {
    std::string url = environment("FOTARO_UPDATE_SERVER_URL");
    if (url.empty()) url = configured_server_url();
    if (url.empty()) url = std::string(trim_white_space(deployment_settings().admin_server_url));
    return without_trailing_slashes(url);
}

std::string full_update_manifest_url() { return full_channel_url("FOTARO_FULL_UPDATE_URL", FULL_UPDATE_MANIFEST_PATH); }

std::string full_update_signature_url() {
    return full_channel_url("FOTARO_FULL_UPDATE_SIG_URL", FULL_UPDATE_SIGNATURE_PATH);
}

std::set<std::string> full_update_allowed_hosts() {
    std::set<std::string> hosts;
    for (const std::string& url : {deployment_settings().admin_server_url, update_server_url(),
                                   full_update_manifest_url(), full_update_signature_url()}) {
        if (std::string host = host_of(url); !host.empty()) hosts.insert(host);
    }
    return hosts;
}

std::string load_update_public_key(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::ifstream in(folder / "update_public_key.txt", std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        if (!in.bad() && !is_blank(text.str())) return std::string(trim_white_space(text.str()));
    }
    throw std::runtime_error("update public key missing");
}

fs::path running_executable() { return fs::read_symlink("/proc/self/exe"); }

std::vector<fs::path> update_public_key_folders() {
    const StoragePaths& paths = storage_paths();
    return {paths.exe_dir, paths.base_path, running_executable().parent_path()};
}

fs::path get_update_dir() { return storage_paths().settings_dir / "update"; }

}  // namespace fotaro::update
