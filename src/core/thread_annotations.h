#pragma once
// Lock annotations for clang's -Wthread-safety analysis (scripts/check-thread-safety.sh).
// Under clang they become the capability attributes; under other compilers
// (the build's g++) they expand to nothing and change no code.
//
//   CAPABILITY(name)      a type that is a lock
//   SCOPED_CAPABILITY     a type whose object holds a lock for its lifetime
//   GUARDED_BY(mutex)     a member or global read and written only with mutex held
//   PT_GUARDED_BY(mutex)  the object a pointer points to is guarded by mutex
//   REQUIRES(mutex...)    the caller holds the locks
//   EXCLUDES(mutex...)    the caller does not hold them (the function takes them)
//   ACQUIRE / RELEASE     the function takes / gives back the lock (none: *this)
//   TRY_ACQUIRE(result)   takes the lock when it returns result
//   RETURN_CAPABILITY(m)  the function returns a reference to the lock m
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked (say why beside it)

#if defined(__clang__)
#define FOTARO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FOTARO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FOTARO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FOTARO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FOTARO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FOTARO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FOTARO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FOTARO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FOTARO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FOTARO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FOTARO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FOTARO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FOTARO_THREAD_ANNOTATION(no_thread_safety_analysis)
