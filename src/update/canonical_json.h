#pragma once
// The canonical byte form that static-update manifests are signed over: compact
// JSON with members sorted by code point, non-ASCII text written raw, integers
// with their exact value and other numbers in the shortest round-trip form.
#include "update/manifest_json.h"

#include <string>

namespace fotaro::update {

// UTF-8 bytes, no trailing newline. Throws ManifestValidationError
// "manifest cannot be encoded as canonical JSON: ..." for values JSON cannot
// hold (NaN, infinities, text that is not UTF-8).
std::string canonical_manifest_bytes(const ManifestJson& document);

// The form a manifest is kept in on disk: members in document order, indented
// by two spaces, non-ASCII text raw, numbers as canonical_manifest_bytes writes
// them, so decoding it gives back the same canonical bytes.
std::string stored_manifest_text(const ManifestJson& document);

// The canonical text of one double: "1.0", "0.0001", "1e-05", "1e+16", "1.5e+20".
// The value must be finite.
std::string canonical_double_text(double value);

}  // namespace fotaro::update
