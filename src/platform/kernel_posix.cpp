// Events on Linux futexes, with the meanings of the Win32 event calls.
//
// An event is one 32-bit word (0 = non-signalled, 1 = signalled) plus a
// count of sleeping waiters. Setting a signalled event is one atomic load and
// no system call; setting a non-signalled one wakes sleepers only when the
// waiter count says there are any (one futex wake). A waiter announces
// itself before it sleeps and the kernel re-checks the word, so no wake-up
// is lost between the two. An auto-reset signal is consumed by one
// compare-and-swap, so it ends exactly one wait.
#include "platform/kernel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/fault.h"
#include "platform/posix_error.h"

namespace quorvex {
namespace kernel {

namespace {

thread_local uint32_t last_error = 0;

struct Event {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> sleepers;
    bool manual_reset;
};

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Takes the signal if there is one: consumes it for an auto-reset event.
bool TryAcquire(Event* event) {
    if (event->manual_reset) return event->state.load(std::memory_order_acquire) == 1;
    uint32_t expected = 1;
    return event->state.compare_exchange_strong(expected, 0, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

timespec Deadline(uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

}  // namespace

namespace detail {
void SetLastError(uint32_t error) { last_error = error; }
}  // namespace detail

EventHandle EventCreate(bool manual_reset, bool initially_signalled) {
    int32_t injected = 0;
    if (fault::Hit(fault::kEventCreate, &injected)) {
        last_error = uint32_t(injected);
        return nullptr;
    }
    Event* event = new (std::nothrow) Event;
    if (event == nullptr) {
        last_error = ENOMEM;
        return nullptr;
    }
    event->state.store(initially_signalled ? 1 : 0, std::memory_order_relaxed);
    event->sleepers.store(0, std::memory_order_relaxed);
    event->manual_reset = manual_reset;
    return event;
}

void EventSet(EventHandle handle) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) return;
    if (event->state.load(std::memory_order_acquire) == 1) return;
    // seq_cst store then load: pairs with the waiter's increment then re-check.
    event->state.exchange(1, std::memory_order_seq_cst);
    if (event->sleepers.load(std::memory_order_seq_cst) != 0) {
        Futex(&event->state, FUTEX_WAKE, event->manual_reset ? INT_MAX : 1, nullptr);
    }
}

void EventReset(EventHandle handle) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) return;
    event->state.store(0, std::memory_order_release);
}

uint32_t EventWait(EventHandle handle, uint32_t milliseconds) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) {
        last_error = EINVAL;
        return kWaitFailed;
    }
    if (TryAcquire(event)) return kWaitSignalled;
    if (milliseconds == 0) return kWaitTimeout;
    const bool limited = milliseconds != kInfinite;
    const timespec deadline = limited ? Deadline(milliseconds) : timespec();
    for (;;) {
        event->sleepers.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only while the word is still 0.
        long result = Futex(&event->state, FUTEX_WAIT_BITSET, 0, limited ? &deadline : nullptr);
        int error = result == 0 ? 0 : errno;
        event->sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (TryAcquire(event)) return kWaitSignalled;
        if (error == ETIMEDOUT) return kWaitTimeout;
    }
}

void EventClose(EventHandle handle) { delete static_cast<Event*>(handle); }

uint32_t LastError() { return last_error; }

long AtomicExchange(volatile long* target, long value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace kernel
}  // namespace quorvex
