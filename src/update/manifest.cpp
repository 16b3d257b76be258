#include "update/manifest.h"

#include "core/text.h"
#include "update/update_errors.h"
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>

namespace fotaro::update {
namespace {

[[noreturn]] void invalid(const std::string& message) { throw ManifestValidationError(message); }

// --- checks of plain values, shared by the records and the parser ---

void check_non_empty_text(std::string_view text, const std::string& field) {
    if (is_blank(text)) invalid(field + " must be a non-empty string");
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string normalise_digest(std::string_view text, const std::string& field) {
    if (!is_sha256_hex(text)) invalid(field + " must be exactly 64 hexadecimal characters");
    return lower_ascii(text);
}

void check_algorithm(std::string_view algorithm, const std::string& field) {
    check_non_empty_text(algorithm, field + ".algorithm");
    if (algorithm != PATCH_ALGORITHM) invalid(field + ".algorithm must be " + std::string(PATCH_ALGORITHM));
}

void check_product(std::string_view product) {
    check_non_empty_text(product, "product");
    if (product != MANIFEST_PRODUCT) invalid("product must be exactly " + std::string(MANIFEST_PRODUCT));
}

std::string patch_field(std::string_view source_version) { return "patches['" + std::string(source_version) + "']"; }

void check_patch_result(const std::string& field, const PatchArtifact& patch, const Artifact& full) {
    if (patch.result_sha256() != full.sha256()) invalid(field + ".result_sha256 must match full.sha256");
}

// --- readers of JSON values ---

const ManifestJson::Object& object_value(const ManifestJson& value, const std::string& field) {
    const auto* members = value.get_if<ManifestJson::Object>();
    if (!members) invalid(field + " must be an object");
    return *members;
}

void reject_unknown_keys(const ManifestJson::Object& members, std::initializer_list<std::string_view> allowed,
                         const std::string& field) {
    std::set<std::string> unknown;  // byte order of UTF-8 is code-point order
    for (const auto& [key, value] : members) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.insert(key);
    }
    if (unknown.empty()) return;
    std::string names;
    for (const auto& key : unknown) names += (names.empty() ? "" : ", ") + key;
    invalid(field + " has unknown field(s): " + names);
}

const ManifestJson& required(const ManifestJson& object, std::string_view key, const std::string& field) {
    const ManifestJson* member = object.find(key);
    if (!member) invalid(field + " is missing required field " + std::string(key));
    return *member;
}

std::string non_empty_string(const ManifestJson& value, const std::string& field) {
    const auto* text = value.get_if<std::string>();
    if (!text) invalid(field + " must be a non-empty string");
    check_non_empty_text(*text, field);
    return *text;
}

// Sizes beyond 64 bits cannot describe a real file and are refused as well.
std::uint64_t positive_integer(const ManifestJson& value, const std::string& field) {
    const auto* integer = value.get_if<JsonInteger>();
    std::uint64_t number = 0;
    if (integer) {
        const std::string& digits = integer->digits;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || end != digits.data() + digits.size()) number = 0;
    }
    if (number == 0) invalid(field + " must be a positive integer");
    return number;
}

std::string digest(const ManifestJson& value, const std::string& field) {
    const auto* text = value.get_if<std::string>();
    return normalise_digest(text ? std::string_view(*text) : std::string_view(), field);
}

std::string version_value(const ManifestJson& value, const std::string& field) {
    const auto* text = value.get_if<std::string>();
    if (!text) invalid(field + " must be a non-empty string");
    return validate_version(*text, field);
}

Artifact read_artifact(const ManifestJson& value, const std::string& field) {
    reject_unknown_keys(object_value(value, field), {"url", "size", "sha256"}, field);
    std::string url = non_empty_string(required(value, "url", field), field + ".url");
    std::uint64_t size = positive_integer(required(value, "size", field), field + ".size");
    std::string sha256 = digest(required(value, "sha256", field), field + ".sha256");
    return Artifact(std::move(url), size, sha256, field);
}

PatchArtifact read_patch(const ManifestJson& value, const std::string& field) {
    reject_unknown_keys(object_value(value, field),
                        {"url", "size", "sha256", "algorithm", "base_sha256", "result_sha256"}, field);
    std::string algorithm = non_empty_string(required(value, "algorithm", field), field + ".algorithm");
    check_algorithm(algorithm, field);
    std::string url = non_empty_string(required(value, "url", field), field + ".url");
    std::uint64_t size = positive_integer(required(value, "size", field), field + ".size");
    std::string sha256 = digest(required(value, "sha256", field), field + ".sha256");
    std::string base = digest(required(value, "base_sha256", field), field + ".base_sha256");
    std::string result = digest(required(value, "result_sha256", field), field + ".result_sha256");
    return PatchArtifact(std::move(url), size, sha256, algorithm, base, result, field);
}

void check_schema_version(const ManifestJson& value) {
    const auto* integer = value.get_if<JsonInteger>();
    const auto* number = value.get_if<double>();
    bool equals_one = (integer && integer->digits == "1") || (number && *number == 1.0);
    if (!equals_one) invalid("schema_version must be 1");
}

}  // namespace

