#pragma once
// Where the update channels live and what they may reach: the update server
// address, the full-update manifest and signature URLs, the approved hosts and
// the update public key. By default all of it points at the administration
// server of the deployment settings; the environment and config.json may
// point it elsewhere.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fotaro::update {

inline constexpr const char* FULL_UPDATE_MANIFEST_PATH = "/releases/fotaro/full/client_manifest.json";
inline constexpr const char* FULL_UPDATE_SIGNATURE_PATH = "/releases/fotaro/full/client_manifest.sig";

// FOTARO_UPDATE_SERVER_URL when set and not empty, else config.json's
// update_server_url when not empty, else the administration server; trimmed,
// without trailing "/".
std::string update_server_url();
// FOTARO_FULL_UPDATE_URL (trimmed) when set and not empty, else the base of the
// full channel (FOTARO_FULL_UPDATE_BASE_URL or the administration server) + path.
std::string full_update_manifest_url();
// The same with FOTARO_FULL_UPDATE_SIG_URL.
std::string full_update_signature_url();
// The administration server's host, plus the lower-cased hosts of the three
// addresses above (an address without a readable host adds nothing).
std::set<std::string> full_update_allowed_hosts();

// The text of the first update_public_key.txt in `folders` that exists and
// holds non-blank text, trimmed. Throws std::runtime_error "update public key
// missing" when there is none.
std::string load_update_public_key(const std::vector<std::filesystem::path>& folders);
// The folders the program looks in: the installation folder, the resource
// folder and the folder of the running executable.
std::vector<std::filesystem::path> update_public_key_folders();

// The update store: update/ in the settings folder.
std::filesystem::path get_update_dir();
// The path of the running executable.
std::filesystem::path running_executable();

}  // namespace fotaro::update
