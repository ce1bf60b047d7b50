// Allocation failures on demand: the test binary replaces the global operator
// new (throwing and non-throwing forms). Arming is per thread, so threads the
// test does not control are never affected.
#ifndef QUORVEX_ALLOC_FAULT_H
#define QUORVEX_ALLOC_FAULT_H

#include <vector>

namespace qt {

// The allocation numbered `skip` (0 = the next one) on this thread fails,
// and `count` allocations from there on; later ones succeed again.
void FailAllocations(int skip, int count = 1);
// Disarms; returns how many allocations failed since the last arming.
int StopFailingAllocations();
// How many allocations this thread made since the last arming.
int AllocationsSeen();

// Notes the addresses of this thread's next allocations, the first
// kNotedAllocations of them, for a test that needs to know where the library
// put something (an entry it never hands out, say); nothing fails. Another
// thread may read them once it knows, by other means, that they were made.
constexpr int kNotedAllocations = 16;
void NoteAllocations();
void StopNotingAllocations();
// The addresses noted since NoteAllocations, in allocation order.
std::vector<void*> NotedAllocations();

// Exempts the allocations of a scope on this thread (the test's own
// bookkeeping, such as the log capture) from failing and from counting.
class AllocPause {
public:
    AllocPause();
    ~AllocPause();

private:
    bool was_armed_;
    bool was_noting_;
};

// Arms for a scope.
class AllocFailGuard {
public:
    explicit AllocFailGuard(int skip, int count = 1) { FailAllocations(skip, count); }
    ~AllocFailGuard() { StopFailingAllocations(); }
};

}  // namespace qt

#endif  // QUORVEX_ALLOC_FAULT_H
