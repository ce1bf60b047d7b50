// Kernel services in the vocabulary of the Win32 calls the library is built
// on: events (CreateEventA, SetEvent, ResetEvent, WaitForSingleObject,
// CloseHandle), an I/O completion port (CreateIoCompletionPort,
// PostQueuedCompletionStatus, GetQueuedCompletionStatus), the thread's last
// error and an atomic exchange. kernel_win32.cpp forwards to those calls;
// kernel_posix.cpp (events) and port_posix*.cpp (completion port) give the same
// meanings on Linux. No operating-system header appears here.
#ifndef QUORVEX_PLATFORM_KERNEL_H
#define QUORVEX_PLATFORM_KERNEL_H

#include <cstdint>

#include "quorvex.h"

namespace quorvex {
namespace kernel {

// ---- Events ---------------------------------------------------------------

typedef void* EventHandle;

// Wait time meaning "no limit" (the all-ones 32-bit value).
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// Longest finite wait; computed waits are clamped to it so that a wait for a
// far due time never turns into "no limit".
constexpr uint32_t kLongestFiniteWait = 0xFFFFFFFEu;

// Results of EventWait.
constexpr uint32_t kWaitSignalled = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// True where a loop may spin briefly before it sleeps in PortDequeue, so
// that a wake-up that comes at once costs neither side a system call (Linux,
// whose port is this layer's own). False where the port's wait is the
// platform's and is kept as it is (Windows).
extern const bool kSpinBeforePortSleep;

// True where an auto-reset event is the cheaper way for a pool to wake its
// idle workers: each signal ends one sleeper's wait, so one post wakes one
// worker (Linux, where the events are this layer's own). False keeps the
// manual-reset event of the Win32 design, where one post wakes every idle
// worker (Windows).
extern const bool kWakeOneWaiterPerSignal;

// Creates a private, unnamed event. manual_reset: stays signalled until
// EventReset; otherwise one wait consumes the signal. Returns null on
// failure (LastError tells why).
EventHandle EventCreate(bool manual_reset, bool initially_signalled);

// Signals the event. Signals do not accumulate; signalling a signalled event
// changes nothing and makes no system call. Waking a sleeping waiter costs
// one wake-up.
void EventSet(EventHandle event);

// Makes the event non-signalled.
void EventReset(EventHandle event);

// Waits until the event is signalled (consuming the signal of an auto-reset
// event) or `milliseconds` have passed; kInfinite waits without limit and
// never polls, 0 only tests. A wait that would sleep may first spin for a
// short time (never beyond its limit), so that a signal arriving at once
// costs no system call; an idle waiter spins at most once, then sleeps.
// Where the platform's own wait does not spin, nothing does; on Linux the
// spin adapts to whether spinning pays (see kernel_posix.cpp).
// Returns kWaitSignalled, kWaitTimeout or kWaitFailed (null handle).
uint32_t EventWait(EventHandle event, uint32_t milliseconds);

// True where EventWaitUntil ends its wait at its deadline to within a few
// microseconds (Linux, whose events are this layer's own). False where the
// platform's waits count in milliseconds (Windows): EventWaitUntil then
// waits the whole milliseconds left, truncated, as EventWait would.
extern const bool kPreciseTimedWaits;

// As EventWait, until `deadline` (a reading of OVX_TimeNow, microseconds)
// instead of for a number of milliseconds: returns kWaitTimeout once the
// clock has reached the deadline, never before it, and where
// kPreciseTimedWaits holds, no more than a wake-up later (it sleeps until
// shortly before the deadline, then spins on the event for the rest). A
// deadline already reached only tests.
uint32_t EventWaitUntil(EventHandle event, int64_t deadline);

// Releases the event. No thread may wait on it any more.
void EventClose(EventHandle event);

// ---- Completion port ------------------------------------------------------

typedef void* PortHandle;

// A null port is accepted by PortAssociate, PortPost and PortDequeue: they
// fail at once (PortDequeue without waiting, with *overlapped null) and
// LastError reports the platform's invalid-handle code.

// Creates a completion port (concurrency 1) not associated with any handle.
// Returns null on failure (LastError tells why).
PortHandle PortCreate();

// What kind of port a handle is (the values of io::PortBackend): 0 for a
// null port, 1 for a Win32 completion port, 2 for io_uring, 3 for epoll.
int PortKind(PortHandle port);

// Associates `handle` with `port`: every overlapped operation on the handle
// that completes from then on queues one packet carrying `key`. A handle
// belongs to at most one port for its whole life; a second association
// fails. Returns false on failure (LastError tells why).
bool PortAssociate(PortHandle port, void* handle, uintptr_t key);

// Queues a packet with exactly these values, from any thread. Returns false
// on failure (LastError tells why).
bool PortPost(PortHandle port, uint32_t bytes, uintptr_t key, Overlapped* overlapped);

// Removes at most one packet, waiting up to `milliseconds` (kInfinite: no
// limit, 0: only look). Returns true for a packet of a successful operation
// or a posted packet; false with *overlapped null when nothing was dequeued;
// false with *overlapped non-null for the packet of a failed operation,
// whose error code LastError then returns (an operation ended by the closing
// of its handle reports the platform's cancellation code, whatever the
// system said). Only one thread dequeues.
bool PortDequeue(PortHandle port, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                 uint32_t milliseconds);

// As PortDequeue, waiting until `deadline` (a reading of OVX_TimeNow,
// microseconds) instead of for a number of milliseconds: without a packet it
// returns (LastError: the platform's time-out code) once the clock has
// reached the deadline, never before it, and where kPreciseTimedWaits holds,
// no more than a wake-up later (it sleeps until shortly before the deadline,
// then looks into the port without waiting for the rest). A post or a
// completion ends it as it ends PortDequeue. A deadline already reached
// only looks. Where timed waits count in milliseconds (Windows) it waits the
// whole milliseconds left, truncated, as PortDequeue would.
bool PortDequeueUntil(PortHandle port, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                      int64_t deadline);

// Hands the system the operations that the port's dequeuing thread started
// and the port held back, so that operations started by one completion
// handler after another leave in one system call. Where the platform starts
// every operation at once (Win32, the Linux epoll backend) it does nothing.
// A held operation is submitted at the latest when its thread next dequeues,
// when a few more are held, at a post, and when the port refuses new
// operations; the pump calls this after a task ran. Dequeuing thread; a null
// port is ignored.
void PortSubmitHeld(PortHandle port);

// PortSubmitHeld, but only while a posted packet waits in the port: a loop's
// wake-up, behind which tasks may be queued. The pump calls it before it
// looks for tasks, so that a task never waits for what a handler started
// before it, while completions dispatched one after another still send
// their operations off together.
void PortSubmitHeldIfPosted(PortHandle port);

// Ends the port's service to its handles once its dequeuing thread has
// stopped for good: where the platform can tell, operations started from now
// on on handles associated with the port are refused at once (Linux:
// ESHUTDOWN, as after PortClose) instead of completing into a port that
// nobody dequeues. Posts, dequeues, queued packets and operations already in
// flight are unaffected until PortClose. Win32 keeps no record of a handle's
// port, so there this does nothing and such operations start as before. A
// null port is ignored.
void PortRefuseNewOperations(PortHandle port);

// Releases the port and discards the packets still queued in it.
void PortClose(PortHandle port);

// ---- Misc -------------------------------------------------------------------

// The calling thread's last error code of a kernel call above.
uint32_t LastError();

// Atomically stores value and returns the previous one; a full barrier.
long AtomicExchange(volatile long* target, long value);

}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_KERNEL_H
