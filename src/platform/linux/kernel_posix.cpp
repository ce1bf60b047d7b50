// Events on Linux futexes, with the meanings of the Win32 event calls.
//
// An event is one 32-bit word: kClear (non-signalled), kSignalled, or
// kClearWithSleepers (non-signalled, and a waiter may sleep on it). A waiter
// announces itself by moving kClear to kClearWithSleepers before it sleeps,
// and the kernel re-checks the word, so no wake-up is lost. Setting is one
// exchange: a signalled event costs no system call, and a wake is made only
// when the exchange found sleepers. After that exchange the setter never
// touches a manual-reset event's memory again: a waiting poster may close
// the event as soon as it sees the signal (the wake that may follow is a
// futex call on the address only, harmless even then). The setter of an
// auto-reset event reads the event once more after the exchange: such an
// event must outlive its setters (a loop's and the pool's do). An auto-reset
// signal is consumed by one compare-and-swap, so it ends exactly one wait.
//
// A wait that would sleep may first spin on the word (never beyond its own
// time limit): a signal that arrives within the spin costs neither side a
// system call, which is what a hand-over between two busy threads (a loop
// waking for the next post, a waiting poster getting its entry back) mostly
// sees. Whether a wait spins, and the history its outcome feeds, is the
// library's one spin policy (spin.h: never on one CPU, at most a few
// spinners per process, and after spins that ended without their signal the
// next waits sleep at once); a spin lasts at most kSpinBeforeSleep.
// An idle thread spins at most once, then sleeps without limit; a
// zero-length wait only tests. A wait until a deadline in microseconds
// (EventWaitUntil) sleeps until the deadline less the thread's timer slack
// and a wake-up's allowance, and spins the rest watching the event, so that
// it ends at its deadline, not up to the slack and a wake-up later.
//
// Auto-reset events wake one sleeper per signal, and none while one of
// their waiters spins (at most one does) and is seen running: the one
// signal ends one wait, so waking others would only put them back to sleep. A waiter that takes a
// signal while other waiters sleep leaves the word saying so, so that the
// next signal wakes one of them.
#include "platform/kernel.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/fault.h"
#include "platform/linux/posix_error.h"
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
// A spinner whose latest clock reading is older than this, in nanoseconds,
// is taken not to be running: a signal then wakes a sleeper all the same.
constexpr int64_t kSpinnerStale = 5000;
// A timed sleep of EventWaitUntil ends this long, in nanoseconds, plus the
// thread's timer slack before its deadline, and spins the rest: about one
// wake-up of a sleeping thread on a virtual machine. The slack assumed where
// it cannot be read is the kernel's default.
constexpr int64_t kWakeAllowance = 20000;
constexpr int64_t kDefaultTimerSlack = 50000;
// The most of a thread's timer slack that EventWaitUntil spins away: with
// the kernel's default slack, all of it; a thread that chose a coarser one
// wakes up to the rest of it late.
constexpr int64_t kLongestSlackSpun = 200000;

