// Counts heap allocations of the whole benchmark process, every thread
// included: the benchmark binary interposes malloc and its relatives (and
// with them operator new, which allocates through malloc).
#ifndef JOULEBRAKE_BENCH_ALLOC_COUNT_H
#define JOULEBRAKE_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace jb::bench {

// Counting is off until armed; the count starts again at 0 on each arming.
void arm_allocation_count();
// Stops counting and returns the allocations made since arming.
uint64_t disarm_allocation_count();

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_ALLOC_COUNT_H
