// Replaces the global operator new so that a test can make allocations fail.
#include "alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

struct ThreadFaults {
    bool armed = false;
    int skip = 0;
    int count = 0;
    int seen = 0;
    int failed = 0;
};

thread_local ThreadFaults faults;

bool ShouldFail() {
    ThreadFaults& f = faults;
    if (!f.armed) return false;
    const int index = f.seen++;
    if (index >= f.skip && index < f.skip + f.count) {
        ++f.failed;
        return true;
    }
    return false;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace qt {

void FailAllocations(int skip, int count) {
    faults = ThreadFaults{};
    faults.armed = true;
    faults.skip = skip;
    faults.count = count;
}

int StopFailingAllocations() {
    faults.armed = false;
    return faults.failed;
}

int AllocationsSeen() { return faults.seen; }

AllocPause::AllocPause() : was_armed_(faults.armed) { faults.armed = false; }
AllocPause::~AllocPause() { faults.armed = was_armed_; }

}  // namespace qt

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
