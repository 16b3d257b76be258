#pragma once
// The full-update manifest: one JSON object with a detached Ed25519 signature,
// turned into immutable records by parse_manifest. Typical use on raw bytes:
//   verify_manifest_signature(bytes, signature, key_text);
//   UpdateManifest manifest = parse_manifest(decode_manifest_json(bytes));
#include "update/manifest_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fotaro::update {

inline constexpr std::string_view MANIFEST_PRODUCT = "fotaro-app";
inline constexpr std::string_view PATCH_ALGORITHM = "xdelta3";

// A file to download. The constructor validates; `field` names the artifact in
// messages ("full", "patches['3.16']").
class Artifact {
public:
    Artifact(std::string url, std::uint64_t size, std::string_view sha256, std::string_view field = "artifact");

    // Exactly as written in the manifest; the caller applies validate_update_url.
    const std::string& url() const { return url_; }
    std::uint64_t size() const { return size_; }
    // 64 lower-case hex digits.
    const std::string& sha256() const { return sha256_; }

private:
    std::string url_;
    std::uint64_t size_;
    std::string sha256_;
};

// A differential xdelta3 patch from one installed build to the full artifact.
class PatchArtifact : public Artifact {
public:
    PatchArtifact(std::string url, std::uint64_t size, std::string_view sha256, std::string_view algorithm,
                  std::string_view base_sha256, std::string_view result_sha256, std::string_view field = "patch");

    const std::string& algorithm() const { return algorithm_; }
    // Lower-case digest of the installed executable the patch applies to.
    const std::string& base_sha256() const { return base_sha256_; }
    // Lower-case digest of the executable the patch produces.
    const std::string& result_sha256() const { return result_sha256_; }

private:
    std::string algorithm_;
    std::string base_sha256_;
    std::string result_sha256_;
};

class UpdateManifest {
public:
    // Source version -> patch, in document order.
    using Patches = std::vector<std::pair<std::string, PatchArtifact>>;

    // Validates the values and their relations (see parse_manifest for messages).
    UpdateManifest(std::string product, std::string version, std::string minimum_supported_version, bool mandatory,
                   std::string release_notes, Artifact full, Patches patches);

    static constexpr int schema_version() { return 1; }
    const std::string& product() const { return product_; }
    const std::string& version() const { return version_; }
    // Carried to the update check answer; not enforced here.
    const std::string& minimum_supported_version() const { return minimum_supported_version_; }
    bool mandatory() const { return mandatory_; }
    const std::string& release_notes() const { return release_notes_; }
    const Artifact& full() const { return full_; }
    const Patches& patches() const { return patches_; }
    // The patch listed under exactly this source version, or nullptr.
    const PatchArtifact* find_patch(std::string_view source_version) const;

private:
    std::string product_;
    std::string version_;
    std::string minimum_supported_version_;
    bool mandatory_;
    std::string release_notes_;
    Artifact full_;
    Patches patches_;
};

// Validates a decoded manifest document and builds its records. The first
// failing check throws ManifestValidationError with the user-facing message.
UpdateManifest parse_manifest(const ManifestJson& document);

// The patch to use for this installation, or nothing (download the full
// artifact): the source version must match a patch key exactly and the
// installed digest (64 hex digits, any case) must equal its base_sha256.
std::optional<PatchArtifact> choose_patch(const UpdateManifest& manifest, std::string_view current_version,
                                          std::string_view installed_sha256);

}  // namespace fotaro::update
