// The io_uring backend: operations that other threads start.
//
// One submitter. The kernel ties each request to the thread that submitted
// it and cancels the requests of a thread that has ended (a read started by
// a thread that then returns would complete with ECANCELED once its data
// came). So only the dequeuing thread hands the ring its entries: operations
// that other threads start, and the cancellations they ask for, wait in the
// port's hand-off queue, under the port lock, and leave with the dequeuing
// thread's next look at the port (a sleeping dequeuer is woken for them).
// Before a dequeuer is known, and once the port refuses new operations and
// has forgotten it, the thread at hand submits cancellations itself; the
// operations of a port nobody dequeues from never complete anyway.
#include <mutex>

#include "platform/linux/port_posix_uring.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

void UringPort::HandOffLocked(FdEntry* entry, Operation* op, bool wait_first) {
    op->entry = entry;
    op->wait_first = wait_first;
    handed_off.Push(op);
    hand_offs_waiting.store(true, std::memory_order_release);
    if (!dequeuer_sleeping) return;
    dequeuer_sleeping = false;
    // A failed wake-up leaves op to the end of the sleep.
    WakeLocked();
}

void UringPort::SubmitHandOffs() {
    std::lock_guard<std::mutex> guard(lock);
    TakeHandOffsLocked();
    SubmitHeldLocked();
}

void UringPort::TakeHandOffsLocked() {
    hand_offs_waiting.store(false, std::memory_order_relaxed);
    while (Operation* op = handed_off.Front()) {
        io_uring_sqe* sqe = NextSubmission();
        if (sqe == nullptr) break;
        handed_off.Pop();
        PrepareSubmission(sqe, op, op->wait_first);
        if (op->file_kind == FileKind::kSocket && op->kind == IoKind::kWrite) {
            op->entry->ring_writes.fetch_add(1, std::memory_order_relaxed);
        }
        if (op->file_kind == FileKind::kSocket && op->kind == IoKind::kRead) {
            op->entry->ring_reads.fetch_add(1, std::memory_order_relaxed);
        }
        LinkInFlight(this, op);
        held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (cancels_wanted) {
        cancels_wanted = false;
        CancelInRingLocked(kCancelWanted);
    }
    // The ring had no room: the rest waits for the next look.
    if (!handed_off.Empty()) hand_offs_waiting.store(true, std::memory_order_relaxed);
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
