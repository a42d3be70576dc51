/*
 * Replaces the global operator new and delete so tests can record the largest allocation or make
 * allocations fail. Thread-local flags limit both effects to the thread that created the
 * controlling object. AllocationProbe resets and turns on recording, FailingAllocations refuses
 * every request, and FailingNextAllocation refuses one request and then clears itself.
 */
#include "support/allocation_seam.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_probing = false;
thread_local bool t_failing = false;
thread_local bool t_failing_next = false;
thread_local std::size_t t_largest = 0;

void* allocate(std::size_t size) {
    // The size is recorded before any refusal, so a request that then fails still counts.
    if (t_probing && size > t_largest) {
        t_largest = size;
    }
    if (t_failing_next) {
        t_failing_next = false;
        throw std::bad_alloc();
    }
    if (!t_failing) {
        // A zero-size request still asks malloc for one byte, so new returns a distinct non-null
        // pointer.
        if (void* memory = std::malloc(size == 0 ? 1 : size)) {
            return memory;
        }
    }
    throw std::bad_alloc();
}

}  // namespace

// Replacing the global allocation functions is the standard way to watch
// every allocation of a test program; they forward to malloc.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace qop::test {

AllocationProbe::AllocationProbe() {
    t_largest = 0;
    t_probing = true;
}

AllocationProbe::~AllocationProbe() {
    t_probing = false;
}

std::size_t AllocationProbe::largest() const {
    return t_largest;
}

FailingAllocations::FailingAllocations() {
    t_failing = true;
}

FailingAllocations::~FailingAllocations() {
    t_failing = false;
}

FailingNextAllocation::FailingNextAllocation() {
    t_failing_next = true;
}

FailingNextAllocation::~FailingNextAllocation() {
    t_failing_next = false;
}

}  // namespace qop::test
