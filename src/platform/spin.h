// Busy-wait helpers: a hint to the processor that the thread is spinning,
// whether spinning can help the calling thread at all, and the one policy
// that decides whether a wait may spin before it sleeps. Portable code may
// use them; nothing here ever waits by itself. Every spin loop that uses
// them has a documented bound.
#ifndef QUORVEX_PLATFORM_SPIN_H
#define QUORVEX_PLATFORM_SPIN_H

namespace quorvex {
namespace spin {

// Tells the core that this is a spin-wait iteration (x86 pause, ARM yield):
// it saves power and leaves the pipeline to the sibling hyperthread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// The spin before a sleep, one policy for every waiter of the library (the
// events' waits and the I/O loop's sleep in its port). A spin only pays
// while the thread that will end the wait runs on another CPU at that
// moment; otherwise it takes the CPU from that very thread, or burns it for
// nothing at light load. So, per thread:
// - a thread whose CPU set has one CPU never spins (the set is read once,
//   at the thread's first call);
// - at most kMaxSpinners threads of the process spin at a time, and never
//   more than the CPUs the thread may run on: a waiter that finds them
//   spinning sleeps at once. Both sides of a hand-over may spin (a waiting
//   poster for its entry, then the loop for the next post), since each
//   stops as the other starts: with fewer places than that, the side that
//   comes second keeps finding its place still taken and sleeps, and every
//   hand-over pays a wake-up;
// - a spin that ended without what it waited for makes the thread's next
//   1, 3, 7 ... up to kMaxSkippedSpins waits sleep at once after
//   consecutive failures, until a spin succeeds again: a thread whose
//   wake-ups come late spins on one wait in hundreds, one whose wake-ups
//   come in time on every wait.
// A waiter asks TryBeginSpin before it spins; when it answers true the
// thread holds one of the process's spinner places until it calls EndSpin
// with the outcome, which it must do before it sleeps or runs other work.
// Linux; elsewhere nothing before a sleep spins by this policy (the
// platform's own waits are kept), and these answer as if spinning always
// paid.
constexpr int kMaxSpinners = 4;
constexpr unsigned kMaxSkippedSpins = 255;

// The back-off of a try that may not pay (a spin, a yield): after n failed
// tries in a row the next 1, 3, 7 ... up to kMaxSkippedSpins chances are
// skipped, until a try succeeds again. One thread only.
class Backoff {
public:
    // True when this chance is to be skipped (it counts as skipped).
    bool Skip() {
        if (skip_ == 0) return false;
        --skip_;
        return true;
    }
    // False while the last try failed.
    bool Succeeding() const { return skip_after_failure_ == 0; }
    void Succeeded() { skip_after_failure_ = 0; }
    void Failed() {
        skip_after_failure_ = skip_after_failure_ * 2 + 1;
        if (skip_after_failure_ > kMaxSkippedSpins) skip_after_failure_ = kMaxSkippedSpins;
        skip_ = skip_after_failure_;
    }

private:
    unsigned skip_ = 0;  // the next chances that are skipped
    unsigned skip_after_failure_ = 0;
};
#if defined(__linux__)
bool TryBeginSpin();
void EndSpin(bool succeeded);
// False when a spin-wait of the calling thread is not worth it: when the
// thread may run on one CPU only (a spin then only keeps the thread it waits
// for from running), or while its recent spins before a sleep ended without
// their signal (the threads it waits for are not running at the time).
bool MayHelp();
#else
inline bool TryBeginSpin() { return true; }
inline void EndSpin(bool) {}
inline bool MayHelp() { return true; }
#endif

}  // namespace spin
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_SPIN_H
