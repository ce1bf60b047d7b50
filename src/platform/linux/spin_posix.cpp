// The spin policy of spin.h on Linux: a per-thread history of spins that
// ended with or without what they waited for, and a process-wide count of
// the threads that spin.
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "platform/spin.h"

namespace quorvex {
namespace spin {

namespace {

struct SpinHistory {
    int cpus = 0;       // CPUs the thread may run on; 0: not read yet
    int cap = 0;        // spinners the thread may count itself among
    Backoff backoff;    // waits that sleep at once after spins that failed
};
thread_local SpinHistory history;

std::atomic<int> spinners{0};

SpinHistory& History() {
    SpinHistory& h = history;
    if (h.cpus == 0) {
        cpu_set_t set;
        const int count = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
        h.cpus = count > 0 ? count : 1;
        h.cap = h.cpus < kMaxSpinners ? h.cpus : kMaxSpinners;
    }
    return h;
}

}  // namespace

bool TryBeginSpin() {
    SpinHistory& h = History();
    if (h.cpus < 2) return false;
    if (h.backoff.Skip()) return false;
    if (spinners.fetch_add(1, std::memory_order_relaxed) < h.cap) return true;
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void EndSpin(bool succeeded) {
    spinners.fetch_sub(1, std::memory_order_relaxed);
    SpinHistory& h = history;
    if (succeeded) {
        h.backoff.Succeeded();
    } else {
        h.backoff.Failed();
    }
}

bool MayHelp() {
    const SpinHistory& h = History();
    return h.cpus > 1 && h.backoff.Succeeding();
}

}  // namespace spin
}  // namespace quorvex
