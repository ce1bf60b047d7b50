// The time limit of a dequeue of the Linux completion port, on the
// monotonic clock.
#include <time.h>

#include <climits>
#include <cstdint>

#include "platform/kernel.h"
#include "platform/linux/port_posix_deadline.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// The members are declared in the order infinite_, immediate_, end_, so both flags are set before
// end_ reads them.
Deadline::Deadline(uint32_t milliseconds)
    : infinite_(milliseconds == kInfinite),
      immediate_(milliseconds == 0),
      end_(infinite_ || immediate_ ? 0 : NowNanoseconds() + int64_t(milliseconds) * 1000000) {}

Deadline Deadline::At(int64_t end) {
    if (end <= NowNanoseconds()) return Deadline(0u);
    return Deadline(false, false, end);
}

bool Deadline::Expired() const { return immediate_ || (!infinite_ && NowNanoseconds() >= end_); }

// For finite limits only: an infinite deadline keeps end_ at 0 and would yield 0 here.
int64_t Deadline::RemainingNanoseconds() const {
    if (immediate_) return 0;
    int64_t left = end_ - NowNanoseconds();
    return left > 0 ? left : 0;
}

int Deadline::RemainingMilliseconds() const {
    if (infinite_) return -1;
    // With 1 ns left this gives 1, not 0, which would make epoll_wait return at once and the
    // dequeue spin.
    int64_t ms = (RemainingNanoseconds() + 999999) / 1000000;
    // A limit of 3000000000 ms exceeds INT_MAX; the capped wait ends early and Dequeue loops for
    // the rest.
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
