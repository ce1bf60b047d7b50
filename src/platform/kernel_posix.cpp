// Events on Linux futexes, with the meanings of the Win32 event calls.
//
// An event is one 32-bit word: kClear (non-signalled), kSignalled, or
// kClearWithSleepers (non-signalled, and a waiter may sleep on it). A waiter
// announces itself by moving kClear to kClearWithSleepers before it sleeps,
// and the kernel re-checks the word, so no wake-up is lost. Setting is one
// exchange: a signalled event costs no system call, and a wake is made only
// when the exchange found sleepers. After that exchange the setter never
// touches the event's memory again: a waiting poster may close the event as
// soon as it sees the signal (the wake that may follow is a futex call on the
// address only, harmless even then). An auto-reset signal is consumed by one
// compare-and-swap, so it ends exactly one wait.
//
// A wait that would sleep first spins on the word for at most
// kSpinBeforeSleep (and never beyond its own time limit): a signal that
// arrives within that time costs neither side a system call, which is what
// a hand-over between two busy threads (a loop waking for the next post, a
// waiting poster getting its entry back) mostly sees. The spin happens once
// per wait, so an idle thread spins once and then sleeps without limit; a
// zero-length wait only tests.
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
#include "platform/spin.h"

namespace quorvex {
namespace kernel {

namespace {

thread_local uint32_t last_error = 0;

enum : uint32_t { kClear = 0, kSignalled = 1, kClearWithSleepers = 2 };

// The longest spin before a wait sleeps, in nanoseconds: about two cross-core
// wake-ups of a sleeping thread on a virtual machine.
constexpr int64_t kSpinBeforeSleep = 20000;
// Pauses between two clock readings while spinning.
constexpr int kPausesPerReading = 16;

struct Event {
    std::atomic<uint32_t> state;
    bool manual_reset;
};

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Takes the signal if there is one: consumes it for an auto-reset event.
bool TryAcquire(Event* event) {
    uint32_t state = event->state.load(std::memory_order_acquire);
    while (state == kSignalled) {
        if (event->manual_reset) return true;
        if (event->state.compare_exchange_weak(state, kClear, std::memory_order_acquire)) return true;
    }
    return false;
}

int64_t Nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; }

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds(now);
}

// Spins until the event is signalled (taking the signal) or `limit`
// nanoseconds have passed; true when it took the signal.
bool SpinForSignal(Event* event, int64_t limit) {
    const int64_t end = NowNanoseconds() + limit;
    for (;;) {
        for (int i = 0; i < kPausesPerReading; ++i) {
            if (event->state.load(std::memory_order_relaxed) == kSignalled && TryAcquire(event)) return true;
            spin::CpuRelax();
        }
        if (NowNanoseconds() >= end) return TryAcquire(event);
    }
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
    event->state.store(initially_signalled ? kSignalled : kClear, std::memory_order_relaxed);
    event->manual_reset = manual_reset;
    return event;
}

void EventSet(EventHandle handle) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) return;
    std::atomic<uint32_t>* word = &event->state;
    if (word->load(std::memory_order_acquire) == kSignalled) return;
    if (word->exchange(kSignalled, std::memory_order_acq_rel) == kClearWithSleepers) {
        // Every sleeper re-tests; for an auto-reset event one of them wins.
        Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
    }
}

void EventReset(EventHandle handle) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) return;
    uint32_t signalled = kSignalled;
    event->state.compare_exchange_strong(signalled, kClear, std::memory_order_acq_rel);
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
    const int64_t spin_limit = limited && int64_t(milliseconds) * 1000000 < kSpinBeforeSleep
                                   ? int64_t(milliseconds) * 1000000
                                   : kSpinBeforeSleep;
    if (SpinForSignal(event, spin_limit)) return kWaitSignalled;
    for (;;) {
        uint32_t clear = kClear;
        event->state.compare_exchange_strong(clear, kClearWithSleepers, std::memory_order_acq_rel);
        // The kernel sleeps only while the word still says "clear, sleepers".
        const long result =
            Futex(&event->state, FUTEX_WAIT_BITSET, kClearWithSleepers, limited ? &deadline : nullptr);
        const int error = result == 0 ? 0 : errno;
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
