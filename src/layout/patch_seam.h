#pragma once
// A replaceable entry point: the backend patch loader puts its dispatcher in
// place of a built-in function. The dispatcher answers for the function
// entirely: it falls back to the built-in one itself, so an error it lets
// through (the built-in function's own) reaches the caller unchanged.
#include <functional>
#include <mutex>
#include <utility>

namespace fotaro::layout {

template <typename Signature>
class PatchSeam;

template <typename Result, typename... Args>
class PatchSeam<Result(Args...)> {
public:
    using Function = std::function<Result(Args...)>;

    explicit PatchSeam(Result (*builtin)(Args...)) : builtin_(builtin) {}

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
        return replacement ? replacement(args...) : builtin_(args...);
    }

private:
    Result (*builtin_)(Args...);
    mutable std::mutex mutex_;
    Function replacement_;  // Guarded by mutex_.
};

}  // namespace fotaro::layout
