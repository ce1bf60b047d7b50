// Allocation failures on demand: the test binary replaces the global operator
// new (throwing and non-throwing forms). Arming is per thread, so threads the
// test does not control are never affected.
#ifndef QUORVEX_ALLOC_FAULT_H
#define QUORVEX_ALLOC_FAULT_H

namespace qt {

// The allocation numbered `skip` (0 = the next one) on this thread fails,
// and `count` allocations from there on; later ones succeed again.
void FailAllocations(int skip, int count = 1);
// Disarms; returns how many allocations failed since the last arming.
int StopFailingAllocations();
// How many allocations this thread made since the last arming.
int AllocationsSeen();

// Exempts the allocations of a scope on this thread (the test's own
// bookkeeping, such as the log capture) from failing and from counting.
class AllocPause {
public:
    AllocPause();
    ~AllocPause();

private:
    bool was_armed_;
};

// Arms for a scope.
class AllocFailGuard {
public:
    explicit AllocFailGuard(int skip, int count = 1) { FailAllocations(skip, count); }
    ~AllocFailGuard() { StopFailingAllocations(); }
};

}  // namespace qt

#endif  // QUORVEX_ALLOC_FAULT_H
