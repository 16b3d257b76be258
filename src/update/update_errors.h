#pragma once
// The error family of update manifests, signatures and update URLs. All of them
// are validation errors: they carry the message that is reported to the user.
#include "core/errors.h"

namespace fotaro::update {

class UpdateManifestError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// The data does not satisfy the manifest schema (or is not JSON at all).
class ManifestValidationError : public UpdateManifestError {
public:
    using UpdateManifestError::UpdateManifestError;
};

// The signing material is unusable or the signature does not verify.
class SignatureVerificationError : public UpdateManifestError {
public:
    using UpdateManifestError::UpdateManifestError;
};

// An update URL breaks the download policy.
class URLValidationError : public UpdateManifestError {
public:
    using UpdateManifestError::UpdateManifestError;
};

}  // namespace fotaro::update
