// Replaces the global operator new so that a test can make allocations fail.
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Per-thread switches and counters. The constant initializers mean the thread_local below needs no
// allocation and no code run to set it up, so operator new can read it at any time.
struct ThreadFaults {
    bool armed = false;
    int skip = 0;
    int count = 0;
    int seen = 0;
    int failed = 0;
    bool noting = false;
};

thread_local ThreadFaults faults;

// Written by the one noting thread, read by any.
std::atomic<void*> noted[qt::kNotedAllocations];
// How many slots of noted are valid. The release store in Note pairs with the acquire load in
// NotedAllocations, so a reader that sees the count also sees the addresses below it.
std::atomic<int> noted_count{0};

void Note(void* address) {
    if (!faults.noting || address == nullptr) return;
    const int index = noted_count.load(std::memory_order_relaxed);
    if (index >= qt::kNotedAllocations) return;
    noted[index].store(address, std::memory_order_relaxed);
    noted_count.store(index + 1, std::memory_order_release);
}

// Numbers the call and tests it against the window from skip up to, not including, skip + count.
// With skip 2 and count 1, calls 0 and 1 succeed, 2 fails and 3 succeeds. Failed calls are
// numbered too; skip + count must fit an int.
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
    // malloc(0) may return null, which the callers would take for a failed allocation, so an empty
    // request asks for one byte.
    void* address = std::malloc(size == 0 ? 1 : size);
    Note(address);
    return address;
}

// The over-aligned forms (the library over-aligns some of its blocks to a
// cache line) count, fail and note like the others.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (ShouldFail()) return nullptr;
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* address = nullptr;
#if defined(_WIN32)
    address = _aligned_malloc(size == 0 ? 1 : size, align);
#else
    // posix_memalign rejects an alignment below sizeof(void*), so a smaller one is raised to it.
    // Failure shows in its result, not reliably in address, hence the reset to null.
    if (posix_memalign(&address, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) {
        address = nullptr;
    }
#endif
    Note(address);
    return address;
}

void FreeAligned(void* p) {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

}  // namespace

namespace qt {

// Replaces the whole state: the counters return to zero and noting stops too, so a test that wants
// both calls NoteAllocations after this.
void FailAllocations(int skip, int count) {
    faults = ThreadFaults{};
    faults.armed = true;
    faults.skip = skip;
    faults.count = count;
}

// Leaves the counters in place, so AllocationsSeen stays readable until the next arming.
int StopFailingAllocations() {
    faults.armed = false;
    return faults.failed;
}

int AllocationsSeen() { return faults.seen; }

void NoteAllocations() {
    noted_count.store(0, std::memory_order_relaxed);
    faults.noting = true;
}

void StopNotingAllocations() { faults.noting = false; }

std::vector<void*> NotedAllocations() {
    // Without the pause, growth of the vector below could fail or be noted itself.
    AllocPause pause;
    const int count = noted_count.load(std::memory_order_acquire);
    std::vector<void*> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(noted[i].load(std::memory_order_relaxed));
    return addresses;
}

// Saves both flags so that pauses nest: an inner one restores false, the outer one the original
// state. The counters are untouched, so numbering resumes where it stopped.
AllocPause::AllocPause() : was_armed_(faults.armed), was_noting_(faults.noting) {
    faults.armed = false;
    faults.noting = false;
}
AllocPause::~AllocPause() {
    faults.armed = was_armed_;
    faults.noting = was_noting_;
}

}  // namespace qt

// Allocate reports failure by null; the throwing forms turn that into bad_alloc at once, without
// calling a new-handler.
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

void* operator new(std::size_t size, std::align_val_t alignment) {
    void* p = AllocateAligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    void* p = AllocateAligned(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
