#pragma once
// A replaceable entry point: a backend patch may put its own function in place
// of a built-in one. When the replacement throws, the failure is logged and the
// built-in function runs with the same arguments.
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/logging.h"

namespace fotaro {

template <typename Signature>
class PatchSeam;

template <typename Result, typename... Args>
class PatchSeam<Result(Args...)> {
public:
    using Function = std::function<Result(Args...)>;

    // `name` names the seam in log lines ("layout_engine").
    PatchSeam(const char* name, Result (*builtin)(Args...)) : name_(name), builtin_(builtin) {}

    // An empty function restores the built-in one. Safe while calls run.
    void replace(Function replacement) {
        std::lock_guard lock(mutex_);
        replacement_ = std::move(replacement);
    }

    Result operator()(Args... args) const {
        Function replacement;
        {
            std::lock_guard lock(mutex_);
            replacement = replacement_;
        }
        if (replacement) {
            try {
                return replacement(args...);
            } catch (const std::exception& error) {
                logger().warning(std::string(name_) + " patch failed, using the built-in function: " + error.what());
            }
        }
        return builtin_(args...);
    }

private:
    const char* name_;
    Result (*builtin_)(Args...);
    mutable std::mutex mutex_;
    Function replacement_;  // Guarded by mutex_.
};

}  // namespace fotaro
