// The Linux completion port's record and the interface each of its two
// backends implements (port_posix_uring*.cpp, port_posix_epoll.cpp).
// port_posix.cpp holds the port calls on top of it, port_posix_fds.cpp the
// descriptor table and the handle calls, port_posix_start.cpp associating
// and starting, port_posix_operations.cpp the records and queues. The parts
// are in headers of their own: port_posix_operation.h (the operation record
// and its queue), port_posix_fds.h (the descriptor table),
// port_posix_handles.h (the handle codec), port_posix_deadline.h (a
// dequeue's limit and the sleep alarm), port_posix_syscalls.h (the direct
// system calls).
//
// Ownership. Shut cancels what is in flight and reaps every operation before
// the kernel objects are released, so nothing is written into any memory
// once PortClose has returned. The Port record itself lives on while
// associations name it, so that a handle bound to a closed port is refused
// (ESHUTDOWN), never followed into freed memory.
//
// Locks. Each port has one lock for its queues, its in-flight list, its
// submission ring and the wait lists of its descriptors; it is taken before
// a descriptor table chunk's lock where both are held.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_BACKEND_H
#define QUORVEX_PLATFORM_PORT_POSIX_BACKEND_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/linux/port_posix.h"
#include "platform/linux/port_posix_deadline.h"
#include "platform/linux/port_posix_operation.h"
#include "platform/linux/posix_error.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

using detail::PortBackend;

struct FdEntry;

// The calling thread's last error, for the port calls that fail.
inline void SetError(int error) { detail::SetLastError(uint32_t(error)); }

// ---- the port ---------------------------------------------------------------

// Tells threads apart for the dequeuer test: the address of a variable of
// the calling thread. A thread's address may be reused once it has ended,
// which is why a port forgets its dequeuer when it stops taking operations.
inline const void* ThisThread() {
    static thread_local char marker;
    return &marker;
}

// One completion port. The shared part holds what every backend queues and
// counts; a backend derives and implements the calls below.
class Port {
public:
    explicit Port(PortBackend kind) : backend(kind) {}
    virtual ~Port() = default;

    // Creates the backend's kernel objects. Returns 0 or an errno value (the
    // port is then deleted without Shut). Once, before any other call.
    virtual int Open() = 0;
    // Prepares fd, of the given kind, for operations through this port.
    // Sets *runs_at_submission when its operations complete at submission.
    // Returns 0 or an errno value (EINVAL for a descriptor already watched).
    virtual int Watch(int fd, FileKind kind, bool* runs_at_submission) = 0;
    // Undoes a successful Watch whose association was then not made.
    virtual void Unwatch(int fd) = 0;
    // Starts op (not yet linked anywhere) on the descriptor of entry, whose
    // runs_at_submission was read with the association. Returns 0 when a
    // packet will follow, otherwise an errno value (ESHUTDOWN once the port
    // refuses new operations) and op is the caller's again. No lock held.
    virtual int Submit(FdEntry* entry, bool runs_at_submission, Operation* op) = 0;
    // The next finished operation or posted packet, waiting until the
    // deadline; null when none came (*error: 0, or the errno of a failed
    // wait). The dequeuing thread only.
    virtual Operation* Dequeue(const Deadline& deadline, int* error) = 0;
    // Cancels the operations in flight on fd, whose association has just
    // ended: their packets carry ECANCELED. lock held, port not closed.
    virtual void CancelLocked(FdEntry* entry, int fd) = 0;
    // Marks the port closed (and refusing new operations), ends and discards
    // every operation in flight and
    // releases the backend's kernel objects. Once, from PortClose.
    virtual void Shut() = 0;
    // Ends the sleep of the dequeuing thread. lock held, or (PortPost) not,
    // while the port is open.
    virtual int WakeLocked() = 0;
    // Hands the kernel the operations that the dequeuing thread started and
    // the backend held back to submit together. lock held.
    virtual void SubmitHeldLocked() {}
    // True when start calls of the dequeuing thread wait to be submitted;
    // read without the lock, so it may be stale.
    virtual bool HoldsSubmissions() const { return false; }
    // Notes the calling thread, which dequeues, as the dequeuer, unless the
    // port refuses new operations. lock held.
    void NoteDequeuerLocked() {
        if (!refuses_new_operations) dequeuer.store(ThisThread(), std::memory_order_relaxed);
    }
    // Called with the dequeuing thread's last dequeue behind it: from now on
    // no start call is treated as the dequeuer's. lock held.
    void ForgetDequeuerLocked() { dequeuer.store(nullptr, std::memory_order_relaxed); }
    // True on the dequeuing thread (read without the lock): what it starts
    // may be held back or handed out next.
    bool OnDequeuer() const { return dequeuer.load(std::memory_order_relaxed) == ThisThread(); }

    const PortBackend backend;
    std::atomic<int> references{1};  // the port handle plus one per association
    // The thread that dequeues: null before its first dequeue and once the
    // port refuses new operations. Written under lock.
    std::atomic<const void*> dequeuer{nullptr};
    std::mutex lock;
    // ---- guarded by lock ----
    bool closed = false;
    bool refuses_new_operations = false;  // PortRefuseNewOperations or PortClose: Submit answers ESHUTDOWN
    bool dequeuer_sleeping = false;  // the dequeuing thread sleeps or is about to
    OperationQueue ready;
    // Whether ready holds packets, for a look without the lock: set with
    // every push, cleared by the pop that empties it.
    std::atomic<bool> ready_hint{false};
    Operation* in_flight = nullptr;  // every operation started and not yet finished
    size_t in_flight_count = 0;
};

// An unopened port of each backend; null when it cannot be allocated.
Port* AllocateUringPort();
Port* AllocateEpollPort();

void Retain(Port* port);
void Release(Port* port);

// The in-flight list. port->lock held.
void LinkInFlight(Port* port, Operation* op);
void UnlinkInFlight(Port* port, Operation* op);

// Queues a finished operation or a posted packet, waking the dequeuer when
// it sleeps. port->lock held.
int QueueReadyLocked(Port* port, Operation* op);

// Pops the next packet of port->ready, keeping ready_hint true while packets
// remain; null when it is empty. port->lock held.
Operation* PopReadyLocked(Port* port);

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_BACKEND_H