Artifact::Artifact(std::string url, std::uint64_t size, std::string_view sha256, std::string_view field)
    : url_(std::move(url)), size_(size) {
    std::string name(field);
    check_non_empty_text(url_, name + ".url");
    if (size_ == 0) invalid(name + ".size must be a positive integer");
    sha256_ = normalise_digest(sha256, name + ".sha256");
}

PatchArtifact::PatchArtifact(std::string url, std::uint64_t size, std::string_view sha256, std::string_view algorithm,
                             std::string_view base_sha256, std::string_view result_sha256, std::string_view field)
    : Artifact(std::move(url), size, sha256, field), algorithm_(algorithm) {
    std::string name(field);
    check_algorithm(algorithm_, name);
    base_sha256_ = normalise_digest(base_sha256, name + ".base_sha256");
    result_sha256_ = normalise_digest(result_sha256, name + ".result_sha256");
}

UpdateManifest::UpdateManifest(std::string product, std::string version, std::string minimum_supported_version,
                               bool mandatory, std::string release_notes, Artifact full, Patches patches)
    : product_(std::move(product)),
      version_(std::move(version)),
      minimum_supported_version_(std::move(minimum_supported_version)),
      mandatory_(mandatory),
      release_notes_(std::move(release_notes)),
      full_(std::move(full)),
      patches_(std::move(patches)) {
    for (const auto& [source_version, patch] : patches_) {
        validate_version(source_version, "patch source version");
        check_patch_result(patch_field(source_version), patch, full_);
    }
    check_product(product_);
    validate_version(version_, "version");
    validate_version(minimum_supported_version_, "minimum_supported_version");
}

const PatchArtifact* UpdateManifest::find_patch(std::string_view source_version) const {
    for (const auto& [key, patch] : patches_) {
        if (key == source_version) return &patch;
    }
    return nullptr;
}

UpdateManifest parse_manifest(const ManifestJson& document) {
    const std::string root = "manifest";
    reject_unknown_keys(object_value(document, root),
                        {"schema_version", "patches", "full", "mandatory", "release_notes", "product", "version",
                         "minimum_supported_version"},
                        root);
    check_schema_version(required(document, "schema_version", root));

    const ManifestJson& patches_value = required(document, "patches", root);
    UpdateManifest::Patches patches;
    for (const auto& [source_version, value] : object_value(patches_value, "patches")) {
        validate_version(source_version, "patch source version");
        patches.emplace_back(source_version, read_patch(value, patch_field(source_version)));
    }
    Artifact full = read_artifact(required(document, "full", root), "full");
    for (const auto& [source_version, patch] : patches) check_patch_result(patch_field(source_version), patch, full);

    const auto* mandatory = required(document, "mandatory", root).get_if<bool>();
    if (!mandatory) invalid("mandatory must be a boolean");
    const auto* release_notes = required(document, "release_notes", root).get_if<std::string>();
    if (!release_notes) invalid("release_notes must be a string");
    std::string product = non_empty_string(required(document, "product", root), "product");
    check_product(product);
    std::string version = version_value(required(document, "version", root), "version");
    std::string minimum =
        version_value(required(document, "minimum_supported_version", root), "minimum_supported_version");
    return UpdateManifest(std::move(product), std::move(version), std::move(minimum), *mandatory, *release_notes,
                          std::move(full), std::move(patches));
}

std::optional<PatchArtifact> choose_patch(const UpdateManifest& manifest, std::string_view current_version,
                                          std::string_view installed_sha256) {
    const PatchArtifact* patch = manifest.find_patch(current_version);
    if (!patch || !is_sha256_hex(installed_sha256)) return std::nullopt;
    if (lower_ascii(installed_sha256) != patch->base_sha256()) return std::nullopt;
    return *patch;
}

}  // namespace fotaro::update
