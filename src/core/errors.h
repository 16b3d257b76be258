#pragma once
// Validation errors: every check of outside input throws InvalidValue (or a kind
// derived from it) carrying the message the user sees. Routes answer these with
// status 400; anything else that escapes a route is an internal error (500).
#include <stdexcept>
#include <string>

namespace fotaro {

class InvalidValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace fotaro
