// What the POSIX kernel backends (events in kernel_posix.cpp, the completion
// port in port_posix.cpp) share, defined in kernel_posix.cpp: the last-error
// slot, one value per thread, read by kernel::LastError; and the margin of a
// wait until a deadline in microseconds.
#ifndef QUORVEX_PLATFORM_POSIX_ERROR_H
#define QUORVEX_PLATFORM_POSIX_ERROR_H

#include <cstdint>

namespace quorvex {
namespace kernel {
namespace detail {

void SetLastError(uint32_t error);

// How long before its deadline a precise wait (EventWaitUntil,
// PortDequeueUntil) ends its sleep, in nanoseconds, to spin the rest: the
// calling thread's timer slack (by which the kernel may end a timed sleep
// late; at most 200 us of it, a thread that chose a coarser one wakes up to
// the rest of it late) plus one wake-up of a sleeping thread.
int64_t PreciseSleepMarginNanoseconds();

}  // namespace detail
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_POSIX_ERROR_H
