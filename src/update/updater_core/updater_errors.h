#pragma once
// The failures of an update transaction. Each carries a readable text that is
// also stored as the transaction's `error`; the updater's main program turns the
// kind into its exit status.
#include <stdexcept>

namespace fotaro::updater {

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A candidate executable could not be produced (patch or full download).
class PatchFailed : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// The installed executable could not be replaced safely, or the transaction
// ended without the new version.
class ReplacementFailed : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// The new executable did not report a matching healthy state in time.
class HealthCheckFailed : public UpdateError {
public:
    using UpdateError::UpdateError;
};

}  // namespace fotaro::updater
