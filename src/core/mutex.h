#pragma once
// Mutexes that clang's -Wthread-safety analysis understands. libstdc++'s
// std::mutex and std::lock_guard carry no annotations, so the analysis cannot
// see them take or give back a lock; these thin wrappers can.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void add() { MutexLock lock(mutex_); ++count_; }
//
// Both types also meet BasicLockable (lock/unlock), so std::lock_guard and
// std::unique_lock still work on them, unchecked.
#include "core/thread_annotations.h"

#include <mutex>

namespace fotaro {

template <typename StandardMutex>
class CAPABILITY("mutex") AnnotatedMutex {
public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    StandardMutex mutex_;
};

// Holds a lock from construction to destruction.
template <typename M>
class SCOPED_CAPABILITY AnnotatedLock {
public:
    explicit AnnotatedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~AnnotatedLock() RELEASE() { mutex_.unlock(); }
    AnnotatedLock(const AnnotatedLock&) = delete;
    AnnotatedLock& operator=(const AnnotatedLock&) = delete;

private:
    M& mutex_;
};

using Mutex = AnnotatedMutex<std::mutex>;
using MutexLock = AnnotatedLock<Mutex>;

// Re-entrant: the thread that holds it may lock it again (a callback made under
// the lock may call back into the object). The analysis models it as a plain
// mutex: it checks that guarded state is touched only under the lock, and it
// would report a second lock taken in the same function, which code using this
// type therefore does not do; re-entry through a callback is out of its sight.
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;
using RecursiveMutexLock = AnnotatedLock<RecursiveMutex>;

}  // namespace fotaro
