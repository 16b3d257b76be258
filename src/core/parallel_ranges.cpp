#include "core/parallel_ranges.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace fotaro {
namespace {

// The cores this process may run on (taskset, cgroups): more threads than
// that only take turns.
std::size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void parallel_ranges(std::size_t count, std::size_t min_per_range,
                     const std::function<void(std::size_t, std::size_t)>& work) {
    static const std::size_t cores = usable_cores();
    const std::size_t by_size = std::max<std::size_t>(1, count / std::max<std::size_t>(1, min_per_range));
    const std::size_t ranges = std::min(cores, by_size);
    if (ranges <= 1) {
        if (count > 0) work(0, count);
        return;
    }

    std::vector<std::exception_ptr> errors(ranges);
    auto run = [&](std::size_t index) {
        const std::size_t begin = count * index / ranges;
        const std::size_t end = count * (index + 1) / ranges;
        try {
            work(begin, end);
        } catch (...) {
            errors[index] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t index = 1; index < ranges; ++index) helpers.emplace_back(run, index);
    run(0);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace fotaro
