#include "core/image_memory_budget.h"

#include <malloc.h>

#include <utility>

namespace fotaro {

ImageMemoryBudget::ImageMemoryBudget(std::size_t capacity_bytes, std::chrono::milliseconds wait)
    : capacity_(capacity_bytes), wait_(wait) {}

ImageMemoryBudget::Reservation ImageMemoryBudget::reserve(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // A job larger than the whole budget may run alone.
    const auto fits = [&]() NO_THREAD_SAFETY_ANALYSIS { return in_use_ == 0 || in_use_ + bytes <= capacity_; };
    if (!released_.wait_for(lock, wait_, fits)) throw SystemBusy();
    in_use_ += bytes;
    since_trim_ += bytes;
    return Reservation(this, bytes);
}

ImageMemoryBudget::Reservation ImageMemoryBudget::try_reserve(std::size_t bytes) {
    MutexLock lock(mutex_);
    if (bytes == 0 || in_use_ + bytes > capacity_) return {};
    in_use_ += bytes;
    cached_ += bytes;
    return Reservation(this, bytes, true);
}

void ImageMemoryBudget::set_wait(std::chrono::milliseconds wait) {
    MutexLock lock(mutex_);
    wait_ = wait;
}

void ImageMemoryBudget::trim_if_idle() {
    {
        MutexLock lock(mutex_);
        if (in_use_ != cached_) return;
        since_trim_ = 0;
    }
    malloc_trim(0);
}

std::size_t ImageMemoryBudget::in_use() {
    MutexLock lock(mutex_);
    return in_use_;
}

void ImageMemoryBudget::release(std::size_t bytes, bool cache) {
    bool trim = false;
    {
        MutexLock lock(mutex_);
        in_use_ -= bytes;
        if (cache) cached_ -= bytes;
        if (in_use_ == cached_ && since_trim_ >= TRIM_AFTER_BYTES) {
            since_trim_ = 0;
            trim = true;
        }
    }
    released_.notify_all();
    // Outside the lock: trimming walks every arena and may take milliseconds.
    if (trim) malloc_trim(0);
}

ImageMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      cache_(std::exchange(other.cache_, false)) {}

ImageMemoryBudget::Reservation& ImageMemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        cache_ = std::exchange(other.cache_, false);
    }
    return *this;
}

ImageMemoryBudget::Reservation::~Reservation() { release(); }

void ImageMemoryBudget::Reservation::release() {
    if (budget_ != nullptr) budget_->release(bytes_, cache_);
    budget_ = nullptr;
    bytes_ = 0;
    cache_ = false;
}

ImageMemoryBudget& image_memory_budget() {
    static ImageMemoryBudget budget(DEFAULT_IMAGE_MEMORY_BUDGET, DEFAULT_IMAGE_MEMORY_WAIT);
    return budget;
}

}  // namespace fotaro
