#pragma once
// Test helper: the message of the error of type Error that `action` throws, or
// "<no error>" when it returns normally (any other exception escapes).
#include <string>

namespace fotaro::update::testing {

template <class Error, class Action>
std::string error_message(Action&& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace fotaro::update::testing
