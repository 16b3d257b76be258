// libFuzzer target for the update manifest code: the JSON reader, canonical
// bytes, manifest validation, the version grammar, the URL policy and the key
// text. Besides crashes and sanitizer reports it checks three properties:
// canonical bytes read back to themselves, a validated URL validates to
// itself, and a valid version ranks equal to itself.
#include "update/canonical_json.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"
#include "update/update_errors.h"
#include "update/update_url.h"
#include "update/version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace fotaro::update;

namespace {

[[noreturn]] void property_broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_document(std::string_view text) {
    ManifestJson document;
    try {
        document = decode_manifest_json(text);
    } catch (const ManifestValidationError&) {
        return;
    }
    try {
        std::string canonical = canonical_manifest_bytes(document);
        if (canonical_manifest_bytes(decode_manifest_json(canonical)) != canonical) {
            property_broken("canonical bytes are not stable", canonical);
        }
    } catch (const ManifestValidationError&) {
        // NaN-like values (numbers beyond the double range) cannot be written.
    }
    try {
        UpdateManifest manifest = parse_manifest(document);
        is_newer_version(manifest.minimum_supported_version(), manifest.version());
        for (const auto& [source_version, patch] : manifest.patches()) {
            if (!choose_patch(manifest, source_version, patch.base_sha256())) {
                property_broken("listed patch not chosen", source_version);
            }
        }
    } catch (const ManifestValidationError&) {
    }
}

void check_texts(std::string_view text) {
    try {
        std::string url = validate_update_url(text, {"updates.example.com", "::1"});
        if (validate_update_url(url, {"updates.example.com", "::1"}) != url) property_broken("URL not stable", url);
    } catch (const URLValidationError&) {
    }
    try {
        validate_version(text, "version");
        if (compare_versions(text, text) != 0) property_broken("version not equal to itself", text);
    } catch (const ManifestValidationError&) {
    }
    try {
        verify_manifest_signature("manifest", std::string(64, 'x'), text);
        property_broken("made-up signature verified", text);
    } catch (const SignatureVerificationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_document(text);
    check_texts(text);
    return 0;
}
