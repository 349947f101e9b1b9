/*
 * Puts its own malloc family in front of glibc's: a counted call adds one to a shared atomic while
 * a flag is up, then goes on to the matching __libc_ entry point. Arming zeroes the count before
 * it raises the flag, and disarming lowers the flag before it reads the count, so the two calls
 * bracket the measured stretch in that order. Frees pass through uncounted.
 */
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

// glibc's own entry points, which its malloc family forwards to.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> allocations{0};

void note_allocation() {
    // A plain tally needs no ordering between threads, but calls in flight while the flag changes
    // may fall on either side.
    if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

bool valid_alignment(std::size_t alignment) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
    // is refused.
    return alignment >= sizeof(void *) && (alignment & (alignment - 1)) == 0;
}

}  // namespace

namespace jb::bench {

void arm_allocation_count() {
    allocations.store(0, std::memory_order_relaxed);
    armed.store(true, std::memory_order_seq_cst);
}

uint64_t disarm_allocation_count() {
    armed.store(false, std::memory_order_seq_cst);
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace jb::bench

extern "C" {

void *malloc(std::size_t size) noexcept {
    note_allocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept {
    note_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) noexcept {
    // Counts as one allocation even when the block grows in place.
    note_allocation();
    return __libc_realloc(pointer, size);
}

void free(void *pointer) noexcept {
    __libc_free(pointer);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept {
    if (!valid_alignment(alignment)) return EINVAL;
    note_allocation();
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

}  // extern "C"
