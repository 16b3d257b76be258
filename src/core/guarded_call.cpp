#include "core/guarded_call.h"

#include "core/mutex.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace fotaro {
namespace {

constexpr std::size_t MESSAGE_BYTES = 512;
// Mappings up to this size are kept for the next call: their pages are then
// already in place, where a fresh shared page costs a fault when first written
// (a preview's answer is a few thousand pages).
constexpr std::size_t KEEP_MAPPING_BYTES = std::size_t{32} << 20;
constexpr std::size_t MAX_KEPT_MAPPINGS = 2;

// The start of the shared mapping; the answer follows it.
struct Header {
    std::int32_t done;  // 1 answer written, 2 the function threw
    std::uint64_t size;
    char message[MESSAGE_BYTES];
};

void copy_message(Header& header, const char* text) {
    std::strncpy(header.message, text, MESSAGE_BYTES - 1);
    header.message[MESSAGE_BYTES - 1] = '\0';
}

struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
};

Mutex kept_mutex;
std::vector<Mapping> kept_mappings GUARDED_BY(kept_mutex);

// A shared anonymous mapping of at least length bytes; none when mmap fails.
std::optional<Mapping> take_mapping(std::size_t length) {
    {
        MutexLock lock(kept_mutex);
        auto found = std::find_if(kept_mappings.begin(), kept_mappings.end(),
                                  [&](const Mapping& kept) { return kept.length >= length; });
        if (found != kept_mappings.end()) {
            const Mapping mapping = *found;
            kept_mappings.erase(found);
            return mapping;
        }
    }
    const std::size_t rounded = length <= KEEP_MAPPING_BYTES ? KEEP_MAPPING_BYTES : length;
    void* base = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
    return Mapping{base, rounded};
}

void give_back(const Mapping& mapping) {
    {
        MutexLock lock(kept_mutex);
        if (mapping.length <= KEEP_MAPPING_BYTES && kept_mappings.size() < MAX_KEPT_MAPPINGS) {
            kept_mappings.push_back(mapping);
            return;
        }
    }
    munmap(mapping.base, mapping.length);
}

[[noreturn]] void run_helper(const GuardedWork& work, Header& header, char* out, std::size_t capacity) {
    // A crash here should not spend seconds writing a core file of the whole service.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A fault ends the helper by its signal: handlers the service installed
    // (crash reports, sanitizers) are the service's, not this call's.
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(fault, SIG_DFL);
    try {
        header.size = work(out, capacity);
        header.done = 1;
    } catch (const std::exception& error) {
        copy_message(header, error.what());
        header.done = 2;
    } catch (...) {
        copy_message(header, "unknown exception");
        header.done = 2;
    }
    _exit(0);
}

// Waits for the helper's end up to the limit; false when it did not end.
bool wait_for_end(pid_t pid, std::chrono::milliseconds time_limit, int& status) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        const auto deadline = std::chrono::steady_clock::now() + time_limit;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            polled = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        } while (polled < 0 && errno == EINTR);
        close(pidfd);
        if (polled == 0) return false;
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

GuardedAnswer run_guarded(const GuardedWork& work, std::size_t capacity, std::chrono::milliseconds time_limit) {
    const std::optional<Mapping> mapping = take_mapping(sizeof(Header) + capacity);
    if (!mapping) return {GuardedFailure::unavailable, {}, std::string("mmap failed: ") + std::strerror(errno)};
    auto& header = *static_cast<Header*>(mapping->base);
    header.done = 0;
    header.size = 0;
    char* out = static_cast<char*>(mapping->base) + sizeof(Header);

    GuardedAnswer answer;
    const pid_t pid = fork();
    if (pid < 0) {
        answer = {GuardedFailure::unavailable, {}, std::string("fork failed: ") + std::strerror(errno)};
    } else if (pid == 0) {
        run_helper(work, header, out, capacity);
    } else {
        int status = 0;
        if (!wait_for_end(pid, time_limit, status)) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            answer = {GuardedFailure::timed_out, {}, "no answer within " + std::to_string(time_limit.count()) + " ms"};
        } else if (WIFSIGNALED(status)) {
            answer = {GuardedFailure::crashed, {}, std::string("ended by signal ") + strsignal(WTERMSIG(status))};
        } else if (header.done == 2) {
            answer = {GuardedFailure::failed, {}, header.message};
        } else if (header.done != 1 || header.size > capacity) {
            answer = {GuardedFailure::crashed, {}, "ended without an answer"};
        } else {
            answer.bytes.assign(out, header.size);
        }
    }
    give_back(*mapping);
    return answer;
}

}  // namespace fotaro
