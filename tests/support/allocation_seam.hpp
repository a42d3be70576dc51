#pragma once

// The test programs that link allocation_seam.cpp replace the global
// allocation functions (forwarding to malloc) to watch or refuse what the code
// under test allocates on the calling thread. Only the folders named in
// tests/CMakeLists.txt link it: everyone else keeps the sanitizers' own.

#include <cstddef>

namespace qop::test {

// Records the largest single allocation made on this thread while it lives,
// so a test can prove that a hostile length prefix was not trusted.
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

// While one lives, every allocation made on this thread fails with
// std::bad_alloc: memory has run out.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// While one lives, the next allocation made on this thread fails with
// std::bad_alloc and the ones after it succeed: memory ran out for a moment
// and is back for whatever reports the failure.
class FailingNextAllocation {
public:
    FailingNextAllocation();
    ~FailingNextAllocation();
    FailingNextAllocation(const FailingNextAllocation&) = delete;
    FailingNextAllocation& operator=(const FailingNextAllocation&) = delete;
};

}  // namespace qop::test
