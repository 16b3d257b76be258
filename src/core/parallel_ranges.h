#pragma once
// Splits a run of independent items over the machine's cores.
#include <cstddef>
#include <functional>

namespace fotaro {

// Calls work(begin, end) on disjoint ranges that together cover [0, count), one
// range per core (at most), each at least min_per_range long; the calling
// thread takes one range itself. Returns when all are done and rethrows the
// first exception any range threw.
void parallel_ranges(std::size_t count, std::size_t min_per_range,
                     const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace fotaro
