// The time limit of a dequeue of the Linux completion port, and the alarm
// that ends a dequeuing thread's timed sleeps without a kernel timer per
// sleep.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_DEADLINE_H
#define QUORVEX_PLATFORM_PORT_POSIX_DEADLINE_H

#include <cstdint>

namespace quorvex {
namespace kernel {
namespace port_internal {

// The end of a dequeue's wait. Never early: a finite wait ends only once the
// monotonic clock has reached the end. A zero limit (a dequeue that only
// looks) has expired from the start and never reads the clock.
class Deadline {
public:
    explicit Deadline(uint32_t milliseconds);
    // A finite wait that ends once the monotonic clock reads `end`
    // (nanoseconds); one that has passed already only looks.
    static Deadline At(int64_t end);
    bool Infinite() const { return infinite_; }
    // A zero limit: the dequeue only looks.
    bool OnlyLooks() const { return immediate_; }
    // The monotonic time of the end, in nanoseconds; finite limits only.
    int64_t End() const { return end_; }
    bool Expired() const;
    int64_t RemainingNanoseconds() const;
    // For epoll_wait: rounded up, -1 without limit.
    int RemainingMilliseconds() const;

private:
    Deadline(bool infinite, bool immediate, int64_t end) : infinite_(infinite), immediate_(immediate), end_(end) {}

    bool infinite_;
    bool immediate_;
    int64_t end_;
};

// An alarm of the dequeuing thread that ends its sleeps without a timer per
// sleep. It is set in the kernel for the end of one finite wait and then
// also serves every later wait whose end is no earlier: such a wait sleeps
// without a limit, because the alarm ends it in time, and a wait that the
// alarm ends before its own end sleeps again. A thread that sleeps thousands
// of times a second then sets a kernel timer about once per limit instead of
// once per sleep (setting one costs about as much as the sleep's own system
// call on virtual machines). The dequeuing thread only.
class SleepAlarm {
public:
    // True when a wait until deadline may sleep without a limit: the
    // deadline is infinite, the alarm is set for no later than its end, or
    // set(end) has just set it for the end (and returned true).
    template <class Set>
    bool Covers(const Deadline& deadline, Set set) {
        if (deadline.Infinite()) return true;
        if (!usable_) return false;
        if (set_) return at_ <= deadline.End();
        if (!set(deadline.End())) return false;
        set_ = true;
        at_ = deadline.End();
        return true;
    }
    // The kernel has reported the alarm: rung, or refused (rang false), in
    // which case waits are timed from then on.
    void Reported(bool rang) {
        set_ = false;
        if (!rang) usable_ = false;
    }
    // The kernel cannot set alarms: waits are timed.
    void Disable() { usable_ = false; }

private:
    bool usable_ = true;
    bool set_ = false;
    int64_t at_ = 0;
};

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_DEADLINE_H