struct Event {
    std::atomic<uint32_t> state;
    // Auto-reset events: waiters between their announcement and the end of
    // their sleep, and whether one spins (at most one does).
    std::atomic<uint32_t> sleepers;
    std::atomic<uint32_t> spinning;
    // While one spins: its latest clock reading, in nanoseconds.
    std::atomic<int64_t> spinner_seen;
    bool manual_reset;
};

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Takes the signal if there is one: consumes it for an auto-reset event,
// leaving the word at "clear, sleepers" while others sleep on it. `asleep`:
// the caller is counted among the sleepers.
bool TryAcquire(Event* event, bool asleep = false) {
    uint32_t state = event->state.load(std::memory_order_acquire);
    while (state == kSignalled) {
        if (event->manual_reset) return true;
        // A waiter that counts itself after this load also announces itself
        // on the word after the exchange below.
        const uint32_t others = event->sleepers.load(std::memory_order_seq_cst) - (asleep ? 1 : 0);
        const uint32_t after = others > 0 ? kClearWithSleepers : kClear;
        if (event->state.compare_exchange_weak(state, after, std::memory_order_seq_cst)) return true;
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
// The spinner of an auto-reset event publishes each clock reading.
bool SpinForSignal(Event* event, int64_t limit) {
    int64_t now = NowNanoseconds();
    const int64_t end = now + limit;
    for (;;) {
        if (!event->manual_reset) event->spinner_seen.store(now, std::memory_order_relaxed);
        for (int i = 0; i < kPausesPerReading; ++i) {
            if (event->state.load(std::memory_order_relaxed) == kSignalled && TryAcquire(event)) return true;
            spin::CpuRelax();
        }
        now = NowNanoseconds();
        if (now >= end) return TryAcquire(event);
    }
}

// The spin that a wait of at most `limit` nanoseconds makes before it
// sleeps, where the spin policy lets it; true when it took the signal.
bool AdaptiveSpin(Event* event, int64_t limit) {
    // One spinner per auto-reset event: its one signal ends one wait.
    uint32_t none = 0;
    if (!event->manual_reset && !event->spinning.compare_exchange_strong(none, 1, std::memory_order_seq_cst))
        return false;
    bool taken = false;
    if (spin::TryBeginSpin()) {
        taken = SpinForSignal(event, limit);
        spin::EndSpin(taken);
    }
    if (!event->manual_reset) {
        // A signal set after this store wakes a sleeper itself; one set
        // before it finds the word taken by this wait, or leaves it signalled:
        // then the caller sleeps no more (it tests the word) or, having taken
        // a signal already, wakes a sleeper for this one (the store and the
        // setter's exchange are full barriers, so one side sees the other).
        event->spinning.store(0, std::memory_order_seq_cst);
        if (taken && event->state.load(std::memory_order_seq_cst) == kSignalled &&
            event->sleepers.load(std::memory_order_seq_cst) > 0) {
            Futex(&event->state, FUTEX_WAKE, 1, nullptr);
        }
    }
    return taken;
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

// The timer slack of the calling thread, read at its first precise wait:
// how much later than asked for the kernel may end its timed sleeps.
int64_t TimerSlackNanoseconds() {
    thread_local int64_t slack = -1;
    if (slack < 0) {
        const int read = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        slack = read >= 0 ? int64_t(read) : kDefaultTimerSlack;
    }
    return slack;
}

// The wait of EventWait and EventWaitUntil once the event was found clear:
// a spin of at most spin_limit nanoseconds where the policy lets it, then a
// sleep until the signal or the absolute `deadline` (CLOCK_MONOTONIC; null:
// none).
uint32_t SpinThenSleep(Event* event, const timespec* deadline, int64_t spin_limit) {
    if (AdaptiveSpin(event, spin_limit)) return kWaitSignalled;
    const bool counted = !event->manual_reset;
    if (counted) event->sleepers.fetch_add(1, std::memory_order_seq_cst);
    uint32_t result = kWaitTimeout;
    for (;;) {
        uint32_t clear = kClear;
        event->state.compare_exchange_strong(clear, kClearWithSleepers, std::memory_order_seq_cst);
        // The kernel sleeps only while the word still says "clear, sleepers".
        const long slept = Futex(&event->state, FUTEX_WAIT_BITSET, kClearWithSleepers, deadline);
        const int error = slept == 0 ? 0 : errno;
        if (TryAcquire(event, counted)) {
            result = kWaitSignalled;
            break;
        }
        if (error == ETIMEDOUT) break;
    }
    if (counted) event->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

}  // namespace

namespace detail {
void SetLastError(uint32_t error) { last_error = error; }

int64_t PreciseSleepMarginNanoseconds() {
    const int64_t slack = TimerSlackNanoseconds();
    return (slack < kLongestSlackSpun ? slack : kLongestSlackSpun) + kWakeAllowance;
}
}  // namespace detail

const bool kWakeOneWaiterPerSignal = true;
const bool kSpinBeforePortSleep = true;
const bool kPreciseTimedWaits = true;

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
    event->sleepers.store(0, std::memory_order_relaxed);
    event->spinning.store(0, std::memory_order_relaxed);
    event->spinner_seen.store(0, std::memory_order_relaxed);
    event->manual_reset = manual_reset;
    return event;
}

void EventSet(EventHandle handle) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) return;
    std::atomic<uint32_t>* word = &event->state;
    if (word->load(std::memory_order_acquire) == kSignalled) return;
    if (event->manual_reset) {
        // Every sleeper returns.
        if (word->exchange(kSignalled, std::memory_order_seq_cst) == kClearWithSleepers)
            Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
        return;
    }
    // The signal ends one wait: that of the spinner when there is one, which
    // sees it before it sleeps (the exchange and the spinner's end are full
    // barriers); otherwise, or when the spinner has not read the clock for a
    // while (it is not running, and may not run soon), a sleeper's.
    if (word->exchange(kSignalled, std::memory_order_seq_cst) == kClearWithSleepers &&
        (event->spinning.load(std::memory_order_seq_cst) == 0 ||
         NowNanoseconds() - event->spinner_seen.load(std::memory_order_relaxed) > kSpinnerStale)) {
        Futex(word, FUTEX_WAKE, 1, nullptr);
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
    return SpinThenSleep(event, limited ? &deadline : nullptr, spin_limit);
}

uint32_t EventWaitUntil(EventHandle handle, int64_t deadline) {
    Event* event = static_cast<Event*>(handle);
    if (event == nullptr) {
        last_error = EINVAL;
        return kWaitFailed;
    }
    if (TryAcquire(event)) return kWaitSignalled;
    // OVX_TimeNow reads CLOCK_MONOTONIC in microseconds, plus one.
    const int64_t deadline_ns = (deadline - 1) * 1000;
    int64_t now = NowNanoseconds();
    if (now >= deadline_ns) return kWaitTimeout;
    // The kernel ends a sleep up to the thread's timer slack after the time
    // asked for, and the wake-up itself takes a while: the sleep ends that
    // much earlier, and the rest is spun, watching the event.
    // A thread that asked for a coarse slack gets it beyond kLongestSlackSpun.
    const int64_t sleep_until = deadline_ns - detail::PreciseSleepMarginNanoseconds();
    if (sleep_until > now) {
        const int64_t spin_limit =
            sleep_until - now < kSpinBeforeSleep ? sleep_until - now : kSpinBeforeSleep;
        timespec until;
        until.tv_sec = time_t(sleep_until / 1000000000);
        until.tv_nsec = long(sleep_until % 1000000000);
        if (SpinThenSleep(event, &until, spin_limit) == kWaitSignalled) return kWaitSignalled;
        now = NowNanoseconds();
    }
    while (now < deadline_ns) {
        for (int i = 0; i < kPausesPerReading; ++i) {
            if (event->state.load(std::memory_order_relaxed) == kSignalled && TryAcquire(event))
                return kWaitSignalled;
            spin::CpuRelax();
        }
        now = NowNanoseconds();
    }
    return TryAcquire(event) ? kWaitSignalled : kWaitTimeout;
}

void EventClose(EventHandle handle) { delete static_cast<Event*>(handle); }

uint32_t LastError() { return last_error; }

long AtomicExchange(volatile long* target, long value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace kernel
}  // namespace quorvex
