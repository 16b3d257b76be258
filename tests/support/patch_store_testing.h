#pragma once
// For tests: a static update version folder holding backend patches, its
// manifest signed as the update channel signs one. Test patches come from
// the test build (FOTARO_TEST_PATCHES/<variant>/patch.so).
#include "core/atomic_file.h"
#include "core/digest.h"
#include "update/canonical_json.h"
#include "update/manifest_json.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fotaro::update::testing {

// The raw signature of canonical manifest bytes.
using ManifestSigner = std::function<std::string(const std::string& canonical_bytes)>;

inline void write_test_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string test_patch_bytes(const std::string& variant) {
    return read_file_bytes(std::filesystem::path(FOTARO_TEST_PATCHES) / variant / "patch.so");
}

// Puts `bytes` at static/backend/<module>.so and answers its manifest entry.
inline nlohmann::ordered_json install_patch(const std::filesystem::path& version_dir, const std::string& module,
                                            const std::string& bytes) {
    const std::string path = "backend/" + module + ".so";
    write_test_file(version_dir / "static" / path, bytes);
    return {{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}, {"md5", md5_hex(bytes)}};
}

// Writes manifest.json (version 3.18, a base layer and a backend layer with
// `entries`) and manifest.sig.
inline void write_signed_manifest(const std::filesystem::path& version_dir, const nlohmann::ordered_json& entries,
                                  const ManifestSigner& sign) {
    using nlohmann::ordered_json;
    const ordered_json manifest = {
        {"version", "3.18"},
        {"layers",
         {{"base", {{"files", ordered_json::array({{{"path", "index.html"}, {"sha256", "00"}}})}}},
          {"backend", {{"files", entries}}}}}};
    const std::string text = manifest.dump(2);
    write_test_file(version_dir / "manifest.json", text);
    write_test_file(version_dir / "manifest.sig", sign(canonical_manifest_bytes(decode_manifest_json(text))));
}

}  // namespace fotaro::update::testing
