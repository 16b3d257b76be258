#pragma once
// One budget for the large image buffers of the whole process: the editor's
// decodes and renders, print sheets, compliance checks and printing each
// reserve what a job will hold before they start it, so that many big jobs at
// once wait their turn instead of taking the machine's memory together.
//
// A job that does not fit waits up to the budget's wait while others finish,
// then fails with SystemBusy (routes answer 503, MESSAGE_SYSTEM_BUSY). A job
// larger than the whole budget runs when it would be alone. When the last
// reservation ends after large work, free heap memory goes back to the
// system (malloc_trim), so an idle service shrinks to about its start size;
// caches' reservations (try_reserve) do not keep the heap from that trim.
//
// Thread safety: any thread; a Reservation is released on the thread that
// destroys it.
#include "core/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stdexcept>

namespace fotaro {

inline constexpr const char* MESSAGE_SYSTEM_BUSY = "系统繁忙，请稍后重试";
inline constexpr std::size_t DEFAULT_IMAGE_MEMORY_BUDGET = std::size_t{1200} << 20;
inline constexpr std::chrono::milliseconds DEFAULT_IMAGE_MEMORY_WAIT{8000};
// Work of at least this much trims the heap when nothing else holds memory.
inline constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{32} << 20;

// The budget stayed full for the whole wait. Not a validation error.
class SystemBusy : public std::runtime_error {
public:
    SystemBusy() : std::runtime_error(MESSAGE_SYSTEM_BUSY) {}
};

class ImageMemoryBudget {
public:
    ImageMemoryBudget(std::size_t capacity_bytes, std::chrono::milliseconds wait);

    // Holds its bytes until destroyed or moved from.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();
        std::size_t bytes() const { return bytes_; }

    private:
        friend class ImageMemoryBudget;
        Reservation(ImageMemoryBudget* budget, std::size_t bytes, bool cache = false)
            : budget_(budget), bytes_(bytes), cache_(cache) {}
        void release();

        ImageMemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        bool cache_ = false;  // from try_reserve
    };

    // Throws SystemBusy after the wait. Not checked by the analysis: the
    // condition variable needs std::unique_lock, which carries no annotations.
    Reservation reserve(std::size_t bytes) NO_THREAD_SAFETY_ANALYSIS;
    // Without waiting: an empty reservation (bytes() == 0) when the bytes do
    // not fit now. For memory worth keeping only while there is room (caches).
    Reservation try_reserve(std::size_t bytes);
    std::size_t in_use();
    std::size_t capacity() const { return capacity_; }
    // For later reservations (tests shorten it).
    void set_wait(std::chrono::milliseconds wait);
    // After large buffers held outside any reservation went (a session's
    // proxy, say): gives free heap memory back when no reservation but
    // caches' is held.
    void trim_if_idle();

private:
    void release(std::size_t bytes, bool cache);

    const std::size_t capacity_;
    Mutex mutex_;
    std::chrono::milliseconds wait_ GUARDED_BY(mutex_);
    std::condition_variable_any released_;
    std::size_t in_use_ GUARDED_BY(mutex_) = 0;
    std::size_t cached_ GUARDED_BY(mutex_) = 0;      // the part of in_use_ held by caches
    std::size_t since_trim_ GUARDED_BY(mutex_) = 0;  // bytes reserved since the heap was last trimmed
};

// The process's budget: DEFAULT_IMAGE_MEMORY_BUDGET, DEFAULT_IMAGE_MEMORY_WAIT.
ImageMemoryBudget& image_memory_budget();

}  // namespace fotaro
